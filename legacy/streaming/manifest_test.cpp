/*
 * Pins down how the manifest types parse, write, choose and look up. The plain tests use a lone
 * ServerItem, while the fixture tests share one ManifestInfo with three servers and a scripted
 * random source, so the expected server follows from a fixed draw. Files are registered through
 * the id table first and then found by path or by id. The file url folder and the global manifest
 * outlive a single test, so the tests that touch them reset or release them at the end.
 */
#include "legacy/streaming/manifest.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Korvalen::Streaming {
namespace {

TEST(ManifestTest, ServerItemKeys) {
    ServerItem item;
    // Keys match whatever their case, as the mixed spellings here show.
    EXPECT_TRUE(item.ParseKey("MAXRETRY", "3"));
    EXPECT_EQ(item.maxRetry, 3);
    EXPECT_TRUE(item.ParseKey("CanDeactivate", "1"));
    EXPECT_EQ(item.canDeactivate, 1);
    EXPECT_TRUE(item.ParseKey("timeslotid", "evening"));
    EXPECT_EQ(item.timeSlotIds, std::vector<std::string>{"evening"});
    // An unknown key and a null key are both refused, and neither disturbs a value parsed before.
    EXPECT_FALSE(item.ParseKey("port", "80"));
    EXPECT_FALSE(item.ParseKey(nullptr, "x"));
    EXPECT_EQ(item.maxRetry, 3);
    // A new item already has one slot from 0 with weight 100, so a server without configured slots
    // can be chosen all day.
    ASSERT_EQ(item.timeSlots.size(), 1u);
    EXPECT_EQ(item.timeSlots[0].start, 0);
    EXPECT_EQ(item.timeSlots[0].weight, 100);
}

// Locations come from the network: only web urls, and files only below the
// folder configured for them.
TEST(ManifestTest, LocationsAllowed) {
    SetFileUrlFolder("");
    const struct {
        const char* folder;
        const char* location;
        bool allowed;
    } cases[] = {
        {"", "http://cdn.test/a/", true},
        {"", "HTTPS://cdn.test/a/", true},
        {"", "file:///etc/passwd", false},
        {"", "ftp://cdn.test/", false},
        {"", "/etc/passwd", false},
        {"/srv/stream", "file:///srv/stream/a/b", true},
        {"/srv/stream/", "file:///srv/stream/a", true},
        {"/srv/stream", "file:///srv/stream/../etc/passwd", false},
        {"/srv/stream", "file:///srv/stream/%2e%2e/x", false},
        {"/srv/stream", "file:///srv/streamer/x", false},
        {"/srv/stream", "file://srv/stream/x", false},
    };
    // A new item per case makes a refused location show as an empty field, not as the value of the
    // case before.
    for (const auto& c : cases) {
        SetFileUrlFolder(c.folder);
        ServerItem item;
        EXPECT_EQ(item.ParseKey("location", c.location), c.allowed)
            << c.folder << " " << c.location;
        EXPECT_EQ(item.location, c.allowed ? c.location : "");
    }
    SetFileUrlFolder("");
}

TEST(ManifestTest, ServerItemWrite) {
    ServerItem item;
    item.name = "eu1";
    item.ParseKey("location", "http://eu1.test/");
    char buffer[128];
    item.Write(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "server=eu1\r\n\tlocation=http://eu1.test/\r\n");

    char small[16];
    // The fill shows that Write ends a cut text itself: 15 characters fit ("server=eu1" 10, line
    // end 2, tab 1, "lo" 2), and the 16th byte is the terminator.
    std::memset(small, 'x', sizeof(small));
    item.Write(small, sizeof(small));
    EXPECT_STREQ(small, "server=eu1\r\n\tlo");

    // The written location line reads back as a key and a value.
    const std::string line = std::string(buffer).substr(std::strlen("server=eu1\r\n\t"));
    const size_t equals = line.find('=');
    ServerItem back;
    EXPECT_TRUE(back.ParseKey(line.substr(0, equals).c_str(),
                              line.substr(equals + 1, line.size() - equals - 3).c_str()));
    EXPECT_EQ(back.location, item.location);
}

TEST(ManifestTest, WeightOfTheTimeSlots) {
    ServerItem item;
    // A slot holds from its start until the next one starts, and the last runs to the end of the
    // day.
    item.timeSlots = {{ParseTimeOfDay("0:00"), 100}, {ParseTimeOfDay("18:00"), 0}};
    EXPECT_EQ(item.CurrentWeight(ParseTimeOfDay("17:59")), 100);
    EXPECT_EQ(item.CurrentWeight(ParseTimeOfDay("18:00")), 0);
    EXPECT_EQ(item.CurrentWeight(ParseTimeOfDay("23:59")), 0);
    // An inactive server weighs 0 even at 12:00, where its slot would give 100.
    item.active = false;
    EXPECT_EQ(item.CurrentWeight(ParseTimeOfDay("12:00")), 0);
    const int64_t now = TimeOfDay();
    EXPECT_GE(now, 0);
    EXPECT_LT(now, ParseTimeOfDay("24:00"));
    EXPECT_EQ(now % (60LL * 1000000000LL), 0);
}

// Draws answer what the test sets.
class FixedRandom : public ManifestRandomNumberGenerator {
public:
    // The answer is not limited to n; lastN lets a test check the total weight that was drawn
    // from.
    int32_t Next(int32_t n) override {
        lastN = n;
        return answer;
    }
    int32_t answer = 0;
    int32_t lastN = 0;
};

class ManifestInfoTest : public ::testing::Test {
protected:
    ManifestInfoTest() {
        manifest_->AddRef();
        auto random = std::make_unique<FixedRandom>();
        // The raw pointer is taken before the move, because afterwards only the manifest owns the
        // generator.
        random_ = random.get();
        manifest_->random = std::move(random);
        AddServer("a", "http://a.test/", 100);
        AddServer("b", "http://b.test/", 300);
        AddServer("off", "http://off.test/", 0);
    }
    ~ManifestInfoTest() override { manifest_->Release(); }

