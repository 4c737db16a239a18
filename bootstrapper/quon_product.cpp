/*
 * Brings a product's files up to date in two calls. Sync downloads the versions table, picks a row
 * and takes the remote build from it. Download then fetches the cdns table and, where needed, the
 * product configuration, creates an instance and runs the build update to its end. The chosen rows
 * point into tables held by shared pointers, so row and table must be replaced together. Steps
 * return 0 or the number of an ErrorCode, which Sync and Download hand to the error callback.
 * Cancelling sets a flag that is looked at between steps and while waiting.
 */
#include "bootstrapper/quon_product.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <locale>
#include <new>
#include <regex>

#include "agent/transport.h"
#include "bootstrapper/service_endpoints.h"
#include "core/log/log.h"
#include "core/system/zc_system_info.h"
#include "core/zc/zc_directory.h"
#include "core/zc/zc_hex.h"
#include "core/zc/zc_log.h"
#include "core/zc/zc_md5.h"
#include "core/zc/zc_path.h"
#include "core/zc/zc_remove_directory.h"
#include "platform/file_ops.h"
#include "quon/src/embedding.h"
#include "quon/src/instance.h"
#include "quon/src/instance_params.h"
#include "quon/src/memory.h"
#include "quon/src/psv/psv_manifest.h"
#include "quon/src/result.h"
#include "quon/src/update/async_build_update_state.h"
#include "quon/src/update/file_progress_table.h"
#include "telemetry/endpoints.h"
#include "vesk/src/dynamic/drive_type.h"
#include "wyx/src/wyx.h"

