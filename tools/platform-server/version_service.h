#pragma once

// The version service of the platform server: per product, the "versions"
// table (one row per region: build and CDN configuration keys, build id ...)
// at "/<product>/versions" and the "cdns" table (one row per CDN: path, hosts,
// servers, configuration path) at "/<product>/cdns", both as PSV text. A cdns
// row whose Hosts or Servers field is empty gets the CDN listeners that are
// open when the table is asked for, so tables written before the server
// started name the ports it actually chose. Faults of its own replace a
// table's answer.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/platform-server/platform_server.h"

namespace platform_server {

struct VersionsRow {
    std::string region;
    std::string buildConfig;  // 32 hexadecimal digits
    std::string cdnConfig;
    std::string keyRing;  // may be empty
    uint32_t buildId = 0;
    std::string versionsName;
    std::string productConfig;  // may be empty
};

struct CdnsRow {
    std::string name;
    std::string path;
    std::vector<std::string> hosts;    // empty: the CDN listeners, "127.0.0.1:<port>"
    std::vector<std::string> servers;  // empty: the CDN listeners' base URLs
    std::string configPath;
};

// The PSV text of each table, with its typed header.
std::string VersionsTable(const std::vector<VersionsRow>& rows);
std::string CdnsTable(const std::vector<CdnsRow>& rows);

enum class VersionFaultKind {
    None,
    EmptyOk,     // 200 without a body
    Status,      // the status, with a short body
    Malformed,   // 200 with text whose header does not parse
    MissingRow,  // the table without the rows of `row` (Region or Name)
};

struct VersionFault {
    VersionFaultKind kind = VersionFaultKind::None;
    int status = 503;
    std::string row;
};

class VersionService {
public:
    // `cdnListeners`: the listeners that stand for CDN nodes; empty means
    // every plain-HTTP listener of the server.
    explicit VersionService(Server& server, std::vector<uint32_t> cdnListeners = {});

    // Sets (or replaces) a product's tables as text.
    void SetProduct(const std::string& product, std::string versions, std::string cdns);
    // Every folder under `directory` that holds a "versions" and a "cdns"
    // file is a product of that name (what make-build writes under
    // "version-service"); answers how many were loaded.
    size_t LoadProducts(const std::string& directory);

    // `table` is "versions" or "cdns"; VersionFaultKind::None clears it.
    void SetFault(const std::string& product, const std::string& table, VersionFault fault);

    // Requests answered, per table path ("/<product>/versions").
    size_t RequestCount(const std::string& path) const;

    struct State;

private:
    Server& server_;
    std::shared_ptr<State> state_;
};

}  // namespace platform_server
