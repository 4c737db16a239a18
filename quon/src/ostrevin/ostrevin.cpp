/*
 * Finds a 16-byte cipher key by name and applies a Salsa20 keystream to data at any byte offset.
 * quonCdnCipherLoadKey takes a name of 32 hex digits as the key itself; other names become a file
 * path through quonCdnCipherGetKeyPath, which builds on quonCdnCipherGetKeyFolder, and the file is
 * checked before its key is copied out. quonCdnCipherXor keeps no state between calls, so pieces
 * of a stream can be processed in any order.
 */
#include "quon/src/ostrevin/ostrevin.h"

#include <cstring>
#include <string>

#include "core/zc/zc_file.h"
#include "core/zc/zc_hex.h"
#include "core/zc/zc_log.h"
#include "core/zc/zc_md5.h"
#include "core/zc/zc_path.h"
#include "core/zc/zc_system_error.h"
#include "platform/errors.h"
#include "platform/known_folders.h"
#include "quon/src/ostrevin/salsa20.h"

namespace {

constexpr char kRelativeFolder[] = "Tarnwick/Ostrevin";
constexpr char kExtension[] = ".osk";

// A key name names a file inside the key folder and nothing else.
bool IsPlainFileName(const char* name) {
    // These two names contain no separator, so the loop below would let them through. An empty
    // name would pass as well, which is why the caller tests for it first.
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    for (const char* p = name; *p; ++p) {
        if (*p == '/' || *p == '\\' || *p == ':') return false;
    }
    return true;
}

}  // namespace

quonResult quonCdnCipherGetKeyFolder(char (&path)[kQuonOstrevinPathSize]) {
    path[0] = 0;
    const std::string folder = platform::KnownFolderPath(platform::KnownFolder::RoamingAppData);
    if (folder.empty()) {
        uint32_t error = platform::kErrorPathNotFound;
        char text[256];
        zcErrorToString(text, &error);
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Failed to read %%AppData%% path. Error (%u): %s", error, text);
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    if (folder.size() >= kQuonOstrevinPathSize) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Path to %%AppData%% is too long. It exceeds %d characters.",
                           int(kQuonOstrevinPathSize));
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    // The joined text takes a slash, 17 characters of subfolder and a terminator: a folder of 30
    // characters needs 49 bytes, and the test asks for 50. A folder that fits alone but not with
    // the subfolder gets this separate result.
    if (folder.size() + strlen(kRelativeFolder) + 3 > kQuonOstrevinPathSize) {
        return QUON_RESULT_BUFFER_TOO_SMALL;
    }
    std::string joined = folder;
    if (!joined.empty() && joined.back() == '\\') joined.back() = '/';
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += kRelativeFolder;
    memcpy(path, joined.c_str(), joined.size() + 1);
    zcPathNormalize(path, path);
    return QUON_RESULT_SUCCESS;
}

quonResult quonCdnCipherGetKeyPath(char (&path)[kQuonOstrevinPathSize], const char* keyName) {
    path[0] = 0;
    if (!keyName || !*keyName) return QUON_RESULT_INVALID_PARAMETER;
    if (!IsPlainFileName(keyName)) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Ostrevin key name is not a plain file name.");
        return QUON_RESULT_INVALID_PARAMETER;
    }
    char folder[kQuonOstrevinPathSize];
    const quonResult result = quonCdnCipherGetKeyFolder(folder);
    if (result != QUON_RESULT_SUCCESS) return result;
    const size_t nameLength = strnlen(keyName, kQuonOstrevinPathSize - 1);
    if (strlen(folder) + nameLength + sizeof(kExtension) > kQuonOstrevinPathSize) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Path to ostrevin key name is too long. It exceeds %d characters.",
                           int(kQuonOstrevinPathSize));
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    char fileName[kQuonOstrevinPathSize];
    memcpy(fileName, keyName, nameLength);
    memcpy(fileName + nameLength, kExtension, sizeof(kExtension));
    zcPathJoin(path, folder, fileName);
    return QUON_RESULT_SUCCESS;
}

