#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct quonInstance;
struct wyxInstance;
struct quonInstanceParams;
struct quonPsvVersionsEntry;
struct quonPsvCdnsEntry;
struct quonProgressRow;
template <class Entry>
struct quonPsvManifest;
typedef uint8_t quonResult;

// One product of the platform kept up to date on disk through the
// content-transfer library: the version service names the current build for
// the product and region, a CDN row is picked, the product configuration is
// fetched and checked when the product needs one, and a build update runs into
// an instance on the product's folder. The Bootstrap holds two: "bts" (the
// setup program itself) and "agent".
namespace Bootstrapper {

class Locator;

// Reads the product configuration document that the "agent" product fetches.
class ProductConfigParser {
public:
    virtual ~ProductConfigParser() = default;
    virtual void Parse(const std::string& text) = 0;
    virtual std::vector<std::string> GetTags() = 0;
    virtual std::string GetUpdateMethod() = 0;
};

// The JSON document: "platform"."win"."config"."tags" (array of strings) and
// "all"."config"."update_method" (string).
class JsonProductConfigParser : public ProductConfigParser {
public:
    // An empty text changes nothing; text that does not parse keeps the value
    // held before.
    void Parse(const std::string& text) override;
    // The string elements in order; objects and arrays among them are
    // skipped; null, a boolean or a number throws the JSON type error 302.
    // Empty when a member on the way is missing or not an object, or "tags"
    // is not an array.
    std::vector<std::string> GetTags() override;
    // The string; null, a boolean or a number throws the JSON type error 302;
    // empty when a member on the way is missing.
    std::string GetUpdateMethod() override;

private:
    nlohmann::json value_;
};

class QuonProduct {
public:
    struct Params {
        std::string product;
        std::string urlRegion;
        std::string rowRegion;
        std::string fallbackRegion;
        int32_t currentBuild = 0;
        std::string storagePath;
        std::string locale;
        bool needsProductConfig = false;
    };

    enum ErrorCode : int32_t {
        ERROR_GENERIC = 1,
        ERROR_BAD_DATA = 2,
        ERROR_EMPTY_FILE = 3,
        ERROR_DOWNLOAD = 4,
        ERROR_MISSING_KEY = 5,
        ERROR_CREATE_DIRECTORY = 6,
        ERROR_NETWORK_DRIVE = 7,
        ERROR_DISK_FULL = 8,
    };

    using ErrorCallback = std::function<void(ErrorCode, const std::string&)>;
    using VersionsTable = quonPsvManifest<quonPsvVersionsEntry>;
    using CdnsTable = quonPsvManifest<quonPsvCdnsEntry>;

    QuonProduct(const Params& params, std::unique_ptr<ProductConfigParser> parser,
                ErrorCallback onError);
    ~QuonProduct();

    QuonProduct(const QuonProduct&) = delete;
    QuonProduct& operator=(const QuonProduct&) = delete;

    // Fetches the versions table and selects the row (once: a synced product
    // is not fetched again). progress(0) first, progress(1) on success.
    bool Sync(const std::function<void(float)>& progress);
    // The whole update into the storage path; true when it finished and was
    // not cancelled. progress(0) first, progress(1) on success.
    bool Download(const std::function<void(float)>& progress);
    // Asks a running Sync or Download to stop; from any thread.
    void CancelAll();

    const Params& GetParams() const { return params_; }
    int32_t GetCurrentBuild() const { return params_.currentBuild; }
    // The BuildId of the selected versions row; 0 while not synced.
    int32_t GetRemoteBuild() const { return remoteBuild_; }
    const std::string& GetVersionUrl() const { return versionUrl_; }

private:
    void Fail(ErrorCode code, const std::string& stage);
    int HttpGet(const std::string& url, std::string& body);
    int FetchVersions();
    int FetchCdns();
    int FetchProductConfig(std::vector<std::string>& tags, std::string& method);
    int CheckInstallLocation(const std::string& path);
    int CreateInstance();
    // The instance's folder: "data" in the storage path, normalised.
    std::string InstanceFolder() const;
    void RemoveAfterCancel();
    int RunBuildUpdate(const std::string& tags);
    bool Cancelled() const { return cancel_.load(); }
    static void OnBuildUpdateProgress(void* userData, quonInstance* instance,
                                      const quonProgressRow* record, uint32_t count);

    Params params_;
    std::string versionUrl_;
    ErrorCallback onError_;
    std::atomic<bool> cancel_{false};
    int32_t remoteBuild_ = 0;
    std::shared_ptr<const VersionsTable> versions_;
    const quonPsvVersionsEntry* versionsRow_ = nullptr;
    std::shared_ptr<const CdnsTable> cdns_;
    const quonPsvCdnsEntry* cdnsRow_ = nullptr;
    std::vector<std::string> cdnHosts_;  // the row's hosts that are plain host[:port]
    bool createdFolder_ = false;         // the last location check created the storage folder
    std::shared_ptr<wyxInstance> io_;    // outlives the instance, which uses it
    std::shared_ptr<quonInstance> instance_;
    std::atomic<float> progress_{0.0f};
    std::unique_ptr<ProductConfigParser> parser_;
};

// Parse a PSV table text into the library's typed table; empty when the text
// does not parse. The table lives as long as the pointer.
std::shared_ptr<const QuonProduct::VersionsTable> QuonVersionsMakeShared(const char* text,
                                                                         size_t length);
std::shared_ptr<const QuonProduct::CdnsTable> QuonCdnsMakeShared(const char* text, size_t length);

// Creates an instance and waits for its initialisation; empty (everything
// created destroyed again) when either fails, with the library's result in
// *result.
std::shared_ptr<quonInstance> QuonInstanceMakeShared(quonResult* result,
                                                     const quonInstanceParams& params);

// The product error code of a build update that failed with `result`.
QuonProduct::ErrorCode BuildUpdateErrorCode(quonResult result);

// The versions row of a build frozen for an operating-system version: rows
// whose Region is "windows-" [arch "-"] major "." minor; the row equal to the
// system's version, else the one with the smallest greater version (the first
// of equal ones); null when none is newer than or equal to the system.
const quonPsvVersionsEntry* FindFrozenBranchRow(const quonPsvVersionsEntry* rows, uint32_t rowCount,
                                                uint32_t architectureFamily, uint32_t major,
                                                uint32_t minor);

// The parameters of the two products the Bootstrap constructs.
QuonProduct::Params MakeSetupProductParams(Locator& locator);
QuonProduct::Params MakeAgentProductParams(Locator& locator);

// Throws the BootstrapperException a product error code is shown as.
[[noreturn]] void RaiseQuonProductError(QuonProduct::ErrorCode code, const std::string& stage);

}  // namespace Bootstrapper
