/*
 * Installs one product on a background thread that the constructor starts and the destructor
 * cancels and joins. On that thread Run calls Install, which fetches two tables, picks a row of
 * each, creates an instance, runs a build update through it and returns an error code that Run
 * passes to Finish. Callers of Status get a copy of status_; mutex_ guards that struct and the
 * written_ map, which OnProgress fills while the update runs. cancel_ is atomic because the
 * destructor sets it while the waits on the install thread read it.
 */
#include "tools/agent/product_install.h"

#include <filesystem>
#include <new>
#include <vector>

#include "agent/transport.h"
#include "quon/src/embedding.h"
#include "quon/src/instance.h"
#include "quon/src/instance_params.h"
#include "quon/src/memory.h"
#include "quon/src/psv/psv_manifest.h"
#include "quon/src/result.h"
#include "quon/src/update/async_build_update_state.h"
#include "quon/src/update/file_progress_table.h"
#include "wyx/src/wyx.h"

namespace standin {
namespace {

// The tables are small; a larger answer is refused.
constexpr uint32_t kMaxTableBytes = 1u << 20;
// How often a running operation is looked at.
constexpr uint32_t kPollMs = 20;

// 0 with the body, or the error code of a failed fetch.
int Fetch(const std::string& url, std::string* body, std::string* errorText) {
    Transport::Request request;
    request.method = "GET";
    request.path = url.c_str();
    request.mode = Transport::MODE_CURL;
    request.verifyTls = true;
    request.maxReplyBytes = kMaxTableBytes;
    Transport::Response response;
    // A reply counts only when Send returns 1 and the status is exactly 200, so even an empty 204
    // ends as a download error. The body argument is left untouched then.
    if (Transport::Send(request, response) != 1 || response.status != 200) {
        *errorText = "cannot fetch " + url + " (status " + std::to_string(response.status) + ")";
        return ProductInstall::kErrorDownload;
    }
    body->assign(reinterpret_cast<const char*>(response.body.Data()), response.body.Size());
    return 0;
}

// A parsed table that lives as long as its reader.
template <class Reader>
struct Table {
    Table() : reader(quonGetPersistentAllocator()) {}
    // The text is taken by value and kept in the member before parsing, so the reader works on a
    // buffer that lives as long as it does. Install can therefore reuse its own body string for
    // the next fetch.
    bool Parse(std::string text) {
        text_ = std::move(text);
        return reader.Parse(text_.data(), text_.size());
    }
    std::string text_;
    Reader reader;
};

// Expects a failed result: a success passed in would fall to the default and come out as
// kErrorInstall.
int ResultError(quonResult result) {
    switch (result) {
        case QUON_RESULT_NOT_AVAILABLE:
        case QUON_RESULT_CDN_HOSTS_EXHAUSTED:
            return ProductInstall::kErrorDownload;
        case QUON_RESULT_DATA_ERROR:
            return ProductInstall::kErrorBadData;
        case QUON_RESULT_DISK_FULL:
            return ProductInstall::kErrorDiskFull;
        default:
            return ProductInstall::kErrorInstall;
    }
}

struct IoContext {
    IoContext() {
        wyxInstanceParams params;
        io = wyxCreate(&params, nullptr);
    }
    ~IoContext() {
        if (io) wyxDestroy(io);
    }
    wyxInstance* io = nullptr;
};

}  // namespace

std::string ProductInstall::VersionServiceBase(const std::string& patchUrl) {
    // Works on a copy: "a/b/patch//" first loses its trailing slashes, then its last segment, and
    // gives "a/b".
    std::string base = patchUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const size_t slash = base.rfind('/');
    // The character before the slash is checked so that a host named "patch", right after the
    // double slash of the scheme, is not cut off.
    if (slash != std::string::npos && slash > 0 && base[slash - 1] != '/' &&
        base.compare(slash, std::string::npos, "/patch") == 0)
        base.erase(slash);
    return base;
}

ProductInstall::ProductInstall(ProductJob job) : job_(std::move(job)) {
    // Started in the body, when every member is initialised, because Run uses them at once.
    thread_ = std::thread([this] { Run(); });
}

ProductInstall::~ProductInstall() {
    // The flag must be set before the join, or the join would last until the update ended by
    // itself. Only the waits in Install look at it, so a fetch under way is finished first.
    cancel_ = true;
    if (thread_.joinable()) thread_.join();
}

ProductInstallStatus ProductInstall::Status() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return status_;
}

void ProductInstall::Finish(int error, const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    status_.finished = true;
    status_.error = error;
    status_.errorText = text;
    // A failed install keeps the last progress it reached.
    if (error == 0) status_.progress = 1.0;
}

