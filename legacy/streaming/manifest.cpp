/*
 * Turns manifest data into answers for the streaming layer: the id of a path, the url to fetch a
 * file from, and what a directory holds. A path goes through FileIdTable::GetId to an id and from
 * there to a FileEntry; BuildFileUrl then draws a server by its current weight and joins its
 * location with the entry's remote parts. IsAllowedLocation is applied when a server's location is
 * parsed and again to the finished url. The id table, the server draw and the file url folder have
 * a lock each, but walks over fileEntries take none, so that map must not change during them.
 */
#include "legacy/streaming/manifest.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/file/file_system.h"
#include "core/hash/hash.h"
#include "core/time/time.h"
#include "core/zc/zc_number.h"
#include "platform/file_ops.h"

namespace Korvalen::Streaming {

namespace {

// Times are in nanoseconds, so both constants need 64 bits: a day is 86,400 * 10^9.
constexpr int64_t kMinute = 60LL * 1000000000LL;
constexpr int64_t kDay = 24LL * 60LL * kMinute;
constexpr int32_t kPathSize = 260;

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// Equal texts, ignoring ASCII letter case and the kind of separator.
bool SamePathText(const char* a, const char* b, size_t length) {
    // Both texts must hold at least length characters, which callers check first. The casts keep
    // bytes above 127 from reaching tolower as negative values, which it does not accept.
    for (size_t i = 0; i < length; ++i) {
        if (IsSeparator(a[i]) && IsSeparator(b[i])) continue;
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The directory made absolute and ended by a separator of its own kind; empty
// when it cannot be made absolute.
std::string PrepareDirectory(const char* directory) {
    char absolute[kPathSize];
    if (!directory || !File::MakeAbsolutePath(directory, absolute, kPathSize)) return "";
    std::string out = absolute;
    const size_t first = out.find_first_of("/\\");
    // The first separator found decides the kind to append, so a path written with backslashes
    // also ends in one. ListFiles and ListDirectories need that ending to compare whole directory
    // names.
    const char separator = first == std::string::npos ? '/' : out[first];
    if (out.empty() || !IsSeparator(out.back())) out += separator;
    return out;
}

// Guards fileFolder, which may be set on one thread while another checks a url.
std::mutex fileFolderLock;
std::string fileFolder;

ManifestInfo* globalManifest = nullptr;

}  // namespace

// ---- Items ----------------------------------------------------------------

bool Manifests::ManifestItem::ParseKey(const char*, const char*) {
    // The base knows no keys; false tells the caller that the key was not taken.
    return false;
}
void Manifests::ManifestItem::Write(char*, size_t) {}

int64_t ParseTimeOfDay(const char* text) {
    int hours = 0, minutes = 0;
    // One converted number is enough: "7" gives 7:00 and "1:30" gives 90 minutes, while text
    // without a leading number gives 0.
    if (!text || std::sscanf(text, "%d:%d", &hours, &minutes) < 1) return 0;
    return hours * 60LL * kMinute + minutes * kMinute;
}

int64_t TimeOfDay() {
    const int64_t now = Time::Now();
    // The second modulo keeps the result in 0 to kDay - 1 for times before 2000 as well: -1
    // becomes kDay - 1, which is then cut to 23:59.
    const int64_t time = ((now % kDay) + kDay) % kDay;
    return time - time % kMinute;
}

// The default slot holds all day with weight 100, so a server without a schedule of its own still
// takes part in the draw.
Manifests::ServerItem::ServerItem() {
    timeSlots.push_back({ParseTimeOfDay("0:00"), 100});
}

// False means an unknown key, a null key or a refused location, and the item is then unchanged.
// Repeated timeslotid keys add up, while the other keys overwrite. A null value reads as empty
// text, which atoi turns into 0.
bool Manifests::ServerItem::ParseKey(const char* key, const char* value) {
    if (!key) return false;
    if (!value) value = "";
    if (zcStrEqualNoCase(key, "location")) {
        if (!IsAllowedLocation(value)) return false;
        location = value;
    } else if (zcStrEqualNoCase(key, "timeslotid")) {
        timeSlotIds.emplace_back(value);
    } else if (zcStrEqualNoCase(key, "maxretry")) {
        maxRetry = std::atoi(value);
    } else if (zcStrEqualNoCase(key, "candeactivate")) {
        canDeactivate = std::atoi(value);
    } else {
        return false;
    }
    return true;
}

void Manifests::ServerItem::Write(char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    buffer[0] = 0;
    char line[1024];
    const auto append = [&](const char* text) {
        const size_t used = std::strlen(buffer);
        // One byte stays reserved for the terminator: with size 10 the text ends after nine
        // characters, and later appends do nothing.
        if (used + 1 >= size) return;
        std::strncat(buffer, text, size - 1 - used);
    };
    std::snprintf(line, sizeof(line), "server=%s\r\n", name.c_str());
    append(line);
    std::snprintf(line, sizeof(line), "\tlocation=%s\r\n", location.c_str());
    append(line);
}

// Needs timeSlots in ascending order of start, because the loop stops at the first later slot.
// With 0:00 at 100 and 8:00 at 20, 7:59 gives 100 and 9:00 gives 20; before the first slot the
// weight is 0.
int32_t Manifests::ServerItem::CurrentWeight(int64_t now) const {
    int32_t weight = 0;
    for (const TimeSlot& slot : timeSlots) {
        if (slot.start > now || !active) break;
        weight = slot.weight;
    }
    return active ? weight : 0;
}

int32_t ManifestRandomNumberGenerator::Next(int32_t n) {
    // Results lie in 0 to n - 1; the test for n also keeps the modulo from dividing by zero.
    return n > 0 ? std::rand() % n : 0;
}

// ---- File ids -------------------------------------------------------------

int32_t FileIdTable::GetId(const char* path) {
    if (!path) return -1;
    // The hash ignores letter case but the text beside it does not, so two spellings of a path are
    // two raw keys that meet only in their normalised form.
    const Key key{Hash::FNV1a64UpperCase(path, std::strlen(path)), path};
    // Held to the end, because taking the size as the next id and inserting it must be one step.
    Lock::ScopedLock hold(lock);
    if (auto found = ids.find(key); found != ids.end()) return found->second;
    // Maps a spelling seen before to its normalised key, which saves making the path absolute
    // again.
    if (auto cached = lookupCache.find(key); cached != lookupCache.end()) {
        auto found = ids.find(cached->second);
        return found != ids.end() ? found->second : -1;
    }
    char absolute[kPathSize];
    if (!File::MakeAbsolutePath(path, absolute, kPathSize)) return -1;
    std::string text = absolute;
    // Makes a directory written with and without its trailing separator share one id.
    if (!text.empty() && IsSeparator(text.back())) text.pop_back();
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Key normalised{Hash::FNV1a64UpperCase(text.c_str(), text.size()), text};
    int32_t id;
    if (auto found = ids.find(normalised); found != ids.end()) {
        id = found->second;
    } else if (readOnly) {
        // Returns before the cache is filled, so a miss leaves no trace and the path can still get
        // an id if the table becomes writable.
        return -1;
    } else {
        // The size is the next free id only as long as entries are never erased from ids.
        id = static_cast<int32_t>(ids.size());
        ids.emplace(normalised, id);
    }
    lookupCache.emplace(key, normalised);
    return id;
}

// ---- The manifest ---------------------------------------------------------

ManifestInfo::ManifestInfo()
    : serverList(new URL::ServerList), random(std::make_unique<ManifestRandomNumberGenerator>()) {
    // This reference is given back by the destructor.
    serverList->AddRef();
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // The buffer is given the address of downloadText, which is declared before downloadCallback
    // and so is destroyed after it.
    downloadCallback =
        URL::MakeHttpCallback(std::make_shared<URL::StringBuffer>(&downloadText), 60000);
}

ManifestInfo::~ManifestInfo() {
    serverList->Release();
}

const FileEntry* ManifestInfo::FindEntryById(int32_t id) {
    // The pointer leads into the map and holds until that entry is erased. An entry that is not
    // marked present is reported as null, like a missing one.
    auto found = fileEntries.find(id);
    return found != fileEntries.end() && found->second.present ? &found->second : nullptr;
}

const FileEntry* ManifestInfo::FindEntry(const char* path) {
    // Merely asking for a new path gives it an id, unless the table is read-only.
    return FindEntryById(fileIds.GetId(path));
}

std::string ManifestInfo::ChooseServer(const std::vector<std::string>& candidates) {
    const int64_t now = TimeOfDay();
    Lock::ScopedLock hold(drawLock);
    std::vector<const ServerItem*> items;
    if (candidates.empty()) {
        for (const auto& [name, item] : servers) items.push_back(&item);
    } else {
        for (const std::string& name : candidates)
            if (auto found = servers.find(name); found != servers.end())
                items.push_back(&found->second);
    }
    // The draw holds at most five servers; further eligible ones are ignored.
    constexpr size_t kDrawSize = 5;
    // Each server is kept with the running total of the weights so far. Weights 100, 50 and 30
    // give 100, 150 and 180; a draw of 120 from 0 to 179 takes the second, the first whose total
    // exceeds it.
    std::vector<std::pair<std::string, int32_t>> drawn;
    int32_t total = 0;
    for (const ServerItem* item : items) {
        const int32_t weight = item->CurrentWeight(now);
        // Servers without a weight now are skipped before they can use up one of the five places.
        if (weight <= 0) continue;
        total += weight;
        drawn.emplace_back(item->name, total);
        if (drawn.size() == kDrawSize) break;
    }
    if (total == 0) return "";
    const int32_t r = random->Next(total);
    for (const auto& [name, runningTotal] : drawn) {
        if (r < runningTotal) {
            // Relies on an item's name being equal to its key in servers; otherwise the index
            // would insert a new item with an empty location.
            ServerItem& chosen = servers[name];
            chosen.timesChosen += 1;
            return chosen.location;
        }
    }
    // Reached only if an overriding generator returns a value outside the asked range.
    return "";
}

std::string ManifestInfo::BuildFileUrl(int32_t id) {
    const FileEntry* entry = FindEntryById(id);
    if (!entry) return "";
    // Each call draws anew and counts a choice, so two calls for one id may name different
    // servers.
    const std::string location = ChooseServer(entry->candidateServers);
    if (location.empty()) return "";
    // No separator is put between the parts; they must bring their own.
    std::string url = location + entry->remoteDirectory + entry->remoteName;
    // The parts come from the network: the whole url must stay allowed.
    return IsAllowedLocation(url) ? url : "";
}

std::vector<std::string> ManifestInfo::ListFiles(const char* directory) {
    std::vector<std::string> names;
    const std::string prepared = PrepareDirectory(directory);
    if (prepared.empty()) return names;
    for (const auto& [id, entry] : fileEntries) {
        if (!entry.present || entry.size <= 0) continue;
        const size_t cut = entry.localPath.find_last_of("/\\");
        if (cut == std::string::npos || cut + 1 >= static_cast<size_t>(kPathSize)) continue;
        // Equal lengths restrict the match to direct children: for "/data/", "/data/a.txt" is
        // listed and "/data/sub/b.txt" is not.
        if (cut + 1 == prepared.size() &&
            SamePathText(entry.localPath.c_str(), prepared.c_str(), cut + 1))
            names.push_back(entry.localPath.substr(cut + 1));
    }
    return names;
}

std::vector<std::string> ManifestInfo::ListDirectories(const char* directory) {
    std::vector<std::string> result;
    const std::string prepared = PrepareDirectory(directory);
    if (prepared.empty()) return result;
    for (const auto& [id, entry] : fileEntries) {
        if (!entry.present || entry.size == 0) continue;
        if (entry.localPath.size() < prepared.size() ||
            !SamePathText(entry.localPath.c_str(), prepared.c_str(), prepared.size()))
            continue;
        const std::string rest = entry.localPath.substr(prepared.size());
        const size_t cut = rest.find_last_of("/\\");
        if (cut == std::string::npos) continue;
        // Keeps the whole path below the directory, not just its first step: "/data/a/b/x.bin"
        // under "/data/" gives "a/b/" and no separate "a/". Files sharing a directory yield it
        // once.
        std::string below = rest.substr(0, cut + 1);
        if (std::find(result.begin(), result.end(), below) == result.end())
            result.push_back(std::move(below));
    }
    return result;
}

// The global pointer owns the reference taken here. After ReleaseManifestInfo the next call
// creates a new, empty manifest.
ManifestInfo*& GetManifestInfo() {
    if (!globalManifest) {
        globalManifest = new ManifestInfo;
        globalManifest->AddRef();
    }
    return globalManifest;
}

// Clearing the pointer makes a second call harmless.
void ReleaseManifestInfo() {
    if (globalManifest) globalManifest->Release();
    globalManifest = nullptr;
}

// ---- Allowed locations ----------------------------------------------------

void SetFileUrlFolder(const std::string& folder) {
    // Trailing slashes are dropped, but a lone "/" stays, and IsBelow takes it to cover every
    // absolute path.
    std::lock_guard<std::mutex> hold(fileFolderLock);
    fileFolder = folder;
    while (fileFolder.size() > 1 && fileFolder.back() == '/') fileFolder.pop_back();
}

namespace {

// Whether `path` is `folder` or lies below it (both resolved).
bool IsBelow(const std::string& path, const std::string& folder) {
    if (path.empty() || folder.empty()) return false;
    if (folder == "/") return true;
    // The character after the prefix must be a slash, or "/data2/x" would count as below "/data".
    return path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

// Needs a non-null resolved, which is left empty whenever the answer is false.
bool ResolveFileUrl(const std::string& url, std::string* resolved) {
    resolved->clear();
    if (zcStrNICmp(url.c_str(), "file://", 7) != 0) return false;
    std::string path = url.substr(7);
    // Escapes and parent steps could lead out of the folder: neither is taken.
    if (path.empty() || path[0] != '/' || path.find('%') != std::string::npos) return false;
    // Done before the split into steps, so a ".." between backslashes is found as well.
    for (char& c : path)
        if (c == '\\') c = '/';
    // Compares whole steps only: "/a/../b" is refused, while a name such as "a..b" passes.
    size_t begin = 0;
    while (begin <= path.size()) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        if (path.compare(begin, end - begin, "..") == 0) return false;
        begin = end + 1;
    }
    std::string folder;
    {
        // Copies the folder so that the lock is not held while paths are resolved on disk.
        std::lock_guard<std::mutex> hold(fileFolderLock);
        folder = fileFolder;
    }
    if (folder.empty()) return false;
    // Compared with their symbolic links followed, as an open follows them:
    // a link below the folder may lead anywhere.
    std::string real = platform::ResolvePath(path);
    // The folder is resolved too, since it may itself be reached through a link and both sides
    // must have the same form.
    if (!IsBelow(real, platform::ResolvePath(folder))) return false;
    *resolved = std::move(real);
    return true;
}

// For a file url the answer depends on the folder set at that moment, so SetFileUrlFolder must
// come before servers with such locations are parsed.
bool IsAllowedLocation(const std::string& url) {
    if (zcStrNICmp(url.c_str(), "http://", 7) == 0 || zcStrNICmp(url.c_str(), "https://", 8) == 0)
        return true;
    std::string resolved;
    return ResolveFileUrl(url, &resolved);
}

}  // namespace Korvalen::Streaming
