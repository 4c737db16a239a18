#pragma once

// The process-wide streaming manifest: the download servers with their time
// slots and retry rules, the streamable files with their sizes and remote
// locations, the file-id table, the server list of the hedged downloads and
// the storage tracker that owns the storage units of the streamed files.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/lock/critical_section.h"
#include "core/lock/ref_counted.h"
#include "legacy/storage/storage_unit.h"
#include "legacy/url/multi_server.h"
#include "legacy/url/url_client.h"

namespace Korvalen::Streaming {

namespace Manifests {

// Base of every manifest item.
class ManifestItem {
public:
    virtual bool ParseKey(const char* key, const char* value);
    virtual void Write(char* buffer, size_t size);
    virtual ~ManifestItem() = default;

    std::string name;
};

}  // namespace Manifests

// A weight that holds from a time of day on (nanoseconds since 2000-01-01
// 00:00 UTC, on that day).
struct TimeSlot {
    int64_t start = 0;
    int32_t weight = 0;
};

// "h:mm" as a time of day on 2000-01-01; 0 when it does not parse.
int64_t ParseTimeOfDay(const char* text);

// The current UTC time of day in whole minutes, on 2000-01-01.
int64_t TimeOfDay();

namespace Manifests {

class ServerItem : public ManifestItem {
public:
    ServerItem();

    // "location", "timeslotid", "maxretry" and "candeactivate" (any letter
    // case); a location that this program may not fetch from is refused.
    bool ParseKey(const char* key, const char* value) override;
    // "server=<name>\r\n\tlocation=<location>\r\n", cut to the buffer.
    void Write(char* buffer, size_t size) override;
    // The weight of the last slot that started by `now`; 0 when inactive.
    int32_t CurrentWeight(int64_t now) const;

    std::string location;
    std::vector<std::string> timeSlotIds;
    std::vector<TimeSlot> timeSlots;
    int32_t timesChosen = 0;
    int32_t canDeactivate = 0;
    int32_t maxRetry = 10;
    bool active = true;
};

}  // namespace Manifests

using ServerItem = Manifests::ServerItem;

// How a file is stored on the servers when it is not stored whole.
struct SplitDescriptor {
    int64_t checksummedBlockSize = 0;
    int64_t chunkSize = 0;
};

struct FileEntry {
    std::string remoteName;
    std::string remoteDirectory;
    std::string localPath;
    int64_t size = 0;  // <= 0: not a file (0: a directory)
    int32_t contentTag = 0;
    std::shared_ptr<SplitDescriptor> split;
    bool present = false;
    std::vector<std::string> candidateServers;  // empty: all servers
};

class ManifestRandomNumberGenerator {
public:
    virtual ~ManifestRandomNumberGenerator() = default;
    // rand() mod n.
    virtual int32_t Next(int32_t n);
};

// Maps paths to file ids: ids start at 0 and grow by one per distinct
// normalised path (absolute, no trailing separator, lower case).
class FileIdTable {
public:
    using Key = std::pair<uint64_t, std::string>;

    // The id of the path; -1 when it cannot be made absolute, or when the table
    // is read-only and the path is new.
    int32_t GetId(const char* path);

    Lock::CriticalSection lock;
    std::map<Key, Key> lookupCache;
    std::map<Key, int32_t> ids;
    bool readOnly = false;
};

class ManifestInfo : public Lock::RefCounted {
public:
    ManifestInfo();
    ~ManifestInfo() override;

    const FileEntry* FindEntry(const char* path);
    const FileEntry* FindEntryById(int32_t id);
    // The location of a server drawn by weight among the candidates (all when
    // empty); empty when none has a weight now.
    std::string ChooseServer(const std::vector<std::string>& candidates);
    std::string BuildFileUrl(int32_t id);
    std::vector<std::string> ListFiles(const char* directory);
    std::vector<std::string> ListDirectories(const char* directory);

    std::map<std::string, ServerItem> servers;
    std::map<int32_t, FileEntry> fileEntries;
    URL::ServerList* serverList;
    FileIdTable fileIds;
    // Destroyed before the file-id table: its units are keyed by file id.
    Storage::StorageTracker storageTracker;
    std::unique_ptr<ManifestRandomNumberGenerator> random;
    // Held by a draw: readers of several files on several threads draw at
    // once, and a draw counts its choice and moves the generator on.
    Lock::CriticalSection drawLock;
    URL::AllocString downloadText;
    std::shared_ptr<URL::HttpCallback> downloadCallback;
};

// The global manifest, created on first use (the pointer holds one reference).
ManifestInfo*& GetManifestInfo();
// Drops the global pointer's reference (at shut-down of the streaming layer).
void ReleaseManifestInfo();

// Locations a manifest may name: "http://" and "https://" urls, and "file://"
// urls only below the folder set here (none by default: empty clears it).
void SetFileUrlFolder(const std::string& folder);
bool IsAllowedLocation(const std::string& url);
// For a "file://" url allowed above: true and the path it names with its
// symbolic links resolved, which lies below the folder; false otherwise. A
// link below the folder that leads out of it is not allowed.
bool ResolveFileUrl(const std::string& url, std::string* resolved);

}  // namespace Korvalen::Streaming