void ProductInstall::OnProgress(void* user, quonInstance*, const quonProgressRow* rows,
                                uint32_t count) {
    auto* self = static_cast<ProductInstall*>(user);
    std::lock_guard<std::mutex> hold(self->mutex_);
    // Each row replaces the earlier figures of its priority, and priorities missing from this call
    // keep theirs. Rows with a negative priority are not counted.
    for (uint32_t i = 0; i < count; ++i) {
        if (rows[i].priority < 0) continue;
        self->written_[rows[i].priority] = {rows[i].written, rows[i].toWrite};
        self->status_.downloaded = rows[i].downloaded;
        self->status_.toDownload = rows[i].toDownload;
    }
    uint64_t written = 0, toWrite = 0;
    // With 50 of 100 written at priority 0 and 0 of 300 at priority 1, the progress is 50 / 400 =
    // 0.125.
    for (const auto& [priority, figures] : self->written_) {
        written += figures.first;
        toWrite += figures.second;
    }
    // The end is reported by Finish alone.
    if (toWrite > 0) self->status_.progress = std::min(0.99, double(written) / double(toWrite));
}

void ProductInstall::Run() {
    std::string text;
    const int error = Install(&text);
    Finish(error, text);
}

int ProductInstall::Install(std::string* errorText) {
    const std::string base = VersionServiceBase(job_.patchUrl) + "/" + job_.product;
    std::string body;
    Table<quonPsvVersionsReader> versions;
    Table<quonPsvCdnsReader> cdns;
    if (int e = Fetch(base + "/versions", &body, errorText)) return e;
    if (!versions.Parse(body)) {
        *errorText = "bad versions table of " + job_.product;
        return kErrorBadData;
    }
    if (int e = Fetch(base + "/cdns", &body, errorText)) return e;
    if (!cdns.Parse(body)) {
        *errorText = "bad cdns table of " + job_.product;
        return kErrorBadData;
    }
    // The rows chosen below point into the two readers, so both tables stay in scope until the
    // instance has been given its source.
    const auto& v = versions.reader.Manifest();
    const auto& c = cdns.reader.Manifest();
    const quonPsvVersionsEntry* row = v.FindByRegion(job_.region.c_str());
    if (!row && v.rowCount > 0) row = &v.rows[0];
    const quonPsvCdnsEntry* cdn = c.FindByName(job_.region.c_str());
    if (!cdn && c.rowCount > 0) cdn = &c.rows[0];
    if (!row || !cdn || cdn->serverCount == 0 || cdn->path == nullptr) {
        *errorText = "no versions or cdns row for " + job_.region;
        return kErrorBadData;
    }

    std::error_code ec;
    std::filesystem::create_directories(job_.storageFolder, ec);
    std::filesystem::create_directories(job_.installFolder, ec);
    if (ec) {
        *errorText = "cannot create " + job_.installFolder + ": " + ec.message();
        return ec == std::errc::no_space_on_device ? kErrorDiskFull : kErrorInstall;
    }
    // Declared before the instance is created, so that it is destroyed only after
    // quonDestroyInstance has run, on every path out.
    IoContext io;
    quonInstanceParams params;
    // This pointer and those in the update parameters lead into job_, which outlives the thread
    // because the destructor joins it.
    params.storageDirectory = job_.storageFolder.c_str();
    quonSetInstanceSource(&params, *row, *cdn);
    params.taskThreadCount = 2;
    params.ioContext = io.io;
    quonInstance* instance = nullptr;
    uint64_t op = quonCreateInstance(&instance, &params);
    const auto wait = [&](uint64_t id) {
        return quonWaitForAsyncOp(instance, id, kPollMs, [this] { return cancel_.load(); });
    };
    // Without an instance there is nothing to wait on, so the failure is set here by hand. An
    // update that gives no operation id is treated the same way below.
    quonResult result = instance ? wait(op) : quonResult{QUON_RESULT_UNKNOWN_FAILURE};
    if (result == QUON_RESULT_SUCCESS) {
        quonBuildUpdateParams update;
        update.threadCount = 2;
        update.name = job_.product.c_str();
        update.installDirectory = job_.installFolder.c_str();
        update.targetTagQuery = "";
        update.progressCallback = &OnProgress;
        update.progressUserData = this;
        op = quonStartBuildUpdate(instance, &update);
        result = op ? wait(op) : quonResult{QUON_RESULT_UNKNOWN_FAILURE};
    }
    // Runs after success and failure alike, and before Run calls Finish: whoever sees finished set
    // knows that the instance is gone.
    if (instance) quonDestroyInstance(instance);
    if (result == QUON_RESULT_SUCCESS) return 0;
    *errorText =
        std::string("build update of ") + job_.product + " failed: " + quonResultTextOr(result);
    return ResultError(result);
}

}  // namespace standin