    // Fills the fields directly, without ParseKey and its location check. The single slot from 0
    // keeps the weight the same at every hour, so the tests do not depend on the clock.
    void AddServer(const std::string& name, const std::string& location, int32_t weight) {
        ServerItem& item = manifest_->servers[name];
        item.name = name;
        item.location = location;
        item.timeSlots = {{0, weight}};
    }
    int32_t AddFile(const std::string& path, int64_t size, std::vector<std::string> servers = {}) {
        const int32_t id = manifest_->fileIds.GetId(path.c_str());
        FileEntry& entry = manifest_->fileEntries[id];
        entry.localPath = path;
        entry.size = size;
        entry.present = true;
        entry.remoteDirectory = "files/";
        // For a path without '/', npos + 1 wraps to 0 and the whole path becomes the name.
        entry.remoteName = path.substr(path.find_last_of('/') + 1);
        entry.candidateServers = std::move(servers);
        return id;
    }

    ManifestInfo* manifest_ = new ManifestInfo;
    FixedRandom* random_;
};

TEST_F(ManifestInfoTest, ChooseServerByWeight) {
    // Weights add up in name order: "a" takes draws 0 to 99, "b" takes 100 to 399, and "off" adds
    // nothing to the total of 400.
    const struct {
        int32_t draw;
        const char* location;
    } cases[] = {{0, "http://a.test/"},
                 {99, "http://a.test/"},
                 {100, "http://b.test/"},
                 {399, "http://b.test/"}};
    for (const auto& c : cases) {
        random_->answer = c.draw;
        EXPECT_EQ(manifest_->ChooseServer({}), c.location) << c.draw;
        EXPECT_EQ(random_->lastN, 400);
    }
    EXPECT_EQ(manifest_->servers["a"].timesChosen, 2);
    EXPECT_EQ(manifest_->servers["b"].timesChosen, 2);

    // Named candidates only; unknown names are skipped; none with a weight: empty.
    random_->answer = 0;
    EXPECT_EQ(manifest_->ChooseServer({"nobody", "b"}), "http://b.test/");
    EXPECT_EQ(random_->lastN, 300);
    EXPECT_EQ(manifest_->ChooseServer({"off", "nobody"}), "");
    // Looking up an unknown candidate must not insert an empty server into the map.
    EXPECT_EQ(manifest_->servers.count("nobody"), 0u);
}

TEST_F(ManifestInfoTest, FileUrlsAndEntries) {
    const int32_t id = AddFile("/streamed/data/Music.bin", 10, {"a"});
    EXPECT_EQ(manifest_->BuildFileUrl(id), "http://a.test/files/Music.bin");
    EXPECT_EQ(manifest_->FindEntry("/STREAMED/Data/music.bin"), &manifest_->fileEntries[id]);
    EXPECT_EQ(manifest_->BuildFileUrl(id + 1), "");
    // An entry that is not present stays in the map but is hidden from lookups and gets no url.
    manifest_->fileEntries[id].present = false;
    EXPECT_EQ(manifest_->FindEntryById(id), nullptr);
    EXPECT_EQ(manifest_->BuildFileUrl(id), "");

    // Parts from the network cannot turn a web location into something else.
    const int32_t other = AddFile("/streamed/data/x.bin", 10, {"a"});
    // Without a server location the result is empty, not the bare relative path "files/x.bin".
    manifest_->servers["a"].location = "";
    EXPECT_EQ(manifest_->BuildFileUrl(other), "");
}

TEST_F(ManifestInfoTest, FileIds) {
    FileIdTable& ids = manifest_->fileIds;
    EXPECT_EQ(ids.GetId("/Game/Data/File.bin"), 0);
    EXPECT_EQ(ids.GetId("/game/data/file.bin/"), 0);
    EXPECT_EQ(ids.GetId("/Game/Data/File.bin"), 0);
    EXPECT_EQ(ids.GetId("/game/data/other.bin"), 1);
    EXPECT_EQ(ids.GetId("/GAME/DATA/OTHER.BIN"), 1);
    // A read-only table still resolves known paths but answers -1 for new ones and does not grow.
    ids.readOnly = true;
    EXPECT_EQ(ids.GetId("/game/data/new.bin"), -1);
    EXPECT_EQ(ids.GetId("/game/data/file.bin"), 0);
    EXPECT_EQ(ids.ids.size(), 2u);
}

TEST_F(ManifestInfoTest, DirectoryListings) {
    AddFile("/s/dir/a.bin", 5);
    // An entry of size 0 shows up neither among the files nor among the directories.
    AddFile("/s/dir/empty", 0);
    AddFile("/s/dir/sub/c.bin", 3);
    AddFile("/s/dir/sub/deep/d.bin", 1);
    AddFile("/s/other/e.bin", 2);
    const int32_t gone = AddFile("/s/dir/gone.bin", 2);
    manifest_->fileEntries[gone].present = false;

    EXPECT_EQ(manifest_->ListFiles("/s/dir"), std::vector<std::string>{"a.bin"});
    EXPECT_EQ(manifest_->ListFiles("/S/Dir/"), std::vector<std::string>{"a.bin"});
    EXPECT_EQ(manifest_->ListFiles("/s/dir/sub"), std::vector<std::string>{"c.bin"});
    // Directories are listed at every depth, relative to the folder asked for and with a closing
    // slash.
    EXPECT_EQ(manifest_->ListDirectories("/s/dir"),
              (std::vector<std::string>{"sub/", "sub/deep/"}));
    EXPECT_EQ(manifest_->ListDirectories("/s"),
              (std::vector<std::string>{"dir/", "dir/sub/", "dir/sub/deep/", "other/"}));
    EXPECT_TRUE(manifest_->ListFiles("/nothing").empty());
}

TEST(ManifestTest, GlobalManifest) {
    ManifestInfo*& manifest = GetManifestInfo();
    ASSERT_NE(manifest, nullptr);
    // Both calls must refer to the same pointer variable, not just to the same manifest.
    EXPECT_EQ(&GetManifestInfo(), &manifest);
    EXPECT_EQ(manifest->RefCount(), 1);
    EXPECT_EQ(manifest->serverList->RefCount(), 1);
    ReleaseManifestInfo();
    EXPECT_EQ(GetManifestInfo()->RefCount(), 1);
    ReleaseManifestInfo();
}

}  // namespace
}  // namespace Korvalen::Streaming
