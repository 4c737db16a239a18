#include "tools/platform-server/version_service.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

namespace platform_server {

namespace {

std::string Join(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

std::vector<std::string> Split(const std::string& line, char separator) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t at = line.find(separator, start);
        out.push_back(line.substr(start, at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A line that is neither blank, nor metadata, nor a comment.
bool IsTableLine(const std::string& line) {
    const std::string t = Trim(line);
    return !t.empty() && t[0] != '#';
}

// Applies `edit` (column names, fields) to every row of a PSV text; rows for
// which it answers false are left out. Header, comments and metadata stay.
template <class Edit>
std::string EditRows(const std::string& text, Edit edit) {
    std::vector<std::string> names;
    bool header = false;
    std::string out;
    for (const std::string& line : Split(text, '\n')) {
        if (!IsTableLine(line)) {
            if (!line.empty()) out += line + "\n";
            continue;
        }
        std::vector<std::string> fields = Split(line, '|');
        if (!header) {
            header = true;
            for (const std::string& f : fields)
                names.push_back(Lower(Trim(f.substr(0, f.find('!')))));
            out += line + "\n";
            continue;
        }
        if (edit(names, &fields)) out += Join(fields, "|") + "\n";
    }
    return out;
}

int Column(const std::vector<std::string>& names, const char* name) {
    const auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

}  // namespace

std::string VersionsTable(const std::vector<VersionsRow>& rows) {
    std::string text =
        "Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16|KeyRing!HEX:16|BuildId!DEC:4|"
        "VersionsName!String:0|ProductConfig!HEX:16\n## seqn = 1\n";
    for (const VersionsRow& r : rows)
        text += r.region + "|" + r.buildConfig + "|" + r.cdnConfig + "|" + r.keyRing + "|" +
                std::to_string(r.buildId) + "|" + r.versionsName + "|" + r.productConfig + "\n";
    return text;
}

std::string CdnsTable(const std::vector<CdnsRow>& rows) {
    std::string text =
        "Name!STRING:0|Path!STRING:0|Hosts!STRING:0|Servers!STRING:0|ConfigPath!STRING:0\n"
        "## seqn = 1\n";
    for (const CdnsRow& r : rows)
        text += r.name + "|" + r.path + "|" + Join(r.hosts, " ") + "|" + Join(r.servers, " ") +
                "|" + r.configPath + "\n";
    return text;
}

struct VersionService::State {
    struct Table {
        std::string text;
        VersionFault fault;
    };
    mutable std::mutex lock;
    std::map<std::string, Table> tables;  // by path
    std::map<std::string, size_t> requests;
    std::vector<uint32_t> cdnListeners;
    std::set<std::string> routed;  // products whose routes are added
};

VersionService::VersionService(Server& server, std::vector<uint32_t> cdnListeners)
    : server_(server), state_(std::make_shared<State>()) {
    state_->cdnListeners = std::move(cdnListeners);
}

void VersionService::SetProduct(const std::string& product, std::string versions,
                                std::string cdns) {
    const std::string base = "/" + product + "/";
    bool added = false;
    {
        std::lock_guard<std::mutex> hold(state_->lock);
        // A fault may have been set before the product's tables.
        added = state_->routed.insert(product).second;
        state_->tables[base + "versions"].text = std::move(versions);
        state_->tables[base + "cdns"].text = std::move(cdns);
    }
    if (!added) return;
    for (const char* table : {"versions", "cdns"}) {
        const std::string path = base + table;
        const bool isCdns = table[0] == 'c';
        Server* server = &server_;
        server_.AddRoute("GET", path, [state = state_, path, isCdns, server](const Request&) {
            std::string text;
            VersionFault fault;
            std::vector<uint32_t> listeners;
            {
                std::lock_guard<std::mutex> hold(state->lock);
                ++state->requests[path];
                text = state->tables[path].text;
                fault = state->tables[path].fault;
                listeners = state->cdnListeners;
            }
            Response response;
            response.headers.emplace_back("Content-Type", "text/plain");
            switch (fault.kind) {
                case VersionFaultKind::EmptyOk:
                    return response;
                case VersionFaultKind::Status:
                    response.status = fault.status;
                    response.body = std::to_string(fault.status) + "\n";
                    return response;
                case VersionFaultKind::Malformed:
                    response.body = "Region|BuildConfig\nus|0123\n";
                    return response;
                case VersionFaultKind::MissingRow:
                    text = EditRows(text, [&](const std::vector<std::string>& names,
                                              std::vector<std::string>* fields) {
                        const int key = Column(names, isCdns ? "name" : "region");
                        return key < 0 || static_cast<size_t>(key) >= fields->size() ||
                               Trim((*fields)[key]) != fault.row;
                    });
                    break;
                case VersionFaultKind::None:
                    break;
            }
            if (isCdns) {
                if (listeners.empty()) {
                    for (uint32_t l = 0; l < server->ListenerCount(); ++l)
                        if (!server->IsTls(l)) listeners.push_back(l);
                }
                std::vector<std::string> hosts, servers;
                for (uint32_t l : listeners) {
                    hosts.push_back("127.0.0.1:" + std::to_string(server->Port(l)));
                    servers.push_back(server->BaseUrl(l));
                }
                text = EditRows(text, [&](const std::vector<std::string>& names,
                                          std::vector<std::string>* fields) {
                    for (auto [name, values] :
                         {std::pair{"hosts", &hosts}, {"servers", &servers}}) {
                        const int c = Column(names, name);
                        if (c >= 0 && static_cast<size_t>(c) < fields->size() &&
                            Trim((*fields)[c]).empty())
                            (*fields)[c] = Join(*values, " ");
                    }
                    return true;
                });
            }
            response.body = std::move(text);
            return response;
        });
    }
}

size_t VersionService::LoadProducts(const std::string& directory) {
    namespace fs = std::filesystem;
    size_t loaded = 0;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, ec)) {
        if (!entry.is_directory()) continue;
        std::string tables[2];
        bool complete = true;
        for (int i = 0; i < 2; ++i) {
            std::ifstream in(entry.path() / (i ? "cdns" : "versions"), std::ios::binary);
            if (!in) complete = false;
            tables[i].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (!complete) continue;
        SetProduct(entry.path().filename().string(), std::move(tables[0]), std::move(tables[1]));
        ++loaded;
    }
    return loaded;
}

void VersionService::SetFault(const std::string& product, const std::string& table,
                              VersionFault fault) {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->tables["/" + product + "/" + table].fault = std::move(fault);
}

size_t VersionService::RequestCount(const std::string& path) const {
    std::lock_guard<std::mutex> hold(state_->lock);
    const auto it = state_->requests.find(path);
    return it == state_->requests.end() ? 0 : it->second;
}

}  // namespace platform_server
