#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

struct quonInstance;
struct quonProgressRow;

// One product installed by the stand-in Agent with the content-transfer
// library: the version service's tables of the product, the row of the
// region (the first row when none has its name), an instance over the
// product's storage folder and a build update into the install folder, all on
// a thread of its own. A new install over the same storage and install folder
// goes on where an interrupted one stopped: whole files are identified in
// place and what the storage holds is not fetched again.
namespace standin {

struct ProductJob {
    std::string product;
    // The version service's base: its tables lie at "<base>/<product>/versions"
    // and ".../cdns". A last path segment "patch" (the setup program's patch
    // URL is the base with "/patch") names the base itself.
    std::string patchUrl;
    std::string region = "us";
    std::string installFolder;
    std::string storageFolder;
};

// What a poll of the install reports.
struct ProductInstallStatus {
    bool finished = false;  // ended, well or not
    int error = 0;          // the Agent's error code; 0 while running or after success
    std::string errorText;  // what failed, for the error details
    double progress = 0;    // 0 to 1
    uint64_t downloaded = 0, toDownload = 0;
};

class ProductInstall {
public:
    // Agent error codes of a failed install (a failed download is what the
    // setup program shows as a download error).
    static constexpr int kErrorDownload = 2200;
    static constexpr int kErrorBadData = 2201;
    static constexpr int kErrorDiskFull = 2202;
    static constexpr int kErrorInstall = 2203;

    explicit ProductInstall(ProductJob job);
    // Cancels a running update and waits for the thread.
    ~ProductInstall();
    ProductInstall(const ProductInstall&) = delete;
    ProductInstall& operator=(const ProductInstall&) = delete;

    ProductInstallStatus Status() const;
    const ProductJob& Job() const { return job_; }
    // The tables' base URL that a patch URL names (see ProductJob::patchUrl).
    static std::string VersionServiceBase(const std::string& patchUrl);

private:
    void Run();
    int Install(std::string* errorText);
    void Finish(int error, const std::string& text);
    static void OnProgress(void* user, quonInstance*, const quonProgressRow* rows, uint32_t count);

    ProductJob job_;
    mutable std::mutex mutex_;
    ProductInstallStatus status_;
    std::map<int32_t, std::pair<uint64_t, uint64_t>> written_;  // by priority: written, to write
    std::atomic<bool> cancel_{false};
    std::thread thread_;
};

}  // namespace standin
