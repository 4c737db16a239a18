#pragma once

// make-build: turns a folder of plain files into what a CDN serves for one
// build: the files' encoded objects packed into archives, one CDN index per
// archive, the archive group's key, the CDN configuration, and a summary.
// The same input folder always gives the same bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "quon/src/key.h"
#include "tools/platform-server/version_service.h"

namespace make_build {

// A tag of the manifests: every file whose path matches the pattern (fnmatch)
// carries it. Rules of one name make one tag (a file matching any of them).
struct TagRule {
    std::string name;
    uint16_t type = 1;
    std::string pattern = "*";
};

// Tag rules from JSON text: an array of {"name", "type" (default 1), and
// "pattern" or "patterns"}. False with `error` set on bad text or a pattern
// that is absolute or climbs out with "..".
bool ParseTagRules(const std::string& json, std::vector<TagRule>* rules, std::string* error);

struct Options {
    std::string input;                       // the folder of files
    std::string output;                      // the CDN tree's root
    std::string cdnPath = "tpr/tarnwick";    // the product's folder under the root
    std::string eSpec = "z";                 // how each file is encoded
    uint64_t archiveSizeCap = 256ull << 20;  // bytes of objects per archive
    std::vector<TagRule> tags;
    // A JSON file of further tag rules (ParseTagRules); when empty, the file
    // "<input>.tags.json" beside the input folder is read if it exists.
    std::string tagsFile;
    uint32_t threads = 0;  // encoders at once; 0 = DefaultThreads()
    // The version service's rows of the build, written to
    // "<output>/version-service/<product>/versions" and ".../cdns": the
    // versions row of `region` and the cdns row of that name, whose hosts and
    // servers the platform server fills in from its listeners.
    std::string product = "tarnwick";
    std::string region = "us";
    uint32_t buildId = 1;
    // The cdns row's hosts ("host:port"; its servers are "http://" + each);
    // empty: left for the platform server to fill in.
    std::vector<std::string> cdnHosts;
    // Also the tables at "<output>/<product>/versions" and ".../cdns", where a
    // plain file server over the output (nginx) serves them as the version
    // service does; with cdnHosts the whole product is then served as files.
    bool servedTables = false;
    // Patches from an earlier build: the folder of its files and the summary
    // that make-build wrote for it ("summary.json" of its output; read before
    // this build writes its own). Every file whose path both builds hold with
    // other content gets a ZBSDIFF1 patch from the earlier file; the patches
    // go into patch archives, and the patch manifest, the patch configuration
    // and the build configuration name them.
    std::string patchBaseInput;
    std::string patchBaseSummary;
    // Also a patch index: it carries the bsdiff patches, a block-diff patch
    // for each changed file that both builds store as block tables, and a
    // re-encode entry for content the earlier build holds under another
    // encoding. With an index the client reads it instead of the manifest.
    bool patchIndex = false;
    // A product configuration (a file read as it stands): written under the
    // cdns row's ConfigPath at its MD5, which the versions row's
    // ProductConfig column names. Empty: none, and the column stays empty.
    std::string productConfigFile;
};

// One thread per processor this process may run on.
uint32_t DefaultThreads();

// One table of the build (encoding table or manifest): its keys and sizes.
struct TableKeys {
    quonKey cKey{};
    uint64_t cSize = 0;
    quonKey eKey{};
    uint64_t eSize = 0;
};

// One input file and where its object went.
struct File {
    std::string path;  // relative, '/' separated
    quonKey cKey{};
    uint64_t cSize = 0;
    quonKey eKey{};
    uint32_t eSize = 0;
    std::string eSpec;     // the chosen e-spec, or "n" for content that does not shrink
    uint32_t archive = 0;  // position in the archive list
    uint32_t offset = 0;   // in the archive
};

// One patch of the build.
struct Patch {
    enum : uint8_t { kBsDiff = 0, kBlockDiff = 1, kReEncode = 2 };
    uint8_t type = kBsDiff;
    std::string path;  // the target's
    quonKey targetEKey{};
    quonKey baseEKey{};
    quonKey patchKey{};  // all zero: no patch file (re-encode, or a block diff from the base alone)
    uint32_t patchSize = 0;
    uint32_t archive = 0;  // position in the patch archive list
    uint32_t offset = 0;
};

struct Build {
    std::vector<File> files;  // in path order; empty files have no object
    std::vector<quonKey> archives;
    std::vector<uint64_t> archiveIndexSizes;
    quonKey archiveGroupKey{};
    uint64_t archiveGroupIndexSize = 0;
    quonKey cdnConfigKey{};
    std::string cdnConfig;
    TableKeys encoding, install, download;
    quonKey buildConfigKey{};
    std::string buildConfig;
    std::string versionsTable, cdnsTable;  // PSV text
    // Patches from the earlier build, when one was given.
    std::vector<Patch> patches;
    std::vector<quonKey> patchArchives;
    std::vector<uint64_t> patchArchiveIndexSizes;
    quonKey patchArchiveGroupKey{};
    uint64_t patchArchiveGroupIndexSize = 0;
    quonKey patchManifestKey{};  // the MD5 of its header; stored plain in the data archives
    uint32_t patchManifestSize = 0;
    quonKey patchConfigKey{};
    std::string patchConfig;
    TableKeys patchIndex;        // all zero without an index
    quonKey productConfigKey{};  // all zero without a product configuration
};

// Writes the build under options.output; false with `error` set on refusal.
bool MakeBuild(const Options& options, Build* build, std::string* error);

// "<root>/<cdnPath>/<directory>/xx/yy/<key><suffix>".
std::string CdnFilePath(const Options& options, const char* directory, const quonKey& key,
                        const char* suffix = "");

std::string KeyHex(const quonKey& key);

// The version service's versions row of `build` for `region`, with the
// build's id `buildId` (its product configuration column filled when it has one).
platform_server::VersionsRow VersionsRowOf(const Build& build, const std::string& region,
                                           uint32_t buildId);
// The cdns row `name` of a product under `cdnPath`, without hosts.
platform_server::CdnsRow CdnsRowOf(const std::string& name, const std::string& cdnPath);

}  // namespace make_build
