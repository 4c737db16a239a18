#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/errors.h"
#include "platform/known_folders.h"
#include "platform/thread_id.h"

namespace platform {
namespace {

constexpr char kHeader[] = "KORVALEN REGISTRY 1";

struct Value {
    std::string name;
    uint32_t type = kRegNone;
    std::string bytes;
};

struct Key {
    std::string name;                     // as first written
    std::map<std::string, Value> values;  // by folded name
};

// Folded key path -> key. The root key has the empty path.
using Hive = std::map<std::string, Key>;

std::string Fold(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// "a\\b\" and "/a/b" both become "a\b": separators unified, empty keys dropped.
bool NormalizeKeyPath(const std::string& path, std::string* out) {
    out->clear();
    std::string part;
    auto flush = [&] {
        if (part.empty()) return;
        if (!out->empty()) out->push_back('\\');
        *out += part;
        part.clear();
    };
    for (char c : path) {
        if (c == '\0') return false;
        if (c == '\\' || c == '/') {
            flush();
        } else {
            part.push_back(c);
        }
    }
    flush();
    return true;
}

std::string ParentOf(const std::string& key) {
    const size_t slash = key.rfind('\\');
    return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

bool NeedsEscape(unsigned char c) {
    return c <= 0x20 || c >= 0x7f || c == '%' || c == '[' || c == ']' || c == '=';
}

std::string Escape(const std::string& s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (NeedsEscape(c)) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool Unescape(const std::string& s, std::string* out) {
    out->clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out->push_back(s[i]);
            continue;
        }
        if (i + 2 >= s.size()) return false;
        const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

bool UnhexBytes(const std::string& s, std::string* out) {
    if (s.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        const int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

std::string HexBytes(const std::string& s) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() * 2);
    for (unsigned char c : s) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

// Reads the whole file; a missing file is an empty text.
bool ReadWholeFile(const std::string& path, std::string* out) {
    out->clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// Lines that cannot be read are skipped, so one damaged line costs only itself.
Hive Parse(const std::string& text) {
    Hive hive;
    Key* current = nullptr;
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (first) {
            first = false;
            if (line == kHeader) continue;
        }
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            std::string name, norm;
            current = nullptr;
            if (!Unescape(line.substr(1, line.size() - 2), &name)) continue;
            if (!NormalizeKeyPath(name, &norm)) continue;
            Key& key = hive[Fold(norm)];
            if (key.name.empty()) key.name = norm;
            current = &key;
            continue;
        }
        if (!current) continue;
        const size_t eq = line.find('=');
        const size_t colon = eq == std::string::npos ? eq : line.find(':', eq);
        if (colon == std::string::npos) continue;
        Value v;
        if (!Unescape(line.substr(0, eq), &v.name)) continue;
        char* num_end = nullptr;
        const std::string type_text = line.substr(eq + 1, colon - eq - 1);
        const unsigned long type = std::strtoul(type_text.c_str(), &num_end, 10);
        if (type_text.empty() || *num_end != '\0' || type > 0xffffffffUL) continue;
        v.type = static_cast<uint32_t>(type);
        if (!UnhexBytes(line.substr(colon + 1), &v.bytes)) continue;
        current->values[Fold(v.name)] = std::move(v);
    }
    return hive;
}

std::string Serialize(const Hive& hive) {
    std::string out = std::string(kHeader) + "\n";
    for (const auto& [folded, key] : hive) {
        out += "[" + Escape(key.name) + "]\n";
        for (const auto& [vfold, v] : key.values)
            out += Escape(v.name) + "=" + std::to_string(v.type) + ":" + HexBytes(v.bytes) + "\n";
    }
    return out;
}

uint32_t LoadHive(RegistryHive which, Hive* hive) {
    std::string text;
    if (!ReadWholeFile(RegistryHivePath(which), &text)) return Win32ErrorFromErrno(errno);
    *hive = Parse(text);
    return kErrorSuccess;
}

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Runs `change` on the hive under the hive's exclusive lock and, when it answers
// 0 and changed something, replaces the hive's file atomically.
template <typename Change>
uint32_t ModifyHive(RegistryHive which, Change change) {
    const std::string path = RegistryHivePath(which);
    const std::string folder = path.substr(0, path.rfind('/'));
    if (uint32_t err = EnsureFolder(folder, which == RegistryHive::CurrentUser)) return err;

    const std::string lock_path = path + ".lock";
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return Win32ErrorFromErrnoForPath(errno, lock_path.c_str());
    while (::flock(lock_fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const uint32_t err = Win32ErrorFromErrno(errno);
            ::close(lock_fd);
            return err;
        }
    }

    Hive hive;
    bool changed = false;
    uint32_t result = LoadHive(which, &hive);
    if (result == kErrorSuccess) result = change(hive, &changed);
    if (result == kErrorSuccess && changed) {
        const std::string tmp =
            path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(CurrentThreadId());
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            result = Win32ErrorFromErrnoForPath(errno, tmp.c_str());
        } else {
            const bool ok = WriteAll(fd, Serialize(hive)) && ::fsync(fd) == 0;
            const int saved = errno;
            ::close(fd);
            if (!ok) {
                result = Win32ErrorFromErrno(saved);
                ::unlink(tmp.c_str());
            } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
                result = Win32ErrorFromErrno(errno);
                ::unlink(tmp.c_str());
            }
        }
    }
    ::flock(lock_fd, LOCK_UN);
    ::close(lock_fd);
    return result;
}

void AddKeyWithParents(Hive& hive, const std::string& norm, bool* changed) {
    for (std::string k = norm;; k = ParentOf(k)) {
        Key& key = hive[Fold(k)];
        if (key.name.empty() && !k.empty()) {
            key.name = k;
            *changed = true;
        }
        if (k.empty()) {
            // The root key exists implicitly; it is written once anything exists.
            break;
        }
    }
}

}  // namespace

std::string RegistryHivePath(RegistryHive hive) {
    const char* file =
        hive == RegistryHive::CurrentUser ? "HKEY_CURRENT_USER.reg" : "HKEY_LOCAL_MACHINE.reg";
    return KnownFolderPath(KnownFolder::Registry) + "/" + file;
}

uint32_t RegistryOpenKey(RegistryHive hive, const std::string& key_path) {
    std::string norm;
    if (!NormalizeKeyPath(key_path, &norm)) return kErrorInvalidParameter;
    if (norm.empty()) return kErrorSuccess;
    Hive h;
    if (uint32_t err = LoadHive(hive, &h)) return err;
    return h.count(Fold(norm)) ? kErrorSuccess : kErrorFileNotFound;
}

uint32_t RegistrySetValue(RegistryHive hive, const std::string& key_path,
                          const std::string& value_name, uint32_t type, const void* data,
                          uint32_t size) {
    std::string norm;
    if (!NormalizeKeyPath(key_path, &norm) || (size && !data)) return kErrorInvalidParameter;
    Value v;
    v.name = value_name;
    v.type = type;
    if (size) v.bytes.assign(static_cast<const char*>(data), size);
    return ModifyHive(hive, [&](Hive& h, bool* changed) {
        AddKeyWithParents(h, norm, changed);
        h[Fold(norm)].values[Fold(value_name)] = v;
        *changed = true;
        return kErrorSuccess;
    });
}

uint32_t RegistryQueryValue(RegistryHive hive, const std::string& key_path,
                            const std::string& value_name, uint32_t* type, void* data,
                            uint32_t* size) {
    std::string norm;
    if (!NormalizeKeyPath(key_path, &norm) || (data && !size)) return kErrorInvalidParameter;
    Hive h;
    if (uint32_t err = LoadHive(hive, &h)) return err;
    const auto key = h.find(Fold(norm));
    if (key == h.end()) return kErrorFileNotFound;
    const auto value = key->second.values.find(Fold(value_name));
    if (value == key->second.values.end()) return kErrorFileNotFound;
    const Value& v = value->second;
    if (type) *type = v.type;
    const uint32_t have = size ? *size : 0;
    if (size) *size = static_cast<uint32_t>(v.bytes.size());
    if (!data) return kErrorSuccess;
    if (have < v.bytes.size()) return kErrorMoreData;
    if (!v.bytes.empty()) std::memcpy(data, v.bytes.data(), v.bytes.size());
    return kErrorSuccess;
}

uint32_t RegistryDeleteValue(RegistryHive hive, const std::string& key_path,
                             const std::string& value_name) {
    std::string norm;
    if (!NormalizeKeyPath(key_path, &norm)) return kErrorInvalidParameter;
    return ModifyHive(hive, [&](Hive& h, bool* changed) -> uint32_t {
        const auto key = h.find(Fold(norm));
        if (key == h.end() || !key->second.values.erase(Fold(value_name)))
            return kErrorFileNotFound;
        *changed = true;
        return kErrorSuccess;
    });
}

uint32_t RegistryDeleteKey(RegistryHive hive, const std::string& key_path) {
    std::string norm;
    if (!NormalizeKeyPath(key_path, &norm)) return kErrorInvalidParameter;
    if (norm.empty()) return kErrorAccessDenied;  // the hive's root cannot go
    const std::string folded = Fold(norm);
    return ModifyHive(hive, [&](Hive& h, bool* changed) -> uint32_t {
        if (!h.count(folded)) return kErrorFileNotFound;
        for (auto it = h.begin(); it != h.end();) {
            const std::string& k = it->first;
            if (k == folded || k.rfind(folded + "\\", 0) == 0) {
                it = h.erase(it);
            } else {
                ++it;
            }
        }
        *changed = true;
        return kErrorSuccess;
    });
}

uint32_t RegistryListValues(RegistryHive hive, const std::string& key_path,
                            std::vector<std::string>* names) {
    std::string norm;
    if (!NormalizeKeyPath(key_path, &norm) || !names) return kErrorInvalidParameter;
    names->clear();
    Hive h;
    if (uint32_t err = LoadHive(hive, &h)) return err;
    const auto key = h.find(Fold(norm));
    if (key == h.end()) return norm.empty() ? kErrorSuccess : kErrorFileNotFound;
    for (const auto& [folded, v] : key->second.values) names->push_back(v.name);
    return kErrorSuccess;
}

}  // namespace platform
