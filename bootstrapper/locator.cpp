#include "bootstrapper/locator.h"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <vector>

#include "bootstrapper/boot_utilities.h"
#include "bootstrapper/crash_setup.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/service_endpoints.h"
#include "bootstrapper/settings.h"
#include "build_number.h"
#include "core/file/file_system.h"
#include "core/lock/critical_section.h"
#include "core/log/log.h"
#include "core/registry/registry.h"
#include "core/text/strings.h"
#include "core/text/utf.h"
#include "legacy/archive/global_context.h"
#include "platform/file_ops.h"
#include "platform/known_folders.h"
#include "telemetry/geo_ip.h"
#include "ui/string_table.h"

namespace Bootstrapper {
namespace {

constexpr char kAppsTarnwick[] = "/Apps/Tarnwick";
constexpr size_t kMaxGameRoomPath = 519;
constexpr size_t kSavedLocaleSize = 4;
constexpr Korvalen::Registry::DWORD kLocaleValueBuffer = 512;
// The region the geo lookup's failure gives, and that stands for an unusable one.
constexpr char kFallbackRegion[] = "US";

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// Folders are joined with AppendPath's rules; a result longer than its limit
// is kept whole rather than cut, so that it never names another folder. The
// programs that create, remove or start these paths check their length.
std::string Join(const std::string& folder, const std::string& leaf) {
    return JoinPathWhole(folder, leaf);
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool IsFile(const std::string& path) {
    return Korvalen::File::GetPathKind(path.c_str()) == Korvalen::File::kPathFile;
}
bool IsFolder(const std::string& path) {
    return Korvalen::File::GetPathKind(path.c_str()) == Korvalen::File::kPathDirectory;
}

// The whole file through the layered file API, when it holds exactly `size` bytes.
bool ReadFileOfSize(const std::string& path, size_t size, std::string& out) {
    if (!IsFile(path)) return false;
    Korvalen::File::FileRecord* file = nullptr;
    if (!Korvalen::File::Open(path.c_str(),
                              Korvalen::File::kOpenRead | Korvalen::File::kOpenShareRead |
                                  Korvalen::File::kOpenExisting,
                              &file))
        return false;
    std::string bytes(size, '\0');
    const bool ok = Korvalen::File::GetInfo(file)->size == size &&
                    Korvalen::File::ReadAtExact(file, bytes.data(), 0, static_cast<uint32_t>(size));
    Korvalen::File::Close(file);
    if (ok) out = bytes;
    return ok;
}

// The "Locale" value of the user's launcher key, when it is a text of exactly
// four characters.
std::string ReadRegistryLocale() {
    std::vector<char16_t> buffer(kLocaleValueBuffer / 2 + 1, 0);
    Korvalen::Registry::DWORD type = 0, size = 0;
    if (!Korvalen::Registry::GetUserValue("Launcher", "Locale", &type, buffer.data(),
                                          kLocaleValueBuffer, &size) ||
        type != Korvalen::Registry::REG_SZ)
        return std::string();
    buffer[std::min<size_t>(size / 2, buffer.size() - 1)] = 0;
    size_t units = 0;
    while (buffer[units]) ++units;
    if (units != kSavedLocaleSize) return std::string();
    char text[32] = {};
    Korvalen::String::WideToUtf8(text, sizeof text, buffer.data(), -1);
    return text;
}

}  // namespace

bool Locator::IsValidRegion(const std::string& region) {
    if (region.empty() || region.size() > 8) return false;
    for (const char c : region)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

Locator::Locator() {
    const InstallerCommandLine::Options& options = GetInstallerCommandLine().options;
    const Settings& settings = Settings::Get();

    modulePath_ = platform::ExecutablePath();
    const char* last = Korvalen::String::FindLastSeparator(modulePath_.c_str(), modulePath_.size());
    const size_t split = last ? static_cast<size_t>(last - modulePath_.c_str()) : 0;
    moduleFolder_ = modulePath_.substr(0, split);
    while (!moduleFolder_.empty() && (moduleFolder_.back() == ' ' || moduleFolder_.back() == '\t' ||
                                      moduleFolder_.back() == '\\'))
        moduleFolder_.pop_back();
    moduleFileName_ = last ? modulePath_.substr(split + 1) : modulePath_;

    tomePath_ = options.tomepath;
    mediaFolder_ = options.mediadir;
    versionServiceBase_ = options.patchurl;
    processPath_ = options.processpath;
    if (!processPath_.empty()) {
        const char* separator =
            Korvalen::String::FindLastSeparator(processPath_.c_str(), processPath_.size());
        const size_t cut =
            separator ? static_cast<size_t>(separator - processPath_.c_str()) + 1 : 0;
        processFolder_ = processPath_.substr(0, cut);
        processFileName_ = processPath_.substr(cut);
        processPathGiven_ = true;
    }

    platformFolder_ = options.tarndir;
    if (platformFolder_.empty() && !FindGameRoomFolder(platformFolder_)) {
        customPlatformFolder_ = false;
        platformFolder_ =
            Join(platform::KnownFolderPath(platform::KnownFolder::ProgramData), "Tarnwick");
    }
    agentFolder_ = options.agentdir.empty() ? Join(platformFolder_, "Agent") : options.agentdir;
    setupFolder_ = options.setupdir.empty() ? Join(platformFolder_, "Setup") : options.setupdir;

    SetupCrashReporting(agentFolder_, KORVALEN_BUILD_NUMBER);
    agentExecutable_ = Join(agentFolder_, "Agent.exe");

    if (Korvalen::Tessolm::GlobalContext* context = Korvalen::Tessolm::GetGlobalContext()) {
        Korvalen::Lock::ScopedLock hold(context->contextLock);
        context->repairDisabled = 1;
    }

    const std::string locale = ChooseStartLocale();
    if (!locale.empty()) savedLocale_ = StringTable::GetCanonicalLocale(locale);

    std::string region;
    if (!options.region.empty()) {
        region = IsValidRegion(options.region) ? options.region : kFallbackRegion;
    } else if (!settings.DefaultRegion.empty()) {
        region = settings.DefaultRegion;
    } else if (!options.locale.empty() && processPathGiven_ && options.cmdver < 1) {
        if (const StringTable::Language* language = StringTable::FindLanguage(options.locale))
            region = language->default_region;
    }
    startRegion_ = region;
    region_ = region;
}

std::string Locator::StartFolder() const {
    return processPathGiven_ ? processFolder_ : moduleFolder_;
}

std::string Locator::ChooseStartLocale() const {
    const InstallerCommandLine::Options& options = GetInstallerCommandLine().options;
    if (!options.locale.empty()) return options.locale;
    std::string saved;
    if (ReadFileOfSize(Join(StartFolder(), "Launcher.db"), kSavedLocaleSize, saved)) return saved;
    const std::string& fallback = Settings::Get().DefaultLocale;
    if (!fallback.empty()) return fallback;
    const std::string registry = ReadRegistryLocale();
    if (!registry.empty()) return registry;
    if (options.usesystemlang) return StringTable::GetSystemLocale();
    return std::string();
}

bool Locator::FindGameRoomFolder(std::string& folder) const {
    std::string path = StartFolder();
    for (char& c : path)
        if (c == '\\') c = '/';
    if (path.size() > kMaxGameRoomPath) path.resize(kMaxGameRoomPath);
    if (const char* found = Korvalen::String::FindAppsTarnwickSegment(path.c_str())) {
        path.resize(static_cast<size_t>(found - path.c_str()) + std::strlen(kAppsTarnwick));
        if (IsFile(path + ".agent.db")) {
            folder = path;
            return true;
        }
    }
    const std::string candidate = Join(path, "Apps/Tarnwick");
    if (IsFolder(candidate)) {
        folder = candidate;
        return true;
    }
    return false;
}

std::string Locator::GetSetupPatchFolder() {
    if (setupPatchFolder_.empty()) {
        const std::string leaf = Lower(Settings::Get().ProductCode + "_" +
                                       std::to_string(InstallerCommandLine::kCommandLineVersion));
        setupPatchFolder_ = Join(setupFolder_, leaf);
    }
    return setupPatchFolder_;
}

std::string Locator::GetInstalledSetupPath() {
    if (installedSetupPath_.empty())
        installedSetupPath_ = Join(GetSetupPatchFolder(), Settings::Get().BaseSetupName + ".exe");
    return installedSetupPath_;
}

int32_t Locator::GetInstalledSetupBuild() {
    if (installedSetupBuild_ == -1) {
        int version[4];
        installedSetupBuild_ = GetFileVersion(GetInstalledSetupPath(), version) ? version[3] : 0;
    }
    return installedSetupBuild_;
}

std::string Locator::GetVersionServiceUrl(const std::string& path) {
    if (versionServiceBase_.empty()) versionServiceBase_ = MakeVersionServiceBase(GetRegion());
    return versionServiceBase_ + "/" + path;
}

std::string Locator::GetProductUid() {
    if (productUid_.empty()) {
        const Settings& settings = Settings::Get();
        std::string uid = settings.ProductUid;
        if (settings.HasLocaleSpecificUid) uid += "_" + currentLocale_;
        productUid_ = Lower(uid);
    }
    return productUid_;
}

std::string Locator::GetRegion() {
    if (region_.empty()) {
        // The geo service answers over plain HTTP; its region becomes a host
        // label of the version service's address.
        const std::string region = qpa::GetGeoIpInfo().region;
        region_ = IsValidRegion(region) ? region : kFallbackRegion;
    }
    return region_;
}

int Locator::GetInstalledAgentBuild(int mask) {
    if (!IsFile(agentExecutable_)) return -1;
    VersionedSiblingSearch search;
    search.kindMask = mask;
    FindNewestVersionedSibling(search, agentExecutable_.c_str());
    return search.bestNumber < 0 ? 0 : search.bestNumber;
}

void Locator::SetCurrentLocale(const std::string& locale) {
    currentLocale_ = locale;
    productUid_.clear();
    versionServiceBase_.clear();
}

std::vector<std::pair<std::string, int>> Locator::GetPermissionFolders() {
    namespace fs = std::filesystem;
    std::vector<std::pair<std::string, int>> folders;
    std::error_code error;
    // Lexically: resolving links here would let a link planted in place of the
    // platform folder lead the walk elsewhere.
    fs::path absolute = fs::absolute(platform::SystemPath(platformFolder_), error);
    if (error) {
        TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelError)
            << "Path error: " << error.message();
    } else {
        std::string folder = absolute.lexically_normal().string();
        while (folder.size() > 1 && IsSeparator(folder.back())) folder.pop_back();
        if (IsFolder(folder)) {
            const std::string setup = folder + "/Setup";
            if (IsFolder(setup)) folders.emplace_back(setup, -1);
            const std::string agent = folder + "/Agent";
            if (IsFolder(agent)) {
                folders.emplace_back(agent, 1);
                for (const std::string& name : ListFolderNames(agent)) {
                    // ^Agent\.(\d+)$
                    if (name.size() <= 6 || name.compare(0, 6, "Agent.") != 0 ||
                        name.find_first_not_of("0123456789", 6) != std::string::npos)
                        continue;
                    const std::string path = agent + "/" + name;
                    if (Korvalen::File::GetPathKind(path.c_str()) != Korvalen::File::kPathMissing)
                        folders.emplace_back(path, 1);
                }
            }
        }
    }
    const std::string maker =
        Join(platform::KnownFolderPath(platform::KnownFolder::ProgramData), "Korvalen");
    if (Korvalen::File::GetPathKind(maker.c_str()) != Korvalen::File::kPathMissing)
        folders.emplace_back(maker, 2);
    return folders;
}

}  // namespace Bootstrapper