namespace Bootstrapper {
namespace {

tarn::log::Source g_source("QuonProduct");

#define PRODUCT_LOG(level) TARN_LOG(g_source, tarn::log::level)

// The version this program declares it runs on: the frozen branches name
// operating-system versions of the platform it was made for.
constexpr uint32_t kSystemMajor = 10;
constexpr uint32_t kSystemMinor = 0;

// The one update method Download accepts from a product configuration; any other ends it with
// ERROR_BAD_DATA.
constexpr char kUpdateMethod[] = "containerless_pwdq";
// How often a running update is looked at.
constexpr uint32_t kPollMs = 100;
// Tables and product configurations are small; a larger answer is refused.
constexpr uint32_t kMaxBodyBytes = 1u << 20;

// Uses the classic locale explicitly, so region names and keys come out the same whatever global
// locale the program has set.
std::string Lower(std::string text) {
    const std::locale& classic = std::locale::classic();
    for (char& c : text) c = std::tolower(c, classic);
    return text;
}

std::string KeyText(const quonKey& key) {
    // The key's 16 bytes give 32 hexadecimal digits, plus one place for the terminator.
    char text[33];
    zcKeyToHexString(text, key.bytes);
    return Lower(text);
}

bool IsFolder(const std::string& path) {
    return platform::GetPathKind(path, true) == platform::PathKind::kFolder;
}

// A path of the cdns table goes into URLs: relative segments only, and
// nothing that could climb out, add a user, a query or a fragment.
bool IsSafeCdnPath(const char* path) {
    if (path == nullptr || *path == '\0' || *path == '/') return false;
    const std::string text(path);
    for (const char c : text)
        if (c == '@' || c == '?' || c == '#' || c == '\\' || c == '%' ||
            std::isspace(static_cast<unsigned char>(c)) ||
            std::iscntrl(static_cast<unsigned char>(c)))
            return false;
    // Walks the segments between slashes. "tpr/agent" yields "tpr" and "agent" and is accepted,
    // while "tpr//agent" and "tpr/" fail on an empty segment and "tpr/../x" on the second one. For
    // the last segment the count passed to substr is far too large, and substr cuts it at the end
    // of the text.
    size_t start = 0;
    for (;;) {
        const size_t slash = text.find('/', start);
        const std::string segment = text.substr(start, slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

bool IsSafeCdnHost(const char* host) {
    return host != nullptr && qpa::analytics::IsPlainHost(host);
}

// A decimal number of the frozen-branch pattern; one too large for 32 bits
// counts as 0.
uint32_t BranchNumber(const std::string& digits) {
    // Checking after each digit keeps the value within 32 bits before the next multiplication, so
    // the 64-bit sum cannot overflow however long the text is. 4294967295 is still accepted;
    // 4294967296 gives 0. The caller's pattern ensures that only digits arrive.
    uint64_t value = 0;
    for (const char c : digits) {
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > UINT32_MAX) return 0;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

// ---- tables and instances ----

namespace {

// Builds a reader in memory of the library's persistent allocator, which is why the shared pointer
// needs a deleter that runs the destructor and frees the block itself. When parsing fails, leaving
// the function releases the reader and the caller gets an empty pointer.
template <class Reader>
std::shared_ptr<const quonPsvManifest<typename Reader::Entry>> MakeTable(const char* text,
                                                                         size_t length) {
    zcMemoryAllocator* allocator = quonGetPersistentAllocator();
    void* block = allocator->Allocate(sizeof(Reader), alignof(Reader));
    if (block == nullptr) return {};
    std::shared_ptr<Reader> reader(new (block) Reader(allocator), [allocator](Reader* r) {
        r->~Reader();
        allocator->Free(r);
    });
    if (!reader->Parse(text, length)) return {};
    // The result points at the manifest but shares ownership of the reader. Whoever holds the
    // table thereby keeps the reader alive, and with it the manifest inside.
    return std::shared_ptr<const quonPsvManifest<typename Reader::Entry>>(reader,
                                                                          &reader->Manifest());
}

}  // namespace

std::shared_ptr<const QuonProduct::VersionsTable> QuonVersionsMakeShared(const char* text,
                                                                         size_t length) {
    return MakeTable<quonPsvVersionsReader>(text, length);
}

std::shared_ptr<const QuonProduct::CdnsTable> QuonCdnsMakeShared(const char* text, size_t length) {
    return MakeTable<quonPsvCdnsReader>(text, length);
}

// Creates an instance and reports how that went through `result`. The returned pointer is set only
// when the creating operation succeeded. An instance whose operation failed is destroyed here, so
// the caller has nothing to clean up.
std::shared_ptr<quonInstance> QuonInstanceMakeShared(quonResult* result,
                                                     const quonInstanceParams& params) {
    quonInstance* instance = nullptr;
    const uint64_t op = quonCreateInstance(&instance, &params);
    // Without an instance this logs on the library's channel and answers 3.
    *result = quonGetAsyncOpResult(instance, nullptr, op);
    if (instance == nullptr) return {};
    if (*result != QUON_RESULT_SUCCESS) {
        quonDestroyInstance(instance);
        return {};
    }
    return std::shared_ptr<quonInstance>(instance, &quonDestroyInstance);
}

// Picks the row for an operating-system version: an exact match at once, otherwise the lowest
// version above the one asked for, otherwise null. Asked for 10.0 with rows windows-6.1,
// windows-11.0 and windows-10.5, it passes over 6.1, takes 11.0 and then replaces it with 10.5. Of
// two rows with the same version the first one stays.
const quonPsvVersionsEntry* FindFrozenBranchRow(const quonPsvVersionsEntry* rows, uint32_t rowCount,
                                                uint32_t architectureFamily, uint32_t major,
                                                uint32_t minor) {
    // The architecture part is optional: on x86 both windows-10.0 and windows-x86-10.0 match, but
    // windows-arm-10.0 does not. The part is a capture group of its own, so the version numbers
    // are groups 2 and 3.
    const char* arch = "(unknown-)?";
    switch (architectureFamily) {
        case zcArchitectureFamily_X86:
            arch = "(x86-)?";
            break;
        case zcArchitectureFamily_ARM:
            arch = "(arm-)?";
            break;
        case zcArchitectureFamily_WebAssembly:
            arch = "(wasm-)?";
            break;
        default:
            break;
    }
    const std::regex pattern(std::string("^windows-") + arch + "(\\d+)\\.(\\d+)$",
                             std::regex::ECMAScript);
    const quonPsvVersionsEntry* best = nullptr;
    uint32_t bestMajor = 0, bestMinor = 0;
    for (uint32_t i = 0; i < rowCount; ++i) {
        std::cmatch match;
        if (rows[i].region == nullptr || !std::regex_match(rows[i].region, match, pattern))
            continue;
        const uint32_t rowMajor = BranchNumber(match[2].str());
        const uint32_t rowMinor = BranchNumber(match[3].str());
        if (rowMajor == major && rowMinor == minor) return &rows[i];
        const bool newer = rowMajor > major || (rowMajor == major && rowMinor > minor);
        if (!newer) continue;
        if (best == nullptr || rowMajor < bestMajor ||
            (rowMajor == bestMajor && rowMinor < bestMinor)) {
            best = &rows[i];
            bestMajor = rowMajor;
            bestMinor = rowMinor;
        }
    }
    return best;
}

// Covers only failures; RunBuildUpdate deals with success and cancellation before it asks here.
QuonProduct::ErrorCode BuildUpdateErrorCode(quonResult result) {
    switch (result) {
        case QUON_RESULT_NOT_AVAILABLE:
            return QuonProduct::ERROR_DOWNLOAD;
        case QUON_RESULT_DISK_FULL:
            return QuonProduct::ERROR_DISK_FULL;
        case QUON_RESULT_MISSING_ENCRYPTION_KEY:
            return QuonProduct::ERROR_MISSING_KEY;
        default:
            return QuonProduct::ERROR_GENERIC;
    }
}

// ---- the product ----

QuonProduct::QuonProduct(const Params& params, std::unique_ptr<ProductConfigParser> parser,
                         ErrorCallback onError)
    : params_(params), onError_(std::move(onError)), parser_(std::move(parser)) {
    // The names are lowered before anything uses them, because the address below, the table
    // searches and the comparison with "us" in FetchCdns all work with the lower-case form.
    params_.product = Lower(params_.product);
    params_.urlRegion = Lower(params_.urlRegion);
    params_.rowRegion = Lower(params_.rowRegion);
    params_.fallbackRegion = Lower(params_.fallbackRegion);
    // The address is fixed at construction, so a region that changes in the Locator later does not
    // reach this product.
    versionUrl_ = MakeVersionServiceBase(params_.urlRegion) + "/" + params_.product;
}

QuonProduct::~QuonProduct() = default;

void QuonProduct::Fail(ErrorCode code, const std::string& stage) {
    if (onError_) onError_(code, stage);
}

bool QuonProduct::Sync(const std::function<void(float)>& progress) {
    progress(0.0f);
    // A remote build of 0 means that no versions row has been chosen yet. After a successful fetch
    // a further Sync makes no request and keeps the row.
    if (remoteBuild_ == 0) {
        PRODUCT_LOG(kLevelInfo) << "Fetching remote version info for " << params_.product;
        const int code = FetchVersions();
        if (code != 0) {
            PRODUCT_LOG(kLevelError) << "Failed to download versions file";
            Fail(static_cast<ErrorCode>(code), "fetch_version");
            return false;
        }
        // A cancelled Sync still answers true, but with the build back at 0, so a Download called
        // after it stops at its first check.
        if (Cancelled()) remoteBuild_ = 0;
    }
    progress(1.0f);
    return true;
}

// Answers 4 when the request fails or the status is not 200, and 3 for an empty body. `body` is
// changed only on success.
int QuonProduct::HttpGet(const std::string& url, std::string& body) {
    Transport::Request request;
    request.method = "GET";
    request.path = url.c_str();
    request.mode = Transport::MODE_CURL;
    request.verifyTls = true;
    request.maxReplyBytes = kMaxBodyBytes;
    Transport::Response response;
    const int sent = Transport::Send(request, response);
    if (sent != 1 || response.status != 200) return 4;
    if (response.body.Size() == 0) {
        PRODUCT_LOG(kLevelError) << "Sync retrieved an empty file";
        return 3;
    }
    body.assign(reinterpret_cast<const char*>(response.body.Data()), response.body.Size());
    return 0;
}

int QuonProduct::FetchVersions() {
    // The row points into the table, so it is cleared before the table is let go. With the build
    // at 0 as well, an early return leaves the product in its unsynced state.
    versionsRow_ = nullptr;
    versions_.reset();
    remoteBuild_ = 0;
    std::string body;
    const int code = HttpGet(versionUrl_ + "/versions", body);
    if (code != 0) return code;
    if (Cancelled()) return 0;
    auto table = QuonVersionsMakeShared(body.data(), body.size());
    if (!table) return 2;

    // A frozen branch for this system takes precedence over the region's own row. The row region
    // and then the fallback region are searched only when there is none.
    const quonPsvVersionsEntry* row =
        FindFrozenBranchRow(table->rows, table->rowCount, zcGetSystemInfo().architectureFamily,
                            kSystemMajor, kSystemMinor);
    if (row != nullptr) {
        PRODUCT_LOG(kLevelInfo) << "Using OS-specific frozen branch from versions file, "
                                << row->region;
    } else {
        row = table->FindByRegion(params_.rowRegion.c_str());
        if (row == nullptr) {
            PRODUCT_LOG(kLevelError) << "Region not found in versions file, " << params_.rowRegion;
            if (!params_.fallbackRegion.empty()) {
                row = table->FindByRegion(params_.fallbackRegion.c_str());
                if (row == nullptr) {
                    PRODUCT_LOG(kLevelError)
                        << "Fallback region not found in versions file, " << params_.fallbackRegion;
                }
            }
        }
    }
    if (row == nullptr) return 2;
    // The build is compared as a signed number: one above that range would
    // never count as newer.
    if (row->buildId > static_cast<uint32_t>(INT32_MAX)) {
        PRODUCT_LOG(kLevelError) << "Build id out of range in versions file, " << row->buildId;
        return 2;
    }
    // Members are set only after all checks have passed. Moving the shared pointer does not move
    // the table, so `row` stays valid.
    versions_ = std::move(table);
    versionsRow_ = row;
    remoteBuild_ = static_cast<int32_t>(row->buildId);
    return 0;
}

int QuonProduct::FetchCdns() {
    cdnsRow_ = nullptr;
    cdns_.reset();
    cdnHosts_.clear();
    std::string body;
    const int code = HttpGet(versionUrl_ + "/cdns", body);
    // A cancellation after a good answer returns 0 without a row, so the caller has to check for
    // cancelling before it uses cdnsRow_.
    if (Cancelled() || code != 0) return code;
    auto table = QuonCdnsMakeShared(body.data(), body.size());
    if (!table) return 2;
    // Searched by the URL region and not by the row region, which for the setup product is a
    // product code and names no cdns row.
    const quonPsvCdnsEntry* row = table->FindByName(params_.urlRegion.c_str());
    if (row == nullptr) {
        PRODUCT_LOG(kLevelError) << "Region not found in cdns file, " << params_.urlRegion;
        if (params_.urlRegion == "us") return 2;
        row = table->FindByName("us");
        if (row == nullptr) {
            PRODUCT_LOG(kLevelError) << "Fallback region not found in cdns file, us";
            return 2;
        }
    }
    // One unfit path refuses the whole row, while an unfit host further down is merely left out of
    // cdnHosts_, which may therefore end up empty.
    if (!IsSafeCdnPath(row->path) || !IsSafeCdnPath(row->configPath)) {
        PRODUCT_LOG(kLevelError) << "Refusing cdns row with an unsafe path, " << row->name;
        return 2;
    }
    for (uint32_t i = 0; i < row->hostCount; ++i) {
        if (IsSafeCdnHost(row->hosts[i]))
            cdnHosts_.push_back(row->hosts[i]);
        else
            PRODUCT_LOG(kLevelWarning) << "Skipping unsafe host in cdns file, " << row->hosts[i];
    }
    cdns_ = std::move(table);
    cdnsRow_ = row;
    return 0;
}

// Asks the hosts in turn until one delivers the configuration named by the versions row. A failed
// request or a body with another MD5 moves on to the next host. Once the body matches, missing
// tags or a missing method end the search, since any other host could only deliver the same
// content. With no usable answer, or with an empty host list, the result is 4.
int QuonProduct::FetchProductConfig(std::vector<std::string>& tags, std::string& method) {
    if (cdnsRow_ == nullptr || versionsRow_ == nullptr) return 1;
    const quonKey& key = versionsRow_->productConfig;
    const std::string hex = KeyText(key);
    // The key is also the file's address: one that starts with ab12 gives the path ab/12/ab12 and
    // so on.
    const std::string path = hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex;
    for (const std::string& host : cdnHosts_) {
        std::string body;
        if (HttpGet("http://" + host + "/" + cdnsRow_->configPath + "/" + path, body) != 0)
            continue;
        quonKey md5{};
        zcMD5(md5.bytes, body.data(), static_cast<uint32_t>(body.size()));
        // The body came over plain HTTP, and this comparison ties it to the versions row; nothing
        // is parsed before it holds.
        if (!(md5 == key)) continue;
        parser_->Parse(body);
        tags = parser_->GetTags();
        if (tags.empty()) {
            PRODUCT_LOG(kLevelError) << "Missing tags in product config";
            return 2;
        }
        method = parser_->GetUpdateMethod();
        if (method.empty()) {
            PRODUCT_LOG(kLevelError) << "Missing update method in product config";
            return 2;
        }
        return 0;
    }
    return 4;
}

// Refuses network drives before creating anything. A drive whose type cannot be determined is only
// logged and then treated like a local one.
int QuonProduct::CheckInstallLocation(const std::string& path) {
    const uint32_t kind = vskGetDriveType(path.c_str());
    if (kind == 1) {
        PRODUCT_LOG(kLevelError) << "Installation to network folders is not supported: " << path;
        return 7;
    }
    if (kind == 0)
        zcLogChannelPrintf("vesk", 3, nullptr, 0, "Unable to determine drive type for '%s'.",
                           path.c_str());
    // Has to be asked before the folder is created, as afterwards it exists in any case.
    // RemoveAfterCancel relies on the answer when it decides how much to delete.
    createdFolder_ = !IsFolder(path);
    if (zcCreateDirectoryRecursive(path.c_str()) != 0) {
        PRODUCT_LOG(kLevelError) << "Failed to create download directory: " << path;
        return 6;
    }
    return 0;
}

std::string QuonProduct::InstanceFolder() const {
    // The path is cut to one character less than the library's path buffer, and the buffer below
    // has twice that size, which leaves room for the added "/data". "/x/Setup", "/x/Setup/" and
    // "/x/Setup\" all lead to "/x/Setup/data".
    std::string folder = params_.storagePath.substr(0, kZcPathBufferSize - 1);
    if (!folder.empty() && folder.back() == '\\')
        folder.back() = '/';
    else if (folder.empty() || folder.back() != '/')
        folder += '/';
    folder += "data";
    char normalised[kZcPathBufferSize * 2];
    zcPathNormalize(normalised, folder.c_str());
    return normalised;
}

int QuonProduct::CreateInstance() {
    // A previous instance is given up first, so that two never work on the same data folder.
    instance_.reset();
    // The instance's files go through an asynchronous I/O context of the
    // product's, made once and kept until the product goes.
    if (!io_) {
        wyxInstanceParams io;
        // A shared pointer with its own deleter calls it even for a null pointer, hence the check
        // inside.
        io_ = std::shared_ptr<wyxInstance>(wyxCreate(&io, nullptr), [](wyxInstance* context) {
            if (context) wyxDestroy(context);
        });
    }
    const std::string folder = InstanceFolder();
    quonInstanceParams params;
    // The parameters hold only a pointer to the text, so `folder` must live until the instance has
    // been created.
    params.storageDirectory = folder.c_str();
    // Both rows must be set here. Download sees to that by requiring a synced build and by leaving
    // after a failed or cancelled FetchCdns.
    quonSetInstanceSource(&params, *versionsRow_, *cdnsRow_);
    params.taskThreadCount = 2;
    params.ioContext = io_.get();
    quonResult result = QUON_RESULT_SUCCESS;
    instance_ = QuonInstanceMakeShared(&result, params);
    if (instance_) return 0;
    PRODUCT_LOG(kLevelError) << "Failed to create QUON instance. Error: "
                             << quonResultTextOr(result);
    return result == QUON_RESULT_INVALID_PARAMETER ? 1 : 4;
}

// Called by the library with the product as user data. It stores the downloaded share as a
// fraction, so 50 of 200 bytes gives 0.25. A record with nothing to download is skipped, which
// also avoids a division by zero.
void QuonProduct::OnBuildUpdateProgress(void* userData, quonInstance*,
                                        const quonProgressRow* record, uint32_t) {
    if (record == nullptr || record->priority == -1 || record->toDownload == 0) return;
    auto* product = static_cast<QuonProduct*>(userData);
    product->progress_.store(static_cast<float>(static_cast<double>(record->downloaded) /
                                                static_cast<double>(record->toDownload)));
}

void QuonProduct::RemoveAfterCancel() {
    // The product's folder may hold more than this download wrote (the open
    // log, the installed setup program, other Agent builds): it goes whole
    // only when this download created it.
    const std::string target = createdFolder_ ? params_.storagePath : InstanceFolder();
    // The recursive removal empties the folder; the folder itself goes after.
    int32_t error = zcRemoveDirectoryRecursive(target.c_str());
    if (error == 0) error = zcRemoveDirectory(target.c_str());
    if (error != 0) {
        PRODUCT_LOG(kLevelWarning) << "Failed to remove " << target << " after cancel: " << error;
    }
}

// Starts the update and blocks until it has succeeded, failed or been cancelled. The parameters
// point into params_ and `tags`, which both outlive the wait.
int QuonProduct::RunBuildUpdate(const std::string& tags) {
    PRODUCT_LOG(kLevelInfo) << "Beginning Download: "
                            << " productCode=" << params_.product << " locale=" << params_.locale
                            << " downloadRegion=" << params_.urlRegion
                            << " installLocation=" << params_.storagePath
                            << " buildConfig=" << KeyText(versionsRow_->buildConfig)
                            << " cdnConfig=" << KeyText(versionsRow_->cdnConfig);
    quonBuildUpdateParams params;
    params.name = params_.product.c_str();
    params.installDirectory = params_.storagePath.c_str();
    params.installSourceDirectory = params_.storagePath.c_str();
    params.targetTagQuery = tags.c_str();
    params.progressCallback = &OnBuildUpdateProgress;
    params.progressUserData = this;

    quonInstance* instance = instance_.get();
    uint64_t op = 0;
    if (instance != nullptr && instance->initialized)
        op = quonStartBuildUpdate(instance, &params);
    else
        zcLogChannelPrintf("quon", 4, nullptr, 0,
                           "Unable to create async build update request. Invalid quon instance.");
    // Without an operation there is nothing to wait for.
    if (op == 0) {
        PRODUCT_LOG(kLevelError) << "QUON update failed. Error: "
                                 << quonResultTextOr(QUON_RESULT_UNKNOWN_FAILURE);
        return 1;
    }
    // The callback is the bridge to CancelAll: when it answers true, the wait asks the library to
    // cancel.
    const quonResult result = quonWaitForAsyncOp(instance, op, kPollMs, [this] {
        if (!Cancelled()) return false;
        PRODUCT_LOG(kLevelInfo) << "Canceling update";
        return true;
    });
    if (result == QUON_RESULT_CANCELLED) {
        // The instance works in the folder that is about to be deleted, so it is released first.
        instance_.reset();
        RemoveAfterCancel();
        // Cancelling counts as no error here. Download checks the flag next and answers false
        // without calling the error callback.
        return 0;
    }
    if (result != QUON_RESULT_SUCCESS) {
        PRODUCT_LOG(kLevelError) << "QUON update failed. Error: " << quonResultTextOr(result);
        return BuildUpdateErrorCode(result);
    }
    return 0;
}

bool QuonProduct::Download(const std::function<void(float)>& progress) {
    // Refuses to run without a versions row, since the steps below read their keys from it.
    if (remoteBuild_ == 0) {
        PRODUCT_LOG(kLevelError) << "Attempt to download without syncing with remote service first";
        Fail(ERROR_GENERIC, "");
        return false;
    }
    progress(0.0f);
    if (params_.needsProductConfig && !parser_) {
        PRODUCT_LOG(kLevelFatal) << "No product config parser found!";
        // A product that needs a configuration but got no parser is a programming error, so the
        // process stops here instead of reporting a failure.
        __builtin_trap();
    }
    // The folder is checked and created before any request, so an unusable location is reported
    // without network traffic.
    int code = CheckInstallLocation(params_.storagePath);
    if (code != 0) {
        Fail(static_cast<ErrorCode>(code), params_.storagePath);
        return false;
    }
    code = FetchCdns();
    if (code != 0) {
        PRODUCT_LOG(kLevelError) << "Failed to download cdns file";
        Fail(static_cast<ErrorCode>(code), "cdns_file");
        return false;
    }
    // FetchCdns also returns 0 when it was cancelled, and cdnsRow_ is null then, so the check must
    // come before the row is used.
    if (Cancelled()) return false;
    std::string tags;
    if (params_.needsProductConfig) {
        std::vector<std::string> configTags;
        std::string method;
        code = FetchProductConfig(configTags, method);
        if (code != 0) {
            PRODUCT_LOG(kLevelError) << "Failed to obtain product config blob file";
            Fail(static_cast<ErrorCode>(code), "config_file");
            return false;
        }
        if (method != kUpdateMethod) {
            PRODUCT_LOG(kLevelError) << "Unsupported update method, " << method;
            Fail(ERROR_BAD_DATA, "update_method");
            return false;
        }
        if (Cancelled()) return false;
        // Joins the tags with single spaces. The tags Windows and x86 with the locale deDE become
        // "Windows x86 deDE" after the locale is added below.
        for (const std::string& tag : configTags) tags += (tags.empty() ? "" : " ") + tag;
    } else {
        PRODUCT_LOG(kLevelDebug) << "No remote product config needed for " << params_.product;
        tags = "Windows";
    }
    if (!params_.locale.empty()) tags += " " + params_.locale;
    code = CreateInstance();
    if (code != 0) {
        Fail(static_cast<ErrorCode>(code), "quon_create");
        return false;
    }
    // Clears the fraction an earlier run may have left behind.
    progress_.store(0.0f);
    code = RunBuildUpdate(tags);
    if (code != 0) {
        Fail(static_cast<ErrorCode>(code), "quon_update");
        return false;
    }
    // Catches both an update that was cancelled and a flag set just after the update had finished;
    // in the second case the files stay.
    if (Cancelled()) return false;
    progress(1.0f);
    return true;
}

// Only sets the flag and does not wait. A request in progress runs to its end first, whereas a
// running build update learns of it through the callback of its wait.
void QuonProduct::CancelAll() {
    PRODUCT_LOG(kLevelDebug) << "CancelAll received";
    cancel_.exchange(true);
}

}  // namespace Bootstrapper
