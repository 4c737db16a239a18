#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Where everything is: the program's own path, the platform folder with its
// Agent and Setup folders, Agent.exe, the installed setup program, the version
// service's address for the region, the locale and region the program works
// in, the product uid and the folders whose permissions the environment check
// examines. The Bootstrap makes one before anything else; every other part
// asks it. It has no lock: the worker thread makes nearly all requests and the
// window thread changes the locale only while it owns the language screen.
namespace Bootstrapper {

class Locator {
public:
    // Reads the command line, the settings, the saved locale sources and the
    // machine's folders; installs crash reporting with the Agent folder.
    Locator();

    // The Setup folder joined with the lower-case ProductCode + "_" + the
    // command-line version (qpa_2 with the shipped settings).
    std::string GetSetupPatchFolder();
    // The setup patch folder joined with BaseSetupName + ".exe".
    std::string GetInstalledSetupPath();
    // The build (fourth number of the file version) of the installed setup
    // program; 0 when it cannot be read. Read once.
    int32_t GetInstalledSetupBuild();
    // The version-service base + "/" + path.
    std::string GetVersionServiceUrl(const std::string& path);
    // ProductUid, with "_" + the current locale when HasLocaleSpecificUid, in
    // lower case; kept until the locale changes.
    std::string GetProductUid();
    // The region; when there is none yet, the geo lookup's (stored).
    std::string GetRegion();
    // -1 without an Agent.exe; else the highest build of the versioned Agent
    // folders that the mask admits (see FindNewestVersionedSibling), 0 when
    // there are none.
    int GetInstalledAgentBuild(int mask);
    // The (folder, depth) pairs of the environment check's permission walk;
    // depth -1 is no limit.
    std::vector<std::pair<std::string, int>> GetPermissionFolders();

    // The locale change of the Bootstrap: stores the locale and drops what was
    // derived from the old one (the product uid and the version-service base,
    // also a base that came from the `patchurl` option).
    void SetCurrentLocale(const std::string& locale);

    const std::string& GetModulePath() const { return modulePath_; }
    const std::string& GetModuleFolder() const { return moduleFolder_; }
    const std::string& GetModuleFileName() const { return moduleFileName_; }
    const std::string& GetPlatformFolder() const { return platformFolder_; }
    const std::string& GetAgentFolder() const { return agentFolder_; }
    const std::string& GetSetupFolder() const { return setupFolder_; }
    const std::string& GetAgentExecutable() const { return agentExecutable_; }
    const std::string& GetCurrentLocale() const { return currentLocale_; }
    const std::string& GetSavedLocale() const { return savedLocale_; }
    const std::string& GetStartRegion() const { return startRegion_; }
    const std::string& GetTomePath() const { return tomePath_; }
    const std::string& GetMediaFolder() const { return mediaFolder_; }
    const std::string& GetProcessPath() const { return processPath_; }
    const std::string& GetProcessFileName() const { return processFileName_; }
    const std::string& GetProcessFolder() const { return processFolder_; }
    bool IsProcessPathGiven() const { return processPathGiven_; }
    bool IsCustomPlatformFolder() const { return customPlatformFolder_; }
    const std::string& GetEmbeddedData() const { return embeddedData_; }
    void SetEmbeddedData(const std::string& data) { embeddedData_ = data; }

    // A region as a host label takes letters and digits only, at most 8.
    static bool IsValidRegion(const std::string& region);

private:
    std::string ChooseStartLocale() const;
    bool FindGameRoomFolder(std::string& folder) const;
    // The process folder, or the module folder when no process path was given.
    std::string StartFolder() const;

    std::string modulePath_;
    std::string moduleFolder_;
    std::string moduleFileName_;
    std::string platformFolder_;
    std::string agentFolder_;
    std::string setupFolder_;
    std::string setupPatchFolder_;
    std::string installedSetupPath_;
    int32_t installedSetupBuild_ = -1;
    std::string currentLocale_;
    std::string savedLocale_;
    std::string region_;
    std::string startRegion_;
    std::string productUid_;
    std::string tomePath_;
    std::string mediaFolder_;
    std::string processPath_;
    std::string processFileName_;
    std::string processFolder_;
    std::string versionServiceBase_;
    std::string agentExecutable_;
    bool processPathGiven_ = false;
    bool customPlatformFolder_ = true;
    std::string embeddedData_;
};

}  // namespace Bootstrapper
