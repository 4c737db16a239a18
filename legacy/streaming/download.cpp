/*
 * Fetches a byte range of a streamed file from its url into the caller's buffer. FetchURL picks a
 * handler by the url's scheme. For HTTP, DownloadURL has BuildPieces turn the range into stored
 * ranges, downloads each with retries, has VerifyChecksummedBlocks check and strip the digests,
 * and copies the data out. Bodies collect in one string per thread, so a thread can run one
 * download at a time; settings and switches are shared by the whole process.
 */
#include "legacy/streaming/download.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/file/file_errors.h"
#include "core/file/file_system.h"
#include "core/hash/md5.h"
#include "core/legacy_log/legacy_log.h"
#include "core/thread/thread_local_storage.h"
#include "core/time/time.h"
#include "core/zc/zc_hex.h"
#include "core/zc/zc_number.h"

namespace Korvalen::Streaming {

namespace {

constexpr int64_t kDigestText = 32;  // hexadecimal MD5 after every stored block
constexpr int kLogChannel = 5;
constexpr const char* kLogFile = "Logs/Streaming.log";
constexpr int32_t kDownloadErrorSource = 21;

// The calling thread's download string, reused by each of its downloads.
ThreadLocalStorage::Slot downloadStringSlot;

URL::AllocString* ThreadDownloadString() {
    return static_cast<URL::AllocString*>(downloadStringSlot.GetOrCreate(
        []() -> void* { return new URL::AllocString; },
        [](void* value) { delete static_cast<URL::AllocString*>(value); }));
}

class TransportBuffer : public URL::IDownloadBuffer {
public:
    TransportBuffer(uint64_t expected, URL::AllocString* text) : expected_(expected), text_(text) {}
    uint64_t GetSize() override { return text_->size(); }
    void Reserve(uint64_t expected) override {
        // The announced length comes from outside, so the memory reserved for it is capped at what
        // the download expects.
        text_->reserve(static_cast<size_t>(std::min(expected, expected_)));
    }
    bool Append(const void* bytes, uint64_t count) override {
        text_->append(static_cast<const char*>(bytes), static_cast<size_t>(count));
        // Counts bytes as they arrive, so digests and the bodies of failed attempts are included.
        GetTransportSettings().totalBytes += static_cast<int32_t>(count);
        return true;
    }
    void Finish() override {}
    void Clear() override { text_->clear(); }

private:
    uint64_t expected_;
    URL::AllocString* text_;
};

// Stored offset of data offset `data` (a block boundary or the file's end)
// inside a run of checksummed blocks.
int64_t StoredOffset(int64_t data, int64_t blockSize) {
    // With blocks of 1024, offset 2048 is stored at 2 * 1056 = 2112. A file end at 7232 gives 7 *
    // 1056 for the full blocks plus 64 + 32 for the short one, 7488.
    return data / blockSize * (blockSize + kDigestText) +
           (data % blockSize ? data % blockSize + kDigestText : 0);
}

// Wipes the last attempt's outcome and body but leaves the range alone; the caller sets that
// afterwards. The cookie is set when both its name and its value are filled in.
void ResetCallback(URL::HttpCallback& callback) {
    callback.result = 0;
    callback.status = 0;
    callback.stopped = false;
    callback.done = false;
    if (callback.buffer) callback.buffer->Clear();
    const TransportSettings& settings = GetTransportSettings();
    if (!settings.cookieName.empty() && !settings.cookieValue.empty())
        callback.SetCookie(settings.cookieName.c_str(), settings.cookieValue.c_str());
}

// Why the latest attempt failed, for the report. kNoAttempt remains when the layout is refused or
// maxRetry is 0, and is reported as "Unknown error".
enum State {
    kNoAttempt = 0,
    kNotStarted = 1,
    kTooSmall = 2,
    kFailedResult = 3,
    kChecksum = 4,
    kCopiedShort = 5
};

const char* FailureText(int state, int32_t result) {
    switch (state) {
        case kNotStarted:
            return "DownloadURL failed with no error";
        case kTooSmall:
            return "Downloaded smaller than expected";
        case kFailedResult:
            if (result == URL::URL_TIMED_OUT) return "DownloadURL failed - Timed out";
            if (result == URL::URL_NOT_FOUND) return "DownloadURL failed - File not found";
            return "DownloadURL failed";
        case kChecksum:
            return "MD5 check failed";
        case kCopiedShort:
            return "Copied smaller than expected";
        default:
            return "Unknown error";
    }
}

// Keeps an unreachable server from being asked in a tight loop. Attempts that fail on length or
// digest are repeated without it.
void Pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool HasScheme(const std::string& url, const char* scheme) {
    return zcStrNICmp(url.c_str(), scheme, std::strlen(scheme)) == 0;
}

}  // namespace

LayerSwitches& GetLayerSwitches() {
    static LayerSwitches switches;
    return switches;
}

TransportSettings& GetTransportSettings() {
    static TransportSettings settings;
    return settings;
}

void TransportSettings::AddRate(int32_t rate) {
    std::lock_guard<std::mutex> hold(rateLock);
    // Overwrites the oldest rate once the history is full. Before that, n limits the mean to the
    // rates present: after 100, 200 and 300 it is 200. The sum has 64 bits because several large
    // rates could overflow 32.
    rates[rateCount % kRateHistory] = rate;
    rateCount += 1;
    const int n = std::min(rateCount, kRateHistory);
    int64_t sum = 0;
    for (int i = 0; i < n; ++i) sum += rates[i];
    meanRate = static_cast<int32_t>(sum / n);
}

bool BuildPieces(const DownloadRequest& request, uint64_t fileSize, uint64_t offset, uint32_t count,
                 std::vector<DownloadPiece>& pieces, uint64_t& skip) {
    pieces.clear();
    skip = 0;
    // Compares count with the space left instead of adding it to offset, so the sum cannot
    // overflow. Refusing a zero count also keeps the inclusive end below from falling before the
    // start.
    if (count == 0 || offset >= fileSize || count > fileSize - offset) return false;
    if (!request.split) {
        pieces.push_back({request.path, static_cast<int64_t>(offset),
                          static_cast<int64_t>(offset + count - 1), static_cast<int32_t>(count)});
        return true;
    }
    const int64_t block = request.split->checksummedBlockSize;
    const int64_t chunk = request.split->chunkSize;
    // Blocks bound every buffer of the download: a layout that does not divide
    // into whole blocks is not served.
    if (block <= 0 || block > (1 << 30) || chunk < 0 || (chunk > 0 && chunk % block != 0))
        return false;
    const int64_t size = static_cast<int64_t>(fileSize);
    // Widened to whole blocks, since a digest can be checked only over all the bytes of its block.
    // The end is clipped to the file, whose last block may be short.
    const int64_t first = static_cast<int64_t>(offset) / block * block;
    const int64_t last =
        std::min(size, (static_cast<int64_t>(offset + count) + block - 1) / block * block);
    skip = offset - first;
    if (chunk == 0) {
        pieces.push_back({request.path, StoredOffset(first, block), StoredOffset(last, block) - 1,
                          static_cast<int32_t>(last - first)});
        return true;
    }
    // One piece for each chunk file touched, with offsets counted from that chunk's start. With
    // blocks of 1024 and chunks of 16384, offset 16000 and count 1000 widen to 15360 to 17408:
    // stored bytes 15840 to 16895 of ".0", then 0 to 1055 of ".1", with a skip of 640.
    for (int64_t k = first / chunk; k * chunk < last; ++k) {
        const int64_t low = std::max(first, k * chunk) - k * chunk;
        const int64_t high = std::min(last, (k + 1) * chunk) - k * chunk;
        pieces.push_back({request.path + "." + std::to_string(k), StoredOffset(low, block),
                          StoredOffset(high, block) - 1, static_cast<int32_t>(high - low)});
    }
    return true;
}

// Checks each block and closes the gaps left by the digests, in place. After a false the string
// may be partly moved and has to be thrown away; an empty string passes.
bool VerifyChecksummedBlocks(std::string& bytes, int64_t blockSize) {
    if (blockSize <= 0) return false;
    const size_t record = static_cast<size_t>(blockSize + kDigestText);
    size_t read = 0, written = 0;
    while (read < bytes.size()) {
        const size_t length = std::min(record, bytes.size() - read);
        // A record needs at least one data byte in front of its digest.
        if (length <= static_cast<size_t>(kDigestText)) return false;
        const size_t data = length - kDigestText;
        uint8_t expected[16];
        if (zcHexDecode(expected, sizeof(expected), bytes.data() + read + data, kDigestText) != 16)
            return false;
        uint8_t actual[16];
        Hash::MD5(actual, bytes.data() + read, data);
        if (std::memcmp(expected, actual, sizeof(actual)) != 0) return false;
        // Source and target can overlap, as when the second block of 1024 moves from 1056 to 1024.
        // The write position does not pass the read position, so unread records stay intact.
        std::memmove(bytes.data() + written, bytes.data() + read, data);
        written += data;
        read += length;
    }
    bytes.resize(written);
    return true;
}

bool DownloadURL(const DownloadRequest& request, void* buffer, uint64_t fileSize, uint64_t offset,
                 uint32_t count) {
    TransportSettings& settings = GetTransportSettings();
    std::vector<DownloadPiece> pieces;
    uint64_t skip = 0;
    const bool laidOut = BuildPieces(request, fileSize, offset, count, pieces, skip);
    // Sizes the cap for reserving memory: 16384 bytes in blocks of 1024 add 16 digests, 16896 in
    // all. The test for a positive size prevents a division by zero, as a refused layout also gets
    // this far.
    const uint64_t blocks = request.split && request.split->checksummedBlockSize > 0
                                ? count / request.split->checksummedBlockSize
                                : 0;
    URL::AllocString* text = ThreadDownloadString();
    auto callback = URL::MakeHttpCallback(
        std::make_shared<TransportBuffer>(count + kDigestText * blocks, text), settings.timeout);
    const int64_t start = Time::Now();
    uint64_t copied = 0;
    int state = kNoAttempt;
    // A refused layout leaves no pieces, so the loop is skipped and the failure goes through the
    // same report as the others.
    bool failed = !laidOut;
    for (const DownloadPiece& piece : pieces) {
        ResetCallback(*callback);
        callback->range = {piece.start, piece.end};
        if (request.serverList) {
            Lock::ScopedLock hold(request.serverList->lock);
            // Cleared once for each piece and not between attempts, so a retry still knows which
            // servers it has tried.
            request.serverList->usedServers.clear();
        }
        // Without ranked servers the piece is fetched from the request's own url.
        const bool ranked = request.serverList && !request.serverList->servers.empty();
        // A piece's path is the request's path plus a suffix such as ".1" for a chunk, and that
        // suffix is what gets added to the url.
        const std::string target = ranked || piece.path.size() < request.path.size()
                                       ? piece.path
                                       : request.url + piece.path.substr(request.path.size());
        bool success = false;
        for (int32_t attempt = 0; attempt < request.maxRetry && !success; ++attempt) {
            // A failed attempt is reset before the next one, so that the last
            // one's result and status remain for the report.
            if (attempt > 0) {
                ResetCallback(*callback);
                callback->range = {piece.start, piece.end};
            }
            const bool started =
                settings.downloadOverride
                    ? settings.downloadOverride(piece.path, request.serverList, callback)
                    : URL::MultiServerDownload(request.serverList, target, callback);
            const int32_t result = callback->result;
            if (!started) {
                state = kNotStarted;
                Pause();
            } else if (result != URL::URL_OK && result != URL::URL_STOPPED) {
                state = kFailedResult;
                Pause();
            } else if (static_cast<int64_t>(text->size()) != piece.end - piece.start + 1) {
                // Catches a body that is too long as well as one too short, and a stopped transfer
                // that did not bring the whole range.
                state = kTooSmall;
            } else if (request.split) {
                std::string data(text->data(), text->size());
                // A block whose digest fails is never handed on; the next
                // attempt goes to a server this piece has not used yet.
                if (VerifyChecksummedBlocks(data, request.split->checksummedBlockSize)) {
                    // From here on the text holds data without digests, which the skip and the
                    // copied count below rely on.
                    text->assign(data.data(), data.size());
                    success = true;
                } else {
                    state = kChecksum;
                }
            } else {
                success = true;
            }
        }
        if (!success) {
            failed = true;
            break;
        }
        const uint64_t from = &piece == &pieces.front() ? skip : 0;
        if (text->size() < from) {
            state = kCopiedShort;
            failed = true;
            break;
        }
        // The last piece can run on to its block's end. With offset 16484 and count 100, a block
        // of 1024 arrives, 100 bytes are skipped and 100 of the other 924 are taken.
        const uint64_t take = std::min<uint64_t>(count - copied, text->size() - from);
        std::memcpy(static_cast<char*>(buffer) + copied, text->data() + from, take);
        copied += take;
        if (copied == count) break;
    }
    if (!failed && copied != count) {
        state = kCopiedShort;
        failed = true;
    }
    if (failed) {
        const char* why = FailureText(state, callback->result);
        Log::Printf(kLogChannel, kLogFile, "    ERROR: %d (%d) - %s - %s\n",
                    static_cast<int>(callback->result), static_cast<int>(callback->status), why,
                    request.url.c_str());
        char message[1024];
        std::snprintf(message, sizeof(message), "%s - %s (%d)", why, request.url.c_str(),
                      static_cast<int>(callback->status));
        Debug::PushError(callback->result, message, kDownloadErrorSource);
    }
    if (copied > 0) {
        // At least 1, so that the division below is defined. Time counts in nanoseconds: 16384
        // bytes in 2000000 give a rate of 8192000 bytes per second. Downloads that fail after
        // copying a piece count too.
        const int64_t elapsed = std::max<int64_t>(1, Time::Now() - start);
        settings.AddRate(
            static_cast<int32_t>(static_cast<double>(copied) * 1e9 / static_cast<double>(elapsed)));
    }
    text->clear();
    return !failed;
}

// The unnamed file size is there to fit the handler signature. The split is not looked at: bytes
// are read as they lie in the file.
bool ReadFileUrl(const DownloadRequest& request, void* buffer, uint64_t, uint64_t offset,
                 uint32_t count) {
    // Manifest urls come from the network: only files below the folder
    // configured for them are read, by the path with their links resolved.
    std::string path;
    if (!ResolveFileUrl(request.url, &path)) return false;
    File::FileRecord* file = nullptr;
    if (!File::Open(path.c_str(), 0x1005, &file)) return false;
    uint32_t read = count;
    // A read that ends early, such as one past the file's end, counts as a failure.
    const bool ok = File::ReadAt(file, buffer, offset, &read) && read == count;
    File::Close(file);
    return ok;
}

bool FetchURL(const DownloadRequest& request, void* buffer, uint64_t fileSize, uint64_t offset,
              uint32_t count) {
    // Tested before the scheme, so the switch turns off file urls as well as HTTP ones.
    if (GetLayerSwitches().downloadsDisabled) return false;
    using Handler = bool (*)(const DownloadRequest&, void*, uint64_t, uint64_t, uint32_t);
    static const struct {
        const char* scheme;
        Handler handler;
    } kSchemes[] = {{"file://", ReadFileUrl}, {"http://", DownloadURL}, {"https://", DownloadURL}};
    for (const auto& entry : kSchemes)
        if (HasScheme(request.url, entry.scheme))
            return entry.handler(request, buffer, fileSize, offset, count);
    // An unknown scheme fails here without an error being pushed.
    return false;
}

}  // namespace Korvalen::Streaming