quonResult quonCdnCipherLoadKey(const char* keyName, uint8_t key[16]) {
    memset(key, 0, 16);
    // A name of 32 characters that does not decode as hex is tried as a file name below.
    if (keyName && strlen(keyName) == 32) {
        uint8_t bytes[16];
        if (zcHexDecode(bytes, 16, keyName, 32) == 16) {
            memcpy(key, bytes, 16);
            zcLogChannelPrintf("quon", 2, __FILE__, __LINE__,
                               "Treating ostrevin key name as key instead of file.");
            return QUON_RESULT_SUCCESS;
        }
    }
    char path[kQuonOstrevinPathSize];
    const quonResult pathResult = quonCdnCipherGetKeyPath(path, keyName);
    if (pathResult != QUON_RESULT_SUCCESS) return pathResult;

    zcFile file;
    uint32_t error = static_cast<uint32_t>(zcFile::Open(&file, path, zcFile::kReadOpenExisting, 0));
    char text[256];
    if (error != 0) {
        zcErrorToString(text, &error);
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Failed to open ostrevin key file. Error (%u): %s", error, text);
        return QUON_RESULT_BAD_OSTREVIN_KEY;
    }
    // The read asks for up to 64 bytes, more than the 20 used below, so that a longer file shows
    // in the count and fails the length test.
    uint8_t buffer[64];
    uint32_t read = 0;
    error = static_cast<uint32_t>(file.Read(buffer, sizeof(buffer), &read));
    file.Close();
    if (error != 0) {
        zcErrorToString(text, &error);
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Failed to read ostrevin key file. Error (%u): %s", error, text);
        return QUON_RESULT_BAD_OSTREVIN_KEY;
    }
    if (read != kQuonOstrevinKeyFileSize) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Unsupported ostrevin key file. Length was %u, but expected %u.", read,
                           kQuonOstrevinKeyFileSize);
        return QUON_RESULT_BAD_OSTREVIN_KEY;
    }
    uint8_t digest[16];
    // The 16 key bytes are followed by the first 4 bytes of their MD5, so a damaged key is noticed
    // before it is handed out.
    zcMD5(digest, buffer, 16);
    if (memcmp(digest, buffer + 16, 4) != 0) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Invalid ostrevin key file. Key hash did not match CRC.");
        return QUON_RESULT_BAD_OSTREVIN_KEY;
    }
    memcpy(key, buffer, 16);
    return QUON_RESULT_SUCCESS;
}

void quonCdnCipherXor(uint8_t* data, uint32_t size, uint64_t offset, const quonCdnCipherKey& key,
                      const uint8_t cdnKey[16]) {
    if (size == 0) return;
    quonSalsa20State state;
    // Keystream blocks are 64 bytes long, so offset / 64 picks the starting block. XOR undoes
    // itself: the same call encrypts and decrypts.
    quonSalsa20Init(&state, key.bytes, cdnKey + 8, offset / 64);
    const uint32_t p = static_cast<uint32_t>(offset % 64);
    if (p == 0) {
        quonSalsa20Xor(&state, data, size);
        return;
    }
    // For offset 100 and size 100, block 1 is selected with p 36 and n 28: the data is laid at
    // positions 36 to 63, the whole block is run through the cipher and 28 bytes are copied back.
    // Offset 10 and size 5 give n 5, and nothing remains after that.
    const uint32_t n = size < 64 - p ? size : 64 - p;
    uint8_t block[64] = {};
    memcpy(block + p, data, n);
    quonSalsa20Xor(&state, block, 64);
    memcpy(data, block + p, n);
    // The full 64 bytes processed above leave the state at the next block, so the rest starts
    // aligned: the remaining 72 bytes of the example begin at offset 128.
    if (size > n) quonSalsa20Xor(&state, data + n, size - n);
}
