// The download machinery (queue, server set, curl downloader, throttle)
// against real servers on loopback: our platform server with its fault
// switches, and nginx.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_directory.h"
#include "core/zc/zc_hex.h"
#include "core/zc/zc_md5.h"
#include "core/zc/zc_system_error.h"
#include "platform/test_ca.h"
#include "platform/test_root.h"
#include "quon/src/async_state/async_cdn_index_initialize_state.h"
#include "quon/src/async_state/async_cdn_index_read_state.h"
#include "quon/src/async_state/async_config_initialize_state.h"
#include "quon/src/async_state/async_file_download_state.h"
#include "quon/src/config/cdn_config.h"
#include "quon/src/download/cdn_index_ops.h"
#include "quon/src/download/cdn_key_resolver.h"
#include "quon/src/download/download_curl.h"
#include "quon/src/download/download_queue.h"
#include "quon/src/instance.h"
#include "quon/src/ostrevin/ostrevin.h"
#include "quon/src/temporary_name.h"
#include "tests/support/loopback_cdn.h"
#include "tests/support/nginx_server.h"
#include "tools/make-build/make_build.h"
#include "tools/platform-server/platform_server.h"
#include "wyx/src/wyx.h"

namespace {

namespace fs = std::filesystem;
using platform_server::Fault;
using platform_server::FaultKind;

// Upper limit for waits that normally end far sooner. When a completion gets lost, the test fails
// on its expectation after this time instead of hanging the whole run.
constexpr auto kWait = std::chrono::seconds(30);

// One request and what it received.
struct Download : quonCdnDownloadHandler {
    // The request is owned here, from Create in the member initializer to this Destroy. Its
    // handler points back at this object, so a Download has to outlive the time in which the
    // downloader can still call it.
    ~Download() override { quonDownloadRequest::Destroy(request); }
    // Runs on the downloader's side while the test thread reads through Data and Wait, hence the
    // lock. The bytes are stored before the two limits are looked at, so data also contains the
    // piece that triggers a hold or a refusal. The return value says whether the transfer may go
    // on.
    bool OnData(quonDownloadRequest*, const void* bytes, uint32_t size) override {
        std::lock_guard<std::mutex> hold(mutex);
        data.append(static_cast<const char*>(bytes), size);
        // Holding works once: holdAt goes back to -1, so the pieces that follow a Resume do not
        // hold the request again. The flag is set through an atomic_ref because the test thread
        // polls and clears the same plain byte without taking this mutex.
        if (holdAt >= 0 && data.size() >= static_cast<size_t>(holdAt)) {
            holdAt = -1;
            std::atomic_ref<uint8_t>(request->held).store(1);
        }
        // Counted in bytes received so far, not in calls. With refuseAt 700 and pieces of 100
        // bytes, the first six pieces are accepted and the seventh, which brings the total to 700,
        // is refused. A negative value accepts everything.
        return refuseAt < 0 || data.size() < static_cast<size_t>(refuseAt);
    }
    // Statuses are collected in a list rather than overwritten, so a test can see that a request
    // completed exactly once. The notification is sent with the lock held: Wait cannot return, and
    // its caller cannot destroy this object, until notify_all is through.
    void OnComplete(quonDownloadRequest*, int32_t status) override {
        std::lock_guard<std::mutex> hold(mutex);
        statuses.push_back(status);
        done.notify_all();
    }
    // The final status, or INT_MIN when none came in time.
    int32_t Wait(std::chrono::seconds timeout = kWait) {
        // The predicate covers a completion that came before the call, so no wake-up can be
        // missed. A timeout of zero turns this into a poll: INT_MIN then means that the request
        // has not ended yet.
        std::unique_lock<std::mutex> hold(mutex);
        if (!done.wait_for(hold, timeout, [&] { return !statuses.empty(); })) return INT_MIN;
        return statuses.front();
    }
    // Returns a copy made under the lock, since more bytes may be appended while the caller looks
    // at the result.
    std::string Data() {
        std::lock_guard<std::mutex> hold(mutex);
        return data;
    }

    quonDownloadRequest* request = quonDownloadRequest::Create();
    std::mutex mutex;
    std::condition_variable done;
    std::string data;
    std::vector<int32_t> statuses;
    long refuseAt = -1;  // refuse the bytes once this many have come
    long holdAt = -1;    // hold the request once this many have come
};

// Receives the text lines of a callback sink. Collect has the shape of such a callback and finds
// its object through the user pointer, so one function serves both the stats and the events, each
// with a Lines of its own. The lock is there because lines can come from another thread than the
// one that searches them.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    static void Collect(void* user, quonInstance*, const char* text) {
        auto* l = static_cast<Lines*>(user);
        std::lock_guard<std::mutex> hold(l->mutex);
        l->lines.push_back(text);
    }
    bool Contains(const std::string& fragment) {
        std::lock_guard<std::mutex> hold(mutex);
        for (const std::string& line : lines)
            if (line.find(fragment) != std::string::npos) return true;
        return false;
    }
};

// A file that cannot be opened reads as an empty string. Comparing the result with non-empty text
// therefore also checks that the file exists.
std::string ReadAllText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Temporaries that other writers left beside `final`: one of a process that
// has ended and one of a running process unchanged for two days (both left
// behind), one of that running process written now (a live writer), and
// "<final>.tmp", a name outside the pattern. The running process is a child
// that waits on a pipe until the end.
class TemporaryLeftovers {
public:
    explicit TemporaryLeftovers(const std::string& final) : folder_(fs::path(final).parent_path()) {
        fs::create_directories(folder_);
        // The pipe keeps the first child alive for as long as the parent holds the write end.
        // Nothing is written to it: closing it makes the child's read return, and the child exits.
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        writer_ = ::fork();
        // The child must close its own copy of the write end, or its read would never see the end
        // of the pipe. It leaves with _exit so that it runs none of the exit handlers and flushes
        // none of the buffers it inherited from the test process.
        if (writer_ == 0) {
            char c;
            ::close(fds[1]);
            (void)!::read(fds[0], &c, 1);
            ::_exit(0);
        }
        ::close(fds[0]);
        // Kept open until the destructor, because closing it is what ends the running writer.
        release_ = fds[1];
        // This child exits at once and is waited for, so its process number belongs to nothing,
        // not even a zombie, until the system hands it out again.
        const pid_t ended = ::fork();
        if (ended == 0) ::_exit(0);
        ::waitpid(ended, nullptr, 0);
        // With a running writer 50 and an ended one 51, the names for "x" are "x.51.0.tmp" and
        // "x.50.1.tmp" (to be swept), and "x.50.0.tmp" and "x.tmp" (to be kept).
        const std::string live = final + "." + std::to_string(writer_);
        left_ = {final + "." + std::to_string(ended) + ".0.tmp", live + ".1.tmp"};
        kept_ = {live + ".0.tmp", final + ".tmp"};
        for (const auto& path : {left_[0], left_[1], kept_[0], kept_[1]})
            std::ofstream(path, std::ios::binary) << "leftover";
        // Both files of the running writer carry the same process number, so age alone tells the
        // abandoned one from the live one. Without this backdating the sweep would rightly keep
        // both.
        fs::last_write_time(left_[1], fs::file_time_type::clock::now() - std::chrono::hours(48));
    }
    // The pipe has to be closed before the wait: the child blocks on it, and waitpid would
    // otherwise not return.
    ~TemporaryLeftovers() {
        ::close(release_);
        ::waitpid(writer_, nullptr, 0);
    }
    // The left-behind ones are gone, the others untouched, and no temporary
    // of the pattern is left but the live writer's.
    void ExpectSwept() const {
        for (const auto& path : left_) EXPECT_FALSE(fs::exists(path)) << path;
        for (const auto& path : kept_) EXPECT_EQ(ReadAllText(path), "leftover") << path;
        // The first two loops check the four planted files; this one also catches a temporary that
        // the code under test left behind itself. Names outside the pattern, such as the finished
        // file, do not parse and are passed over.
        for (const auto& e : fs::directory_iterator(folder_)) {
            uint32_t pid = 0;
            const std::string name = e.path().filename().string();
            if (quonParseTemporaryName(name.c_str(), &pid)) {
                EXPECT_EQ(pid, static_cast<uint32_t>(writer_)) << name;
            }
        }
    }

private:
    fs::path folder_;
    pid_t writer_ = -1;
    int release_ = -1;
    std::vector<std::string> left_, kept_;
};

// Distinct seeds give distinct keys: the first byte is seed * 31 modulo 256, and 31 is odd, so no
// two seeds share it. Seed 1 starts 31, 38, 45; seed 200 starts with 56 (6200 modulo 256). Seed 0
// gives 0, 7, 14 and so on, which is not the all-zero key.
quonKey MakeKey(uint8_t seed) {
    quonKey key;
    for (int i = 0; i < 16; ++i) key.bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    return key;
}

// The same length and seed give the same bytes on each run, so a failure can be repeated.
// Different seeds make contents that a test can tell apart.
std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(random());
    return s;
}

// The path of a data object under a CDN tree.
std::string ObjectPath(const std::string& tree, const std::string& cdnPath, const quonKey& key) {
    // The pieces are joined as they are: tree comes without a trailing slash and cdnPath with one,
    // so "prod/" leads to tree/prod/data/ and then the key's path.
    char keyPath[39];
    quonFormatCdnKeyPath(keyPath, key);
    return tree + "/" + cdnPath + "data/" + keyPath;
}

// Stores under "prod/", which matches the cdnPath that Cdn and the fixtures ask for. The stream is
// a temporary, so the file is flushed and closed when the statement ends, before a request can
// reach it.
void WriteObject(const std::string& tree, const quonKey& key, const std::string& bytes) {
    const std::string path = ObjectPath(tree, "prod/", key);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// An instance's download queue with the curl downloader over the given servers.
class Cdn {
public:
    explicit Cdn(std::vector<std::string> servers)
        : servers_(std::move(servers)), queue(nullptr, &sink) {
        sink.statsCallback = Lines::Collect;
        sink.statsUserData = &stats;
        sink.eventCallback = Lines::Collect;
        sink.eventUserData = &events;
        // These pointers lead into the strings of servers_, and params in turn points at this
        // array. Neither vector may change once the queue has been initialized.
        for (const std::string& s : servers_) urls_.push_back(s.c_str());
        params.cdnConfigKey = MakeKey(200);
        params.cdnPath = "/prod";
        params.cdnServerUrls = urls_.data();
        params.cdnServerUrlCount = static_cast<uint32_t>(urls_.size());
        // The server names in these tests, such as cdn.test, exist in no DNS. This callback
        // answers them with the loopback address, so a test can give nodes different host names on
        // one machine.
        params.hostResolveCallback = korvalen_testing::AnswerLoopback;
        params.downloaderTickCallback = [](void* user, quonInstance*, uint32_t, uint32_t completed,
                                           uint64_t) {
            auto* self = static_cast<Cdn*>(user);
            ++self->ticks;
            // The request armed in cancelAtCompletion is cancelled in the first pass that reports
            // a finished transfer. The exchange takes the pointer out, so later passes do not
            // cancel again, and the result of Cancel is kept for the test to check.
            if (completed == 0) return;
            if (quonDownloadRequest* r = self->cancelAtCompletion.exchange(nullptr))
                self->cancelTookBack = self->queue.Cancel(r);
        };
        params.downloaderTickUserData = this;
        EXPECT_EQ(queue.Initialize(&params), 0);
    }

    // Offset and size follow the request's rules: a size of 0 means to the end of the object, and
    // 0 with offset 0 sends no range at all. Keep the returned object until the request has ended,
    // because it is both the handler and the owner of the request.
    std::unique_ptr<Download> Get(const quonKey& key, uint64_t offset, uint32_t size,
                                  uint32_t triedList = 0, long refuseAt = -1) {
        auto d = std::make_unique<Download>();
        d->request->cdnKey = key;
        d->request->offset = offset;
        d->request->size = size;
        d->request->handler = d.get();
        d->request->triedListId = triedList;
        d->refuseAt = refuseAt;
        // The request must be complete before this call, since another thread may start it and
        // call the handler from here on.
        queue.Submit(d->request);
        return d;
    }
    quonDownloadServerSet& Set() { return queue.Resolver()->serverSet; }
    // A copy of a node's record, taken under the set's lock.
    quonDownloadServerNode Node(uint32_t id) {
        // Nodes are numbered from 0 in the order of the URLs given to the constructor. An id
        // without a node yields a default record rather than a crash, so a test would see zero
        // counts.
        std::lock_guard<std::mutex> hold(Set().lock);
        quonDownloadServerNode* node = Set().FindNode(id);
        return node ? *node : quonDownloadServerNode();
    }

    std::vector<std::string> servers_;
    std::vector<const char*> urls_;
    Lines stats, events;
    quonStatsSink sink;
    std::atomic<int> ticks{0};
    // Cancelled on the downloader's thread at the first pass that finishes a
    // transfer, before that transfer's completion goes back to the queue.
    std::atomic<quonDownloadRequest*> cancelAtCompletion{nullptr};
    std::atomic<bool> cancelTookBack{false};
    quonInstanceParams params;
    // Declared last on purpose: it is built after the sink and params whose addresses it is given,
    // and destroyed before them, so its callbacks do not meet members that are already gone.
    quonDownloadQueue queue;
};

// The same downloads against both servers.
enum class ServerKind { Ours, Nginx };

class DownloadAgainstServers : public ::testing::TestWithParam<ServerKind> {
protected:
    void SetUp() override {
        root_ = std::make_unique<platform::ScopedTestRoot>("downloads");
        tree_ = root_->str() + "/tree";
        fs::create_directories(tree_);
        // An nginx started by root reads files in worker processes of another user. They need
        // permission to enter and list the root folder, or the requests would be refused.
        fs::permissions(root_->path(), fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add);
        // Two MiB, 2097152 bytes: large enough for 64 ranges of 32 KiB, and for a transfer that is
        // still under way after its first 64 KiB.
        object_ = RandomBytes(2 << 20, 7);
        WriteObject(tree_, MakeKey(1), object_);
        if (GetParam() == ServerKind::Nginx) {
            if (!korvalen_testing::NginxServer::Available())
                GTEST_SKIP() << "nginx is not installed";
            nginx_ =
                std::make_unique<korvalen_testing::NginxServer>(tree_, root_->str() + "/nginx");
            url_ = "http://cdn.test:" + std::to_string(nginx_->Port());
        } else {
            server_ = std::make_unique<platform_server::Server>(tree_);
            url_ = "http://cdn.test:" + std::to_string(server_->Port(server_->AddListener()));
        }
    }

    // Declared before the servers so that it is destroyed after them: the folder they serve from
    // outlasts them.
    std::unique_ptr<platform::ScopedTestRoot> root_;
    std::string tree_, object_, url_;
    std::unique_ptr<korvalen_testing::NginxServer> nginx_;
    std::unique_ptr<platform_server::Server> server_;
};

TEST_P(DownloadAgainstServers, RangesWholeObjectsAndMissingOnes) {
    Cdn cdn({url_});
    struct Row {
        uint64_t offset;
        uint32_t size;
        int32_t status;
        size_t first, count;
    } rows[] = {
        {0, 1000, 206, 0, 1000},
        {(2 << 20) - 1000, 1000, 206, (2 << 20) - 1000, 1000},
        {(2 << 20) - 1, 1, 206, (2 << 20) - 1, 1},
        {1000, 0, 206, 1000, (2 << 20) - 1000},  // to the end
        {0, 0, 200, 0, 2 << 20},                 // no range at all
        {2 << 20, 10, 416, 0, 0},                // starts past the end
    };
    // A row with a range expects 206 and the one without expects 200. For {1000, 0} the open range
    // yields the 2096152 bytes from 1000 on. An offset equal to the object's size is already
    // outside it, since the last byte is at 2097151, and gives 416, where the body is not
    // compared.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.offset);
        auto d = cdn.Get(MakeKey(1), row.offset, row.size);
        ASSERT_EQ(d->Wait(), row.status);
        if (row.status != 416) {
            EXPECT_TRUE(d->Data() == object_.substr(row.first, row.count));
        }
    }
    // This comes after the rows because the 404 retires the node, and there is no second one to
    // serve them.
    EXPECT_EQ(cdn.Get(MakeKey(2), 0, 100)->Wait(), 404);
    EXPECT_GT(cdn.Node(0).retirementRemaining, 0u);
    EXPECT_EQ(cdn.Node(0).counts.count404, 1u);
    EXPECT_GT(cdn.ticks.load(), 0);
}

TEST_P(DownloadAgainstServers, ManyRangesAtOnce) {
    Cdn cdn({url_});
    std::vector<std::unique_ptr<Download>> downloads;
    constexpr uint32_t kPart = 32768;
    // 2097152 / 32768 makes 64 requests, submitted without waiting. They may finish in any order;
    // joining them in the order of submission rebuilds the object, so a range delivered to the
    // wrong request would show in the comparison.
    for (uint32_t i = 0; i < (2u << 20) / kPart; ++i)
        downloads.push_back(cdn.Get(MakeKey(1), i * kPart, kPart));
    std::string joined;
    for (auto& d : downloads) {
        ASSERT_EQ(d->Wait(), 206);
        joined += d->Data();
    }
    EXPECT_TRUE(joined == object_);
    EXPECT_EQ(cdn.queue.InFlight(), 0u);
    EXPECT_LE(cdn.queue.concurrencyLimit.load(), 12u);  // the throttle keeps it within curl's cap
}

TEST_P(DownloadAgainstServers, AHeldTransferWaitsForItsHandlerWhileTheOthersGoOn) {
    Cdn cdn({url_});
    auto held = std::make_unique<Download>();
    held->holdAt = 64 << 10;
    // Offset and size are left unset, so the whole object is asked for without a range. That is
    // why this transfer ends with 200 and the other one with 206.
    held->request->cdnKey = MakeKey(1);
    held->request->handler = held.get();
    cdn.queue.Submit(held->request);
    // Its first 64 KiB come and its handler holds it; only then does the
    // other transfer start (it could otherwise end before the first one's
    // bytes have come at all).
    std::atomic_ref<uint8_t> holding(held->request->held);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (holding.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(holding.load(), 1) << "never held";
    // Measured rather than assumed to be 64 KiB: the limit is checked after a whole piece is
    // stored, so the total may lie above it. This number must not change until Resume.
    const size_t got = held->Data().size();
    auto other = cdn.Get(MakeKey(1), 1 << 20, 1 << 20);
    ASSERT_EQ(other->Wait(), 206);
    EXPECT_TRUE(other->Data() == object_.substr(1 << 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(held->Wait(std::chrono::seconds(0)), INT_MIN) << "ended while held";
    EXPECT_EQ(held->Data().size(), got) << "bytes came while held";
    EXPECT_LT(got, object_.size());

    // The hold is lifted in two steps: the flag is cleared first, then the downloader is told to
    // go on. The handler does not hold a second time, because holdAt went back to -1 when it first
    // did.
    holding.store(0);
    cdn.queue.Downloader()->Resume(held->request);
    ASSERT_EQ(held->Wait(), 200);
    EXPECT_TRUE(held->Data() == object_);
}

INSTANTIATE_TEST_SUITE_P(Servers, DownloadAgainstServers,
                         ::testing::Values(ServerKind::Ours, ServerKind::Nginx),
                         [](const auto& info) {
                             // Gives the two instances readable names in the test list instead of
                             // the indices 0 and 1.
                             return info.param == ServerKind::Ours ? "PlatformServer" : "Nginx";
                         });

// Tests that need our server's switches.
class DownloadFaults : public ::testing::Test {
protected:
    // Two listeners serve the same tree from one server, so a test can let one node fail while the
    // other works, and read the requests of both from one log.
    DownloadFaults() : root_("download_faults"), server_(root_.str() + "/tree") {
        object_ = RandomBytes(1 << 20, 9);
        WriteObject(root_.str() + "/tree", MakeKey(1), object_);
        a_ = server_.AddListener();
        b_ = server_.AddListener();
    }
    // The curl settings are global to the process. Without this reset, a shortened time limit or a
    // caFile pointer into a string that is already gone would reach the tests that run next.
    ~DownloadFaults() override { quonGetCurlDownloaderSettings() = quonCurlDownloaderSettings(); }
    // Each listener gets a host name of its own, so the Host header, the events and the node
    // records show which one a request went to.
    std::string Url(uint32_t listener) {
        return "http://node" + std::to_string(listener) +
               ".test:" + std::to_string(server_.Port(listener));
    }
    std::string KeyPath() { return "/prod/data/*"; }

    tarn::log::LogCapture log_;
    platform::ScopedTestRoot root_;
    platform_server::Server server_;
    std::string object_;
    uint32_t a_ = 0, b_ = 0;
};

TEST_F(DownloadFaults, HostHeaderAndCacheControlOnRetriedRequests) {
    Cdn cdn({Url(a_)});
    EXPECT_EQ(cdn.Get(MakeKey(1), 0, 100)->Wait(), 206);
    // A request that carries the id of such a list counts as a retry. The second request is
    // otherwise identical to the first, so the no-cache header in the log can come from nothing
    // else.
    const uint32_t tried = cdn.queue.Resolver()->OpenServerExclusion(77);
    EXPECT_EQ(cdn.Get(MakeKey(1), 0, 100, tried)->Wait(), 206);
    ASSERT_TRUE(server_.WaitForRequests(2, kWait));
    const auto log = server_.Log();
    EXPECT_EQ(log[0].host, "node0.test:" + std::to_string(server_.Port(a_)));
    // HTTP ranges name their last byte: 100 bytes from offset 0 are 0-99, not 0-100.
    EXPECT_EQ(log[0].range, "bytes=0-99");
    EXPECT_EQ(log[0].cacheControl, "");
    EXPECT_EQ(log[1].cacheControl, "no-cache");
}

// Each fault switch and what the downloader makes of it.
TEST_F(DownloadFaults, FaultSwitches) {
    // The downloader judges the answer and not its content. A range answered with the whole object
    // or cut short gives -1 and retires the node, while shifted or damaged bytes pass as 206 and
    // leave the node in use. Wrong content is for the callers to find, as the configuration and
    // index tests below show with their checks.
    struct Row {
        const char* name;
        FaultKind kind;
        int32_t expected;
        bool sameBytes;  // the handler got exactly the range
        bool retired;    // the node is retired afterwards
        int status = 503;
        uint64_t bytes = 0;
    } rows[] = {
        {"ignored range", FaultKind::IgnoreRange, -1, false, true},
        {"shifted range", FaultKind::ShiftRange, 206, false, false},
        {"corrupt bytes", FaultKind::Corrupt, 206, false, false},
        {"closed early", FaultKind::CloseAfter, -1, false, true, 0, 100},
        {"short body", FaultKind::ShortBody, -1, false, true, 0, 100},
        {"delay", FaultKind::Delay, 206, true, false},
        {"reset", FaultKind::Reset, -1, false, true},
        {"garbage status line", FaultKind::GarbageStatus, -1, false, true},
        {"bad header", FaultKind::BadHeader, -1, false, true},
        {"no content", FaultKind::NoContent, 204, false, false},
        {"server error", FaultKind::Status, 500, false, true, 500},
        {"not found", FaultKind::Status, 404, false, true, 404},
        {"bad request", FaultKind::Status, 400, false, true, 400},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server_.ClearFaults();
        Fault f;
        f.kind = row.kind;
        f.status = row.status;
        f.bytes = row.bytes;
        f.shift = 10;
        // Counted in the object, not in the answer: 1500 to 1503 lies inside the requested 1000 to
        // 1999. Outside that range the damage would not be seen and the row would get the right
        // bytes.
        f.offset = 1500;
        f.length = 4;
        f.delayMs = 50;
        server_.AddFault(f);
        // A new queue for each row, because a node retired by one fault would otherwise carry that
        // state into the next.
        Cdn cdn({Url(a_)});
        auto d = cdn.Get(MakeKey(1), 1000, 1000);
        EXPECT_EQ(d->Wait(), row.expected);
        EXPECT_EQ(d->Data() == object_.substr(1000, 1000), row.sameBytes);
        EXPECT_EQ(cdn.Node(0).retirementRemaining != 0, row.retired);
        if (row.kind == FaultKind::BadHeader) {
            EXPECT_TRUE(cdn.events.Contains("bad_header|address=127.0.0.1|url=http://node0.test:"));
        }
    }
    // A refused connection fails the node too.
    server_.ClearFaults();
    // The faults are cleared first, so the refused connection is the only reason for the failure.
    // No HTTP status exists in this case, hence -1.
    server_.SetRefusing(a_, true);
    Cdn cdn({Url(a_)});
    EXPECT_EQ(cdn.Get(MakeKey(1), 0, 10)->Wait(), -1);
    EXPECT_GT(cdn.Node(0).retirementRemaining, 0u);
    server_.SetRefusing(a_, false);
}

TEST_F(DownloadFaults, StalledAnswersTimeOut) {
    // Set before the Cdn starts its downloader. With this limit a transfer that receives nothing
    // is given up after about a second; 28 in the expected log text is curl's code for a timeout.
    quonGetCurlDownloaderSettings().lowSpeedTimeSeconds = 1;
    Fault stall;
    stall.kind = FaultKind::Stall;
    server_.AddFault(stall);
    Cdn cdn({Url(a_)});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(cdn.Get(MakeKey(1), 0, 1000)->Wait(), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(log_.Contains("failed with 28 : Timeout was reached"));
}

TEST_F(DownloadFaults, BusyNodesBackOffAndTheRequestWaitsForTheFirstFreeNode) {
    Fault busy;
    busy.kind = FaultKind::Status;
    busy.status = 429;
    busy.headers = {{"Retry-After", "2"}};
    busy.listener = static_cast<int>(a_);
    // The fault answers one request and is then used up, so the same listener serves the retry.
    // Both listeners start out this way, which makes three requests in all: 429, 503 and the one
    // that succeeds.
    busy.firstN = 1;
    server_.AddFault(busy);
    Fault unavailable;
    unavailable.kind = FaultKind::Status;
    unavailable.status = 503;
    unavailable.listener = static_cast<int>(b_);
    unavailable.firstN = 1;
    server_.AddFault(unavailable);
    Cdn cdn({Url(a_), Url(b_)});
    const auto start = std::chrono::steady_clock::now();
    auto d = cdn.Get(MakeKey(1), 0, 1000);
    // The 429 node backs off for its Retry-After, the 503 node backs off and
    // is retired; the request goes back in line each time, unseen by the
    // handler, and is served once the 429 node may be asked again.
    ASSERT_EQ(d->Wait(), 206);
    // The bound lies 100 ms below the two seconds of Retry-After. A request that had not waited
    // for the back-off would have finished long before.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    // The two refusals were handled inside the queue. The handler saw one completion, the final
    // 206.
    EXPECT_EQ(d->statuses.size(), 1u);
    EXPECT_TRUE(d->Data() == object_.substr(0, 1000));
    // The server logs a request once its answer is sent, which can be just
    // after the client has it.
    ASSERT_TRUE(server_.WaitForRequests(3, kWait));
    // The first two answers come from different listeners, so their log
    // lines can come in either order; the retry is logged after both.
    auto log = server_.Log();
    ASSERT_EQ(log.size(), 3u);
    if (log[0].status != 429) std::swap(log[0], log[1]);
    EXPECT_EQ(log[0].status, 429);
    EXPECT_EQ(log[1].status, 503);
    EXPECT_EQ(log[2].listener, a_);
    const quonDownloadServerNode a = cdn.Node(0), b = cdn.Node(1);
    EXPECT_EQ(a.counts.count4xx, 1u);
    EXPECT_EQ(a.retirementRemaining, 0u);
    EXPECT_GT(b.retirementRemaining, 0u);
    EXPECT_EQ(b.backoffCount, 1u);
    EXPECT_EQ(b.counts.count5xx, 1u);
    EXPECT_TRUE(
        log_.Contains("Request failed with too many requests. Retrying in '2' seconds. NodeId:'0"));
    EXPECT_TRUE(cdn.stats.Contains("quon.download.requests.failed:1|c"));
}

TEST_F(DownloadFaults, ANodeThatKeepsAnswering503IsBackedOffAndRetired) {
    Fault unavailable;
    unavailable.kind = FaultKind::Status;
    unavailable.status = 503;
    server_.AddFault(unavailable);
    Cdn cdn({Url(a_)});
    auto d = cdn.Get(MakeKey(1), 0, 1000);
    // 503 is put back in line without limit; the node is asked again only
    // after its back-off.
    ASSERT_TRUE(server_.WaitForRequests(2, kWait));
    const auto log = server_.Log();
    // The times come from the server's own log, so they show the gap between the two requests as
    // they were answered and not the client's view of it.
    EXPECT_GE(log[1].time - log[0].time, std::chrono::milliseconds(900));
    const quonDownloadServerNode node = cdn.Node(0);
    EXPECT_GE(node.backoffCount, 1u);
    EXPECT_GT(node.retirementRemaining, 0u);
    // Cancelled while waiting it never completes; while issued it may come
    // back with 503 and wait again, so cancel until it is out of the queue.
    for (int i = 0; i < 100 && !cdn.queue.Cancel(d->request); ++i) {
        if (d->Wait(std::chrono::seconds(1)) != INT_MIN) break;
    }
    // Either Cancel took the request out of the line, and no completion came, or it was cancelled
    // while issued and ended with 0. The 503 itself must not reach the handler.
    EXPECT_TRUE(d->statuses.empty() || d->statuses[0] == 0);
}

// A cancel that comes while a request is neither waiting in the queue nor
// known to the downloader is kept: on its way to the downloader (the
// queue's hand-over, replayed here step by step) and on its way back with a
// 503 that would put it in line again. Against a stalled answer a lost
// cancel leaves the request running until it times out.
TEST_F(DownloadFaults, CancelsBetweenTheQueueAndTheDownloaderAreKept) {
    Fault unavailable;
    unavailable.kind = FaultKind::Status;
    unavailable.status = 503;
    // The two faults apply in turn: the first request gets the 503, and once that is used up the
    // requests after it run into the stall. A cancel that went missing would thus show as a long
    // wait and a wrong status.
    unavailable.firstN = 1;
    server_.AddFault(unavailable);
    Fault stall;
    stall.kind = FaultKind::Stall;
    server_.AddFault(stall);
    Download bounced, handed;  // outlive the downloader
    for (Download* d : {&bounced, &handed}) {
        d->request->cdnKey = MakeKey(1);
        d->request->size = 1000;
        d->request->handler = d;
    }
    Cdn cdn({Url(a_)});

    // The 503 comes back after the cancel.
    cdn.cancelAtCompletion = bounced.request;
    cdn.queue.Submit(bounced.request);
    EXPECT_EQ(bounced.Wait(), QUON_DOWNLOAD_CANCELLED);
    // Cancel found the request neither in line nor able to be taken back, so it answered false.
    // The cancel still had to take effect later, which the status just checked shows.
    EXPECT_FALSE(cdn.cancelTookBack.load());

    // Out of the line, cancelled, then handed to the downloader.
    handed.request->queue = &cdn.queue;
    // Submit is not used for this request, so its queue pointer is set by hand. False again means
    // that it was not in line; the cancel stays with the request until StartDownload meets it.
    EXPECT_FALSE(cdn.queue.Cancel(handed.request));
    char keyPath[39];
    quonFormatCdnKeyPath(keyPath, MakeKey(1));
    const std::string url = Url(a_) + "/prod/data/" + keyPath;
    cdn.queue.Downloader()->StartDownload(url.c_str(), handed.request);
    EXPECT_EQ(handed.Wait(), QUON_DOWNLOAD_CANCELLED);
}

TEST_F(DownloadFaults, RedirectsAreFollowedFiveTimesAndOnlyToTheWeb) {
    const std::string target = root_.str() + "/tree/moved/object";
    fs::create_directories(fs::path(target).parent_path());
    std::ofstream(target, std::ios::binary) << object_;
    // Builds a chain of redirects that starts at the object's own path. With 5 hops the requests
    // go from the object to /hop/1, /hop/2, /hop/3 and /hop/4 and then to last, which is five
    // redirects. With 1 hop the first answer already points at last. Faults of the previous row
    // are dropped first.
    auto chain = [&](int hops, const std::string& last) {
        server_.ClearFaults();
        for (int i = 0; i < hops; ++i) {
            Fault f;
            f.kind = FaultKind::Status;
            f.status = 302;
            f.pathPattern = i == 0 ? KeyPath() : "/hop/" + std::to_string(i);
            f.headers = {{"Location", i + 1 == hops ? last : "/hop/" + std::to_string(i + 1)}};
            server_.AddFault(f);
        }
    };
    struct Row {
        int hops;
        std::string last;
        int32_t status;
    } rows[] = {
        {5, "/moved/object", 206},
        {6, "/moved/object", -1},
        {1, "file:///etc/passwd", -1},
        {1, "ftp://127.0.0.1/x", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.hops);
        chain(row.hops, row.last);
        Cdn cdn({Url(a_)});
        auto d = cdn.Get(MakeKey(1), 10, 100);
        EXPECT_EQ(d->Wait(), row.status);
        if (row.status == 206) {
            // The object at the new place has the same content, so this shows that the range is
            // still applied after five redirects.
            EXPECT_TRUE(d->Data() == object_.substr(10, 100));
        }
    }
}

// A refused or cancelled transfer of a sized request runs to its end once
// the cancel threshold (0.75) has arrived, so the connection stays usable.
TEST_F(DownloadFaults, RefusedTransfersEndByTheCancelThreshold) {
    Fault slow;
    slow.kind = FaultKind::Throttle;
    slow.rate = 5000;  // 100-byte pieces
    server_.AddFault(slow);
    Cdn cdn({Url(a_)});
    // At 800 of 1000 bytes the share is 0.8, above the threshold, so the transfer runs to its end
    // and reports 206 despite the refusal. In the next request the refusal comes at 700, a share
    // of 0.7, and the transfer is cut off with status 0.
    EXPECT_EQ(cdn.Get(MakeKey(1), 0, 1000, 0, 800)->Wait(), 206);
    EXPECT_EQ(cdn.Get(MakeKey(1), 0, 1000, 0, 700)->Wait(), 0);
    server_.ClearFaults();
    EXPECT_EQ(cdn.Get(MakeKey(1), 0, 0, 0, 1)->Wait(), 200);  // unsized: runs to the end
}

// The rate is measured over three seconds of a steady backlog (from the
// first second on), as the downloader's byte count grows, by the time that
// passed between the two counts: this thread can wake late from its sleeps
// on a busy machine, and a longer stretch holds more bytes.
TEST_F(DownloadFaults, ThrottlingHoldsTheRate) {
    const std::string big = RandomBytes(6 << 20, 3);
    WriteObject(root_.str() + "/tree", MakeKey(5), big);
    Cdn cdn({Url(a_), Url(b_)});
    constexpr uint32_t kLimit = 1000000;
    auto* downloader = static_cast<quonCurlDownloader*>(cdn.queue.Downloader());
    downloader->SetThroughputLimit(kLimit);
    std::vector<std::unique_ptr<Download>> downloads;
    constexpr uint32_t kPart = 100000;
    const auto start = std::chrono::steady_clock::now();
    // 60 parts of 100000 bytes are 6000000, which fits into the 6291456 bytes of the object. At
    // the limit of one million bytes per second they last about six seconds, so there is still
    // work in line when the measurement ends at second four.
    for (uint32_t i = 0; i < 60; ++i) downloads.push_back(cdn.Get(MakeKey(5), i * kPart, kPart));
    // Waits for fixed points after the start rather than for lengths of time, so a late wake-up
    // here does not push the second reading back as well.
    std::this_thread::sleep_until(start + std::chrono::seconds(1));
    const uint64_t first = downloader->TotalBytes();
    const auto firstAt = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(start + std::chrono::seconds(4));
    const uint64_t last = downloader->TotalBytes();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - firstAt;
    // Divided by the time that really passed. If the second reading comes after 3.2 seconds
    // instead of 3, with 3200000 bytes, the rate is still 1000000. The accepted band is 850000 to
    // 1150000.
    const double rate = static_cast<double>(last - first) / took.count();
    EXPECT_GT(rate, kLimit * 0.85) << rate;
    std::printf("throttled rate %.0f bytes per second\n", rate);
    EXPECT_LT(rate, kLimit * 1.15) << rate;
    for (auto& d : downloads) {
        ASSERT_EQ(d->Wait(), 206);
        EXPECT_TRUE(d->Data() == big.substr(d->request->offset, kPart));
    }
}

TEST_F(DownloadFaults, HttpsWithTheTestAuthorityOnly) {
    auto ca = platform::testing::MakeTestCa(root_.str(), "ca");
    auto leaf = platform::testing::MakeTestServerIdentity(ca, root_.str(), "leaf", "DNS:localhost");
    server_.SetTlsIdentity(leaf.cert_path, leaf.key_path);
    const uint32_t tls = server_.AddListener(0, true);
    // The host has to be localhost, the one name the server's certificate is made out for. The
    // made-up names of the other tests would fail the name check even with the right authority.
    const std::string url = "https://localhost:" + std::to_string(server_.Port(tls));
    // The setting holds a bare pointer, so ca must stay in place for as long as a downloader may
    // read it. It is therefore declared outside the block of the first Cdn.
    quonGetCurlDownloaderSettings().caFile = ca.cert_path.c_str();
    {
        Cdn cdn({url});
        auto d = cdn.Get(MakeKey(1), 0, 100);
        EXPECT_EQ(d->Wait(), 206);
        EXPECT_TRUE(d->Data() == object_.substr(0, 100));
    }
    // A second authority that did not sign the server's certificate. The connection fails before
    // an HTTP answer exists, so the status is -1; server and object are the same as before.
    auto other = platform::testing::MakeTestCa(root_.str(), "other");
    quonGetCurlDownloaderSettings().caFile = other.cert_path.c_str();
    Cdn cdn({url});
    EXPECT_EQ(cdn.Get(MakeKey(1), 0, 100)->Wait(), -1);
}

TEST_F(DownloadFaults, ShutdownReportsTheDownloaderPerformance) {
    auto cdn = std::make_unique<Cdn>(std::vector<std::string>{Url(a_)});
    EXPECT_EQ(cdn->Get(MakeKey(1), 0, 5000)->Wait(), 206);
    char dump[256];
    ASSERT_TRUE(cdn->queue.Downloader()->DumpState(dump, sizeof(dump)));
    EXPECT_EQ(
        std::string(dump),
        "Downloader | Queue Count: 0 | Active Count: 0 | Complete Count: 0 | Shutting Down: F\n");
    // Called explicitly so that the reports are in the two Lines objects before they are searched.
    // The total of 5000 is the size of the one range, so headers are not counted; the limit shown
    // is the largest 32-bit number, as none was set.
    cdn->queue.Shutdown();
    EXPECT_TRUE(cdn->stats.Contains("quon.download.throughput.total_bytes:5000|ms"));
    EXPECT_TRUE(cdn->events.Contains("downloader_performance|total_bytes=5000|throughput="));
    EXPECT_TRUE(cdn->events.Contains("|throughput_limit=4294967295|"));
    EXPECT_TRUE(cdn->events.Contains("server_performance|host=node0.test|total_bytes=5000|"));
}

// What make-build writes, served by the platform server, comes back through
// the downloads: the configuration, an archive's index and each object.
TEST(DownloadBuild, ObjectsOfAMadeBuildDownloadByArchiveAndOffset) {
    platform::ScopedTestRoot root("download_build");
    fs::create_directories(root.str() + "/input/sub");
    std::ofstream(root.str() + "/input/one", std::ios::binary) << RandomBytes(50000, 1);
    std::ofstream(root.str() + "/input/sub/two", std::ios::binary) << RandomBytes(3000, 2);
    make_build::Options options;
    options.input = root.str() + "/input";
    options.output = root.str() + "/cdn";
    options.cdnPath = "prod";
    options.archiveSizeCap = 10000;
    make_build::Build build;
    std::string error;
    ASSERT_TRUE(make_build::MakeBuild(options, &build, &error)) << error;
    platform_server::Server server(options.output);
    Cdn cdn({"http://cdn.test:" + std::to_string(server.Port(server.AddListener()))});

    auto config = std::make_unique<Download>();
    config->request->cdnKey = build.cdnConfigKey;
    // The kind decides where under the CDN path a key is looked for. The same key type names
    // configurations, indices and data, and Get leaves the kind at its default, which leads to the
    // data objects.
    config->request->kind = QUON_CDN_KIND_CONFIG;
    config->request->handler = config.get();
    cdn.queue.Submit(config->request);
    ASSERT_EQ(config->Wait(), 200);
    EXPECT_EQ(config->Data(), build.cdnConfig);

    auto index = std::make_unique<Download>();
    index->request->cdnKey = build.archives[0];
    index->request->kind = QUON_CDN_KIND_DATA_INDEX;
    index->request->handler = index.get();
    cdn.queue.Submit(index->request);
    ASSERT_EQ(index->Wait(), 200);
    EXPECT_EQ(index->Data().size(), build.archiveIndexSizes[0]);

    for (const make_build::File& f : build.files) {
        SCOPED_TRACE(f.path);
        // A file is a stretch of an archive, so it is fetched as a range of the archive's key. Its
        // own key is not sent.
        auto d = cdn.Get(build.archives[f.archive], f.offset, f.eSize);
        ASSERT_EQ(d->Wait(), 206);
        const std::string bytes = d->Data();
        quonKey eKey;
        // The encoding key is the MD5 of the encoded bytes, so a wrong offset, size or archive
        // shows here without a copy of the input to compare with.
        zcMD5(eKey.bytes, bytes.data(), static_cast<uint32_t>(bytes.size()));
        EXPECT_TRUE(eKey == f.eKey);
    }
}

// An instance's file download state: the whole file to a data callback,
// retried on other hosts.
class FileDownloads : public ::testing::Test {
protected:
    FileDownloads() : root_("file_downloads"), server_(root_.str() + "/tree") {
        // The same content is stored twice: as a configuration under key 1 and as a data object
        // under key 2. The keys are not hashes of the content; this state delivers bytes and the
        // tests compare them directly.
        object_ = RandomBytes(5000, 5);
        const std::string path = root_.str() + "/tree/prod/config/" + KeyPath(MakeKey(1));
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << object_;
        WriteObject(root_.str() + "/tree", MakeKey(2), object_);
        a_ = server_.AddListener();
        b_ = server_.AddListener();
        instance_ = std::make_unique<quonInstance>();
    }
    static std::string KeyPath(const quonKey& key) {
        char text[39];
        quonFormatCdnKeyPath(text, key);
        return text;
    }
    void Start(std::vector<uint32_t> listeners) {
        for (uint32_t l : listeners)
            urls_.push_back("http://node" + std::to_string(l) +
                            ".test:" + std::to_string(server_.Port(l)));
        // The pointers are taken after the last URL was added. Growing urls_ moves its strings,
        // and pointers taken in the first loop could then lead to freed text.
        for (const std::string& u : urls_) pointers_.push_back(u.c_str());
        params_.cdnConfigKey = MakeKey(200);
        params_.cdnPath = "prod";
        params_.cdnServerUrls = pointers_.data();
        params_.cdnServerUrlCount = static_cast<uint32_t>(pointers_.size());
        params_.hostResolveCallback = korvalen_testing::AnswerLoopback;
        ASSERT_EQ(instance_->downloadQueue.Initialize(&params_), 0);
    }
    // Launches and begins a download; answers its op id.
    uint64_t Begin(const quonKey& key, uint8_t kind) {
        // The handle is released when this function returns, and the download goes on without it.
        // Callers wait for the result by the op id, which is why the id is what they get.
        auto state = instance_->registry.Launch<quonAsyncFileDownloadState>(nullptr, nullptr);
        state.object->BeginDownload(key, kind, Collect, this);
        return state.object->opId;
    }
    static bool Collect(void* self, uint32_t, const void* data, uint32_t size, uint32_t offset) {
        auto* t = static_cast<FileDownloads*>(self);
        std::lock_guard<std::mutex> hold(t->mutex_);
        t->offsets_.push_back(offset);
        // Offset 0 means that a new attempt starts the file from its beginning, so what an earlier
        // host delivered is thrown away. Without this, a retry would append a second copy behind
        // the first part.
        if (offset == 0) t->received_.clear();
        t->received_.append(static_cast<const char*>(data), size);
        return true;
    }
    quonResult Result(uint64_t opId) { return instance_->registry.WaitForResult(nullptr, opId); }

    tarn::log::LogCapture log_;
    platform::ScopedTestRoot root_;
    platform_server::Server server_;
    std::string object_;
    uint32_t a_ = 0, b_ = 0;
    std::vector<std::string> urls_;
    std::vector<const char*> pointers_;
    quonInstanceParams params_;
    std::unique_ptr<quonInstance> instance_;
    std::mutex mutex_;
    std::vector<uint32_t> offsets_;
    std::string received_;
};

TEST_F(FileDownloads, AFailedHostIsRetriedOnAnotherWithoutCaches) {
    Fault missing;
    missing.kind = FaultKind::Status;
    missing.status = 404;
    missing.listener = static_cast<int>(a_);
    server_.AddFault(missing);
    // The order matters: a_ becomes node 0, which the expected log text names, and is asked first.
    // Were b_ asked first, the download would succeed at once and there would be one request
    // instead of two.
    Start({a_, b_});
    EXPECT_EQ(Result(Begin(MakeKey(1), QUON_CDN_KIND_CONFIG)), 0);
    EXPECT_TRUE(received_ == object_);
    EXPECT_EQ(offsets_.front(), 0u);
    EXPECT_TRUE(log_.Contains("due to failure. NodeId: 0 : HTTP code: 404"));
    // The server logs a request once its answer is sent, which can be just
    // after the client has it.
    ASSERT_TRUE(server_.WaitForRequests(2, kWait));
    // The two answers are sent by different listeners, so their log lines
    // can come in either order.
    auto log = server_.Log();
    ASSERT_EQ(log.size(), 2u);
    if (log[0].listener != a_) std::swap(log[0], log[1]);
    EXPECT_EQ(log[0].listener, a_);
    EXPECT_EQ(log[1].listener, b_);
    EXPECT_EQ(log[1].cacheControl, "no-cache");
    EXPECT_EQ(log[1].range, "");  // the whole file
}

TEST_F(FileDownloads, OneFailingHostExhaustsTheHosts) {
    Fault broken;
    broken.kind = FaultKind::Status;
    broken.status = 500;
    server_.AddFault(broken);
    // With a single listener the failed host leaves no other to try, so the download ends with its
    // own result for that case and not with the HTTP status.
    Start({a_});
    EXPECT_EQ(Result(Begin(MakeKey(1), QUON_CDN_KIND_CONFIG)), QUON_RESULT_CDN_HOSTS_EXHAUSTED);
    EXPECT_TRUE(log_.Contains("Exhausted all hosts trying to download "));
}

TEST_F(FileDownloads, DataObjectsAreLocatedThroughTheIndexSet) {
    Start({a_});
    // Without indices a data object is its own archive at offset 0.
    EXPECT_EQ(Result(Begin(MakeKey(2), QUON_CDN_KIND_DATA)), 0);
    EXPECT_TRUE(received_ == object_);
}

TEST_F(FileDownloads, OffCancelledAndWaiting) {
    // Downloading off: 5 at once.
    EXPECT_EQ(Result(Begin(MakeKey(1), QUON_CDN_KIND_CONFIG)), QUON_RESULT_NOT_SUPPORTED);
    Start({a_});
    instance_->downloadQueue.concurrencyLimit = 0;  // the request stays in line
    const uint64_t op = Begin(MakeKey(1), QUON_CDN_KIND_CONFIG);
    instance_->ScheduleCancel(&op, 1);
    EXPECT_EQ(Result(op), QUON_RESULT_CANCELLED);
    EXPECT_EQ(server_.RequestCount(), 0u);
}

// With a transport key the pieces are decrypted at their offsets in the file.
TEST(FileDownloadCipher, PiecesAreDecryptedAtTheirOffsets) {
    // Takes the place of the network. Start sends nothing: it keeps the request and the two
    // callbacks and answers true to accept the download, so the test can deliver pieces of the
    // sizes it wants.
    struct Proxy {
        quonDownloadRequest* request = nullptr;
        quonProxyDataFunction data = nullptr;
        quonProxyCompletionFunction complete = nullptr;
        static bool Start(void* user, quonInstance*, const char*, uint64_t, uint32_t,
                          quonProxyDataFunction data, quonProxyCompletionFunction complete,
                          quonDownloadRequest* request) {
            auto* p = static_cast<Proxy*>(user);
            p->request = request;
            p->data = data;
            p->complete = complete;
            return true;
        }
    } proxy;
    quonInstance instance;
    quonInstanceParams params;
    const char* urls[] = {"http://cdn.test"};
    params.cdnConfigKey = MakeKey(200);
    params.cdnServerUrls = urls;
    params.cdnServerUrlCount = 1;
    params.hostResolveCallback = korvalen_testing::AnswerLoopback;
    params.proxyStartDownload = Proxy::Start;
    params.proxyUserData = &proxy;
    params.ostrevinKeyName = "00112233445566778899aabbccddeeff";
    ASSERT_EQ(instance.downloadQueue.Initialize(&params), 0);
    ASSERT_NE(instance.downloadQueue.CipherKey(), nullptr);

    const std::string plain = RandomBytes(1128, 8);
    std::string sealed = plain;
    // The cipher is an XOR with a stream, so the same function seals and opens. The file's key
    // enters into it, so this must be the key that BeginDownload gets below. The whole text is
    // sealed in one go from offset 0.
    quonCdnCipherXor(reinterpret_cast<uint8_t*>(sealed.data()), 1128, 0,
                     *instance.downloadQueue.CipherKey(), MakeKey(1).bytes);
    struct Sink {
        std::string bytes;
        std::vector<uint32_t> offsets;
        static bool Take(void* self, uint32_t, const void* data, uint32_t size, uint32_t offset) {
            auto* s = static_cast<Sink*>(self);
            s->offsets.push_back(offset);
            s->bytes.append(static_cast<const char*>(data), size);
            return true;
        }
    } sink;
    uint64_t op = 0;
    {
        auto state = instance.registry.Launch<quonAsyncFileDownloadState>(nullptr, nullptr);
        state.object->BeginDownload(MakeKey(1), QUON_CDN_KIND_CONFIG, Sink::Take, &sink);
        op = state.object->opId;
    }
    // There is no wait before this check: the test relies on Start having been called by the time
    // the handle is released.
    ASSERT_NE(proxy.request, nullptr);
    size_t at = 0;
    // The pieces add up to the 1128 bytes and start at 0, 100 and 128. If the stream began anew
    // for each piece, the first 100 bytes would come out right and the rest would not.
    for (uint32_t piece : {100u, 28u, 1000u}) {
        EXPECT_TRUE(proxy.data(proxy.request, sealed.data() + at, piece));
        at += piece;
    }
    EXPECT_FALSE(proxy.complete(proxy.request, 200));
    EXPECT_EQ(instance.registry.WaitForResult(nullptr, op), 0);
    EXPECT_EQ(sink.offsets, (std::vector<uint32_t>{0, 100, 128}));
    EXPECT_TRUE(sink.bytes == plain);
}

// A configuration by its key: from the local cache, else from the CDN.
class ConfigInitialize : public ::testing::Test {
protected:
    ConfigInitialize() : root_("config_initialize"), server_(root_.str() + "/tree") {
        text_ = "archives = 00112233445566778899aabbccddeeff\n";
        // The key is the MD5 of the text, as the loader checks the content against it. Tests that
        // want a mismatch change the file or the key.
        zcMD5(key_.bytes, text_.data(), static_cast<uint32_t>(text_.size()));
        served_ = root_.str() + "/tree/prod/config/" + FileDownloadsKeyPath(key_);
        fs::create_directories(fs::path(served_).parent_path());
        std::ofstream(served_, std::ios::binary) << text_;
        cache_ = root_.str() + "/cache";
        local_ = cache_ + "/config/" + FileDownloadsKeyPath(key_);
        listener_ = server_.AddListener();
        url_ = "http://cdn.test:" + std::to_string(server_.Port(listener_));
        urls_[0] = url_.c_str();
        instance_ = std::make_unique<quonInstance>();
        EXPECT_EQ(instance_->CreateDefaultScheduler(1, ~0ull, 4), 0);
        wyxInstanceParams io;
        io_ = wyxCreate(&io, nullptr);
        // The instance borrows the I/O context and does not own it, so the fixture keeps its own
        // pointer for the end.
        instance_->ioContext = io_;
        params_.cdnConfigKey = MakeKey(200);
        params_.cdnPath = "prod";
        params_.cdnServerUrls = urls_;
        params_.cdnServerUrlCount = 1;
        params_.hostResolveCallback = korvalen_testing::AnswerLoopback;
        EXPECT_EQ(instance_->downloadQueue.Initialize(&params_), 0);
    }
    // The order counts: operations still running are cancelled, then the instance goes, and the
    // I/O context it uses is destroyed last.
    ~ConfigInitialize() override {
        instance_->registry.CancelAll();
        instance_.reset();
        wyxDestroy(io_);
    }
    static std::string FileDownloadsKeyPath(const quonKey& key) {
        char text[39];
        quonFormatCdnKeyPath(text, key);
        return text;
    }
    quonResult Run(const quonKey& key, uint32_t flags = 0, const std::string& dir = "") {
        // The block releases the handle before the wait. The state's work needs the lock that the
        // handle holds, so waiting inside the block would not end. An empty dir stands for the
        // usual cache folder.
        uint64_t op = 0;
        {
            auto state =
                instance_->registry.Launch<quonAsyncConfigInitializeState>(nullptr, nullptr);
            state.object->InitializeCdn(dir.empty() ? cache_.c_str() : dir.c_str(), key, &config_,
                                        flags);
            op = state.object->opId;
        }
        return instance_->registry.WaitForResult(nullptr, op);
    }

    tarn::log::LogCapture log_;
    platform::ScopedTestRoot root_;
    platform_server::Server server_;
    std::string text_, served_, cache_, local_, url_;
    quonKey key_{};
    uint32_t listener_ = 0;
    const char* urls_[1] = {};
    std::unique_ptr<quonInstance> instance_;
    wyxInstance* io_ = nullptr;
    quonInstanceParams params_;
    quonCdnConfig config_;
};

TEST_F(ConfigInitialize, DownloadsAMissingConfigAndKeepsItForNextTime) {
    EXPECT_EQ(Run(key_), 0);
    EXPECT_EQ(config_.archiveKeys.Count(), 1u);
    EXPECT_EQ(ReadAllText(local_), text_);
    // Its temporary was renamed into place: the folder holds the file alone.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(local_).parent_path()),
                            fs::directory_iterator()),
              1);
    server_.WaitForRequests(1u, kWait);
    EXPECT_EQ(server_.RequestCount(), 1u);
    // The cached copy serves the next run without a download.
    EXPECT_EQ(Run(key_), 0);
    server_.WaitForRequests(1u, kWait);
    EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(ConfigInitialize, WritesUnderItsOwnTemporaryAndSweepsLeftovers) {
    // Planted before the run, next to the place the configuration is stored at. This also creates
    // the config folder, so the run finds it in place with foreign files in it.
    TemporaryLeftovers leftovers(local_);
    EXPECT_EQ(Run(key_), 0);
    EXPECT_EQ(ReadAllText(local_), text_);
    leftovers.ExpectSwept();
}

TEST_F(ConfigInitialize, AWrongCachedCopyIsReplaced) {
    fs::create_directories(fs::path(local_).parent_path());
    // This text has the same form as the right one and would parse without an error. The hash is
    // what gives it away.
    std::ofstream(local_, std::ios::binary) << "archives = ffeeddccbbaa99887766554433221100\n";
    EXPECT_EQ(Run(key_), 0);
    EXPECT_TRUE(log_.Contains("failed hash verification."));
    EXPECT_TRUE(log_.Contains("Detected invalid config at '"));
    EXPECT_EQ(ReadAllText(local_), text_);
}

TEST_F(ConfigInitialize, BadDataIsDownloadedAtMostFourTimes) {
    Fault corrupt;
    corrupt.kind = FaultKind::Corrupt;
    // One damaged byte in each answer, since the fault has no limit on how often it applies. The
    // length stays right and the HTTP status is fine, so it takes the hash check to reject the
    // data, and each rejection leads to another download until the fourth.
    corrupt.offset = 3;
    corrupt.length = 1;
    server_.AddFault(corrupt);
    EXPECT_EQ(Run(key_), QUON_RESULT_NOT_AVAILABLE);  // the data error, mapped
    server_.WaitForRequests(4u, kWait);
    EXPECT_EQ(server_.RequestCount(), 4u);
    EXPECT_FALSE(fs::exists(local_));  // never reaches the cache
}

TEST_F(ConfigInitialize, RefusalsWithoutTouchingTheDiskOrTheNetwork) {
    EXPECT_EQ(Run(quonKey{}), QUON_RESULT_INVALID_PARAMETER);
    EXPECT_TRUE(log_.Contains("Cannot initialize an invalid config key"));
    EXPECT_EQ(Run(key_, 0, std::string(780, 'd')), QUON_RESULT_INVALID_PARAMETER);
    EXPECT_TRUE(log_.Contains("Path too long to load config files: ddd"));
    // The next check is that a message is missing, so what the runs above logged must not count.
    log_.Clear();
    EXPECT_EQ(Run(key_, kQuonConfigNoDownload), QUON_RESULT_NOT_AVAILABLE);
    EXPECT_FALSE(log_.Contains("Failed to open config file for reading."));
    EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ConfigInitialize, EveryHostMissingTheFile) {
    // The key and the server stay valid, but the file is gone, so the one host answers 404 and no
    // other is left.
    fs::remove(served_);
    EXPECT_EQ(Run(key_), QUON_RESULT_NOT_AVAILABLE);
    EXPECT_TRUE(log_.Contains("Failed to download missing config. Error(17)"));
}

TEST_F(ConfigInitialize, AFailedWriteBackKeepsTheDownloadedConfig) {
    std::ofstream(cache_) << "a file where the config directory would be";
    const std::string dir = fs::path(local_).parent_path().string();
    // The same call that the loader has to make is tried here first, to learn which error this
    // system gives when a file stands in the way of the folder. The expected log line is then
    // built from it instead of from a fixed number.
    const uint32_t error = static_cast<uint32_t>(zcCreateDirectoryRecursive(dir.c_str()));
    ASSERT_NE(error, 0u);
    char text[256];
    zcErrorToString(text, &error);
    // Storing is a help for the next run and not part of the result: the configuration was
    // downloaded and checked, so the run succeeds although nothing could be written.
    EXPECT_EQ(Run(key_), 0);
    EXPECT_EQ(config_.archiveKeys.Count(), 1u);
    EXPECT_TRUE(log_.Contains("Failed to create config directory " + dir + ". Error (" +
                              std::to_string(error) + "): " + text))
        << log_.Last();
}

// A build configuration the caller names: read from disk, never downloaded.
class ConfigInitializeFromPath : public ConfigInitialize {
protected:
    quonResult RunFromPath(const char* dir, const char* path, const quonKey& key,
                           std::string* chosen = nullptr) {
        uint64_t op = 0;
        {
            // The stage waits for the state's lock, held here.
            auto state =
                instance_->registry.Launch<quonAsyncConfigInitializeState>(nullptr, nullptr);
            state.object->InitializeBuildFromPath(dir, path, key, &build_);
            // The path is settled in the Initialize call itself, before the loading starts. It is
            // copied while the handle is still held, because the state may be gone once the
            // operation has ended.
            if (chosen) *chosen = state.object->filePath.CStr();
            op = state.object->opId;
        }
        return instance_->registry.WaitForResult(nullptr, op);
    }
    quonBuildConfig build_;
};

TEST_F(ConfigInitializeFromPath, ThePathItReads) {
    const std::string dir = root_.str() + "/named";
    const std::string dirSlash = dir + "/", dirBackslash = dir + "\\";
    const std::string longDir(780, 'd');
    // Short folders "n/n/...", so that only the whole path is long: joined
    // with the '/', 779 characters (the most that fits) and 780.
    auto relative = [](size_t length) {
        // Even positions get 'n' and odd ones '/', so a length of 5 gives "n/n/n". The last
        // character is then forced to 'n', so that the path names a file: a length of 4 gives
        // "n/nn". The length must be at least 1.
        std::string text;
        while (text.size() < length) text += text.size() % 2 ? '/' : 'n';
        text.back() = 'n';
        return text;
    };
    // The sum is directory, one slash and relative part. For a directory of 30 characters the
    // first part has 748, and 30 + 1 + 748 is 779; the second has one more and is refused.
    const std::string fits = relative(778 - dir.size()), tooLong = relative(779 - dir.size());
    // The rows show when a path is rewritten: a relative one is joined to the directory and
    // "sub/.." is folded away, while an absolute one, or one without a directory, stays letter for
    // letter, even with "./" in it. A key counts where there is no path, and without both the
    // default name is used with no directory in front.
    struct Case {
        const char* name;
        const char* dir;
        const char* path;
        bool keyed;
        std::string expected;  // "" when refused
        const char* logged;
    } cases[] = {
        {"absolute, unchanged", dir.c_str(), "/elsewhere/./b.config", false,
         "/elsewhere/./b.config", nullptr},
        {"relative, under the directory", dir.c_str(), "sub/../b.config", false, dir + "/b.config",
         nullptr},
        {"directory ending in '/'", dirSlash.c_str(), "b.config", false, dir + "/b.config",
         nullptr},
        {"directory ending in '\\'", dirBackslash.c_str(), "b.config", false, dir + "/b.config",
         nullptr},
        {"no directory, unchanged", nullptr, "./rel/b.config", false, "./rel/b.config", nullptr},
        {"empty directory, unchanged", "", "rel/b.config", false, "rel/b.config", nullptr},
        {"no path nor key", dir.c_str(), nullptr, false, ".build.config",
         "No config path or key provided, using default name."},
        {"empty path, no key", dir.c_str(), "", false, ".build.config",
         "No config path or key provided, using default name."},
        {"no path, a key", dir.c_str(), "", true, dir + "/config/" + FileDownloadsKeyPath(key_),
         nullptr},
        {"no path, a key, directory too long", longDir.c_str(), nullptr, true, "",
         "Path too long to load config files: ddd"},
        {"joined path of 779", dir.c_str(), fits.c_str(), false, dir + "/" + fits, nullptr},
        {"joined path of 780", dir.c_str(), tooLong.c_str(), false, "",
         "Path too long to load config files: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        std::string chosen;
        const quonResult r = RunFromPath(c.dir, c.path, c.keyed ? key_ : quonKey{}, &chosen);
        if (c.expected.empty()) {
            EXPECT_EQ(r, QUON_RESULT_INVALID_PARAMETER);
        } else {
            EXPECT_EQ(chosen, c.expected);
            // Reading fails in the accepted cases because none of these files exist. The test is
            // about the chosen path, and this result shows that the state went on to look there
            // instead of refusing.
            EXPECT_EQ(r, QUON_RESULT_NOT_AVAILABLE);  // nothing there, and no download
        }
        if (c.logged) {
            EXPECT_TRUE(log_.Contains(c.logged)) << log_.Last();
        }
        EXPECT_FALSE(log_.Contains("Initializing build config"));
    }
    // The key's file is on the CDN, but a named configuration is never fetched.
    EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ConfigInitializeFromPath, AMadeBuildsConfigurationLoadsFromItsFile) {
    fs::create_directories(root_.str() + "/input");
    std::ofstream(root_.str() + "/input/one", std::ios::binary) << RandomBytes(4000, 3);
    make_build::Options options;
    options.input = root_.str() + "/input";
    options.output = root_.str() + "/made";
    make_build::Build made;
    std::string error;
    ASSERT_TRUE(make_build::MakeBuild(options, &made, &error)) << error;
    // The configuration is read straight from the folder make-build wrote, by a full path. The
    // directory passed along with it has no effect on such a path.
    const std::string file = make_build::CdnFilePath(options, "config", made.buildConfigKey);

    // A zero key: no check against the data, which is parsed as it is.
    EXPECT_EQ(RunFromPath(cache_.c_str(), file.c_str(), quonKey{}), 0);
    EXPECT_TRUE(build_.encoding.encodingKey == made.encoding.eKey);
    EXPECT_TRUE(build_.download.contentKey == made.download.cKey);
    EXPECT_EQ(RunFromPath(cache_.c_str(), file.c_str(), made.buildConfigKey), 0);
    // A key that does not match: refused, and the caller's file is kept.
    EXPECT_EQ(RunFromPath(cache_.c_str(), file.c_str(), key_), QUON_RESULT_NOT_AVAILABLE);
    EXPECT_TRUE(log_.Contains("failed hash verification."));
    // The two runs before had filled this object. A refused load must not leave the earlier build
    // in it, where a caller could take it for the one just asked for.
    EXPECT_TRUE(build_.encoding.encodingKey == quonKey{});
    EXPECT_EQ(ReadAllText(file), made.buildConfig);
    EXPECT_FALSE(fs::exists(cache_));  // never written back
    EXPECT_EQ(server_.RequestCount(), 0u);
}

// One CDN index by its key: stored, or downloaded, checked and stored.
class CdnIndexRead : public ConfigInitialize {
protected:
    CdnIndexRead() {
        std::vector<quonCdnIndexEntry> entries;
        // The third value is the offset, and each entry has its own, so Finds can tell the right
        // entry from a neighbour: key 150 must answer 1500. The 200 seeds give 200 different keys.
        for (uint8_t i = 0; i < 200; ++i) entries.push_back({MakeKey(i), i + 1ull, i * 10ull});
        EXPECT_TRUE(quonCdnIndexBuild(entries, quonCdnIndexLayout(), &bytes_, &indexKey_));
        const std::string served =
            root_.str() + "/tree/prod/data/" + FileDownloadsKeyPath(indexKey_) + ".index";
        fs::create_directories(fs::path(served).parent_path());
        std::ofstream(served, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
        indices_ = root_.str() + "/indices";
        fs::create_directories(indices_);
        char path[kQuonCdnIndexPathSize];
        quonCdnIndexMakePath(path, indices_.c_str(), indexKey_);
        stored_ = path;
    }
    quonResult Read(quonCdnIndexReadMode mode, uint64_t expected = 0,
                    bool cancelWhenRequested = false) {
        uint64_t op = 0;
        {
            auto state = instance_->registry.Launch<quonAsyncCdnIndexReadState>(nullptr, nullptr);
            state.object->Initialize(indexKey_, indices_.c_str(), false, &index_, mode, expected);
            op = state.object->opId;
        }
        // Waits for the arrival of the request and not for a log entry, which comes once an answer
        // has been sent. A stalled answer would not get that far, and the cancel is meant to hit a
        // transfer under way.
        if (cancelWhenRequested) {
            EXPECT_TRUE(server_.WaitForArrivals(1, kWait));
            instance_->ScheduleCancel(&op, 1);
        }
        return instance_->registry.WaitForResult(nullptr, op);
    }
    // Checks the offset as well as the return code, so an index that finds the key but reads the
    // wrong entry does not pass.
    bool Finds(uint8_t i) {
        uint64_t offset = 0;
        uint32_t size = 0;
        return index_.Find(MakeKey(i).bytes, 16, &offset, &size) == 0 && offset == i * 10ull;
    }

    std::vector<uint8_t> bytes_;
    quonKey indexKey_{};
    std::string indices_, stored_;
    quonCdnIndex index_;
};

TEST_F(CdnIndexRead, ModesOpenStoredFilesOrFetchThem) {
    EXPECT_EQ(Read(quonCdnIndexReadMode::MemoryLocal), QUON_RESULT_NOT_AVAILABLE);
    EXPECT_EQ(server_.RequestCount(), 0u);
    EXPECT_EQ(Read(quonCdnIndexReadMode::InPlaceFetch), 0);
    EXPECT_TRUE(index_.Loaded());
    EXPECT_TRUE(index_.InPlace());
    EXPECT_TRUE(Finds(150));
    EXPECT_EQ(ReadAllText(stored_).size(), bytes_.size());
    EXPECT_FALSE(fs::exists(stored_ + ".tmp"));
    server_.WaitForRequests(1u, kWait);
    EXPECT_EQ(server_.RequestCount(), 1u);
    // Stored now: the local modes open it without the network.
    EXPECT_EQ(Read(quonCdnIndexReadMode::MemoryLocal), 0);
    EXPECT_FALSE(index_.InPlace());
    EXPECT_TRUE(Finds(7));
    server_.WaitForRequests(1u, kWait);
    EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(CdnIndexRead, ADamagedStoredFileIsFetchedAgain) {
    std::string damaged(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
    // One flipped bit: the file keeps its length and can be opened, so the damage is found by
    // checking the blocks and not by a failed read.
    damaged[100] ^= 1;  // a block byte
    std::ofstream(stored_, std::ios::binary) << damaged;
    EXPECT_EQ(Read(quonCdnIndexReadMode::MemoryFetchStore), 0);
    EXPECT_TRUE(Finds(3));
    EXPECT_TRUE(log_.Contains("Failed to initialize CDN index "));
    server_.WaitForRequests(1u, kWait);
    EXPECT_EQ(server_.RequestCount(), 1u);
    EXPECT_EQ(ReadAllText(stored_),
              std::string(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
}

TEST_F(CdnIndexRead, BadDownloadsEndAfterFour) {
    Fault corrupt;
    corrupt.kind = FaultKind::Corrupt;
    corrupt.offset = 10;
    corrupt.length = 1;
    server_.AddFault(corrupt);
    EXPECT_EQ(Read(quonCdnIndexReadMode::MemoryFetch), QUON_RESULT_NOT_AVAILABLE);
    server_.WaitForRequests(4u, kWait);
    EXPECT_EQ(server_.RequestCount(), 4u);
    EXPECT_TRUE(log_.Contains("Bad data downloaded for CDN index "));
    EXPECT_FALSE(index_.Loaded());
    EXPECT_FALSE(fs::exists(stored_));
}

TEST_F(CdnIndexRead, AnAnswerLongerThanTheExpectedSizeIsBadData) {
    // The served bytes are right, but one more than announced. A longer answer counts as bad data
    // like a damaged one and is asked for four times. The same request with the true size then
    // succeeds, so the size alone was the reason.
    EXPECT_EQ(Read(quonCdnIndexReadMode::MemoryFetch, bytes_.size() - 1),
              QUON_RESULT_NOT_AVAILABLE);
    server_.WaitForRequests(4u, kWait);
    EXPECT_EQ(server_.RequestCount(), 4u);
    EXPECT_EQ(Read(quonCdnIndexReadMode::MemoryFetch, bytes_.size()), 0);
}

// An unsized transfer runs on after a cancel until it ends; the stalled one
// ends at the (shortened) low-speed time and the state then ends cancelled.
TEST_F(CdnIndexRead, CancelledWhileDownloading) {
    // The fixture has already started a downloader with the normal time limit. It is shut down and
    // started again so that the shortened one applies.
    instance_->downloadQueue.Shutdown();
    quonGetCurlDownloaderSettings().lowSpeedTimeSeconds = 1;
    ASSERT_EQ(instance_->downloadQueue.Initialize(&params_), 0);
    Fault stall;
    stall.kind = FaultKind::Stall;
    server_.AddFault(stall);
    EXPECT_EQ(Read(quonCdnIndexReadMode::InPlaceFetch, 0, true), QUON_RESULT_CANCELLED);
    EXPECT_FALSE(index_.Loaded());
    // This fixture does not reset the global curl settings when it is destroyed, so the test does
    // it itself.
    quonGetCurlDownloaderSettings() = quonCurlDownloaderSettings();
}

// The CDN index set of a made build, from nothing and then from what the
// first run stored.
class CdnIndexInitialize : public ::testing::Test {
protected:
    CdnIndexInitialize() : root_("cdn_index_initialize") {}
    void MakeBuild(size_t files) {
        fs::create_directories(root_.str() + "/input");
        // The files differ in size and content, so no two share a key. Twenty of them hold 61900
        // random bytes, which do not compress, and with 8000 bytes to an archive they spread over
        // enough archives for the set to have many members.
        for (size_t i = 0; i < files; ++i)
            std::ofstream(root_.str() + "/input/f" + std::to_string(i), std::ios::binary)
                << RandomBytes(3000 + i * 10, static_cast<uint32_t>(i));
        options_.input = root_.str() + "/input";
        options_.output = root_.str() + "/cdn";
        options_.cdnPath = "prod";
        options_.archiveSizeCap = 8000;
        std::string error;
        ASSERT_TRUE(make_build::MakeBuild(options_, &build_, &error)) << error;
        server_ = std::make_unique<platform_server::Server>(options_.output);
        url_ = "http://cdn.test:" + std::to_string(server_->Port(server_->AddListener()));
    }
    // One run on a fresh instance over the same storage folder.
    quonResult Run(std::vector<std::pair<uint64_t, uint64_t>>* progress) {
        // Each run has its own instance, so nothing carries over in memory. What a second run
        // knows it has read from the storage folder, which is the same for both.
        auto instance = std::make_unique<quonInstance>();
        instance->storageDirectory.Assign((root_.str() + "/storage").c_str());
        EXPECT_EQ(instance->CreateDefaultScheduler(2, ~0ull, 4), 0);
        wyxInstanceParams io;
        wyxInstance* wyx = wyxCreate(&io, nullptr);
        instance->ioContext = wyx;
        const char* urls[] = {url_.c_str()};
        quonInstanceParams params;
        params.cdnConfigKey = build_.cdnConfigKey;
        params.cdnPath = "prod";
        params.cdnServerUrls = urls;
        params.cdnServerUrlCount = 1;
        params.hostResolveCallback = korvalen_testing::AnswerLoopback;
        EXPECT_EQ(instance->downloadQueue.Initialize(&params), 0);
        uint64_t op = 0;
        {
            auto state =
                instance->registry.Launch<quonAsyncCdnIndexInitializeState>(nullptr, nullptr);
            state.object->Start(
                build_.cdnConfigKey, &instance->cdnIndexSet,
                [](void* user, uint64_t done, uint64_t expected) {
                    static_cast<std::vector<std::pair<uint64_t, uint64_t>>*>(user)->push_back(
                        {done, expected});
                },
                progress, quonCdnIndexReadMode::MemoryFetchStore);
            op = state.object->opId;
        }
        const quonResult r = instance->registry.WaitForResult(nullptr, op);
        if (r == 0) {
            // Every object is found where make-build put it.
            for (const make_build::File& f : build_.files) {
                // Entries without encoded bytes have no place in an archive that could be looked
                // up.
                if (f.eSize == 0) continue;
                quonCdnIndexLookup lookup;
                lookup.key = f.eKey;
                instance->cdnIndexSet.Lookup(&lookup);
                EXPECT_TRUE(lookup.archiveKey == build_.archives[f.archive]) << f.path;
                EXPECT_EQ(lookup.offset, f.offset) << f.path;
                EXPECT_EQ(lookup.size, f.eSize) << f.path;
            }
            EXPECT_TRUE(instance->cdnIndexSet.initialized);
        }
        // The same order as in the configuration fixture: cancel, then the instance, then the I/O
        // context it uses. The URL array and params are locals of this function and are still
        // there while the instance is taken down.
        instance->registry.CancelAll();
        instance.reset();
        wyxDestroy(wyx);
        return r;
    }

    tarn::log::LogCapture log_;
    platform::ScopedTestRoot root_;
    make_build::Options options_;
    make_build::Build build_;
    std::unique_ptr<platform_server::Server> server_;
    std::string url_;
};

TEST_F(CdnIndexInitialize, BuildsTheGroupFromItsMembersThenReadsItStored) {
    MakeBuild(20);
    ASSERT_GE(build_.archives.size(), 5u);
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    EXPECT_EQ(Run(&progress), 0);
    // One config download and one per member index.
    server_->WaitForRequests(1 + build_.archives.size(), kWait);
    EXPECT_EQ(server_->RequestCount(), 1 + build_.archives.size());
    uint64_t expected = 0;
    // The progress counts bytes of member indices, not files. The first report is 0 of this sum
    // and the last is the sum of the sum, so the total is known before the first index arrives.
    for (uint64_t size : build_.archiveIndexSizes) expected += size;
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), std::make_pair(uint64_t{0}, expected));
    EXPECT_EQ(progress.back(), std::make_pair(expected, expected));
    char group[kQuonCdnIndexPathSize];
    // The requests counted above leave no room for a download of the group index, so the file
    // found here was put together from the members and stored on this side.
    quonCdnIndexMakePath(group, (root_.str() + "/storage/indices").c_str(), build_.archiveGroupKey);
    EXPECT_TRUE(fs::exists(group));

    // The second run finds everything stored: no download, progress 0 of 0.
    progress.clear();
    EXPECT_EQ(Run(&progress), 0);
    server_->WaitForRequests(1 + build_.archives.size(), kWait);
    EXPECT_EQ(server_->RequestCount(), 1 + build_.archives.size());
    EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}}));
}

TEST_F(CdnIndexInitialize, IndexWritesUseTheirOwnTemporariesAndTheScanSweepsLeftovers) {
    MakeBuild(10);
    char member[kQuonCdnIndexPathSize];
    quonCdnIndexMakePath(member, (root_.str() + "/storage/indices").c_str(), build_.archives[0]);
    // Planted around one member's index file. The storage folder is new at this point, so the
    // leftovers are there before the run writes or scans anything.
    TemporaryLeftovers leftovers(member);
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    EXPECT_EQ(Run(&progress), 0);
    EXPECT_TRUE(fs::exists(member));
    leftovers.ExpectSwept();
}

// A build of an empty folder holds only its own tables.
TEST_F(CdnIndexInitialize, TheBuildOfAnEmptyFolder) {
    MakeBuild(0);
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    EXPECT_EQ(Run(&progress), 0);
}

TEST_F(CdnIndexInitialize, AMemberThatCannotBeReadFailsTheSet) {
    MakeBuild(10);
    // One member's index is removed from the served tree, while its archive and the other indices
    // stay. A single member that cannot be read must fail the whole set; the two log lines show
    // the error passing from the member to the group.
    fs::remove(make_build::CdnFilePath(options_, "data", build_.archives[1], ".index"));
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    EXPECT_EQ(Run(&progress), QUON_RESULT_NOT_AVAILABLE);
    EXPECT_TRUE(log_.Contains("Failed to read sub-index. Error(7)"));
    EXPECT_TRUE(log_.Contains("Failed to read CDN data group index. Error (7)"));
}

}  // namespace
