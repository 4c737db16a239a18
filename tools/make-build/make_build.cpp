/*
 * Turns a folder of files into a content-addressed CDN tree: encoded objects packed into indexed
 * archives, manifests, an encoding table, configuration texts, version tables and a JSON summary.
 * MakeBuild runs the stages in a strict order, because later output names earlier output by key:
 * files are encoded first, then the tables over them, optional patches against an earlier build,
 * the archives, the configurations and the version tables. The stages share a vector of Object
 * buffers, a map from E-key text to an index into it, and one such index per file. PackArchives
 * frees the buffers as it writes them, so whatever reads encoded bytes has to run before it.
 * Worker threads fill slots of their own and the results are collected afterwards in a fixed
 * order, which keeps the output independent of scheduling.
 */
#include "tools/make-build/make_build.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/zc/zc_hex.h"
#include "core/zc/zc_md5.h"
#include "quon/src/codec/encoding_layout.h"
#include "quon/src/codec/file_encoder.h"
#include "quon/src/download/cdn_index.h"
#include "quon/src/download/cdn_index_merge.h"
#include "quon/src/download/cdn_index_ops.h"
#include "quon/src/download/cdn_key_resolver.h"
#include "quon/src/memory.h"
#include "tools/make-build/bs_diff_writer.h"
#include "tools/make-build/build_tables.h"
#include "tools/make-build/patch_tables.h"
#include "tools/platform-server/version_service.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sched.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>

namespace make_build {

namespace fs = std::filesystem;

namespace {

// Exclusive limit for an input file and for the archive cap. Sizes and offsets are cast to
// uint32_t all through this code, and 4294967295 is the largest value that survives the cast.
constexpr uint64_t kMaxFileSize = 1ull << 32;
// The build configuration names the tables without an e-spec: they are block tables.
const char kTableESpec[] = "b:256K*=z";

// Encoder output and plain copies both come from the temporary allocator, so they have to go back
// to it and not to delete.
struct TemporaryFree {
    void operator()(uint8_t* block) const { quonGetTemporaryAllocator()->Free(block); }
};

// One stored blob. It can be moved but not copied, since it owns its buffer; the key, size and
// e-spec stay valid after PackArchives has released the bytes.
struct Object {
    quonKey eKey{};
    std::unique_ptr<uint8_t, TemporaryFree> data;  // the encoder's output, as it handed it over
    uint32_t size = 0;
    std::string eSpec;  // what the bytes are encoded with
};

// Opening at the end makes tellg give the size without a separate stat. A read that comes up
// short, for example because the file shrank meanwhile, counts as failure, and *out then holds no
// usable content.
bool ReadFile(const fs::path& path, std::vector<uint8_t>* out) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff size = in.tellg();
    if (size < 0) return false;
    out->resize(static_cast<size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out->data()), size);
    return static_cast<std::streamoff>(in.gcount()) == size;
}

// A file's bytes in a buffer that is kept from one file to the next and only
// ever grows, so that reading a file neither allocates nor clears memory.
class ReadBuffer {
public:
    // Replaces the previous file's bytes, so a pointer taken from data() must not be used after
    // the next Read.
    bool Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        if (!in) return false;
        const std::streamoff size = in.tellg();
        if (size < 0) return false;
        // Reallocates only for a file larger than any before it: sizes 10, 50, 20 allocate twice
        // and the third read reuses the 50 bytes. The old block is released first, so that both
        // are not held at once.
        if (static_cast<uint64_t>(size) > capacity_) {
            data_.reset();
            data_ = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(size));
            capacity_ = static_cast<uint64_t>(size);
        }
        in.seekg(0);
        in.read(reinterpret_cast<char*>(data_.get()), size);
        size_ = static_cast<uint64_t>(size);
        return static_cast<std::streamoff>(in.gcount()) == size;
    }
    const uint8_t* data() const { return data_.get(); }
    uint64_t size() const { return size_; }

private:
    std::unique_ptr<uint8_t[]> data_;
    // The allocated bytes, as against size_, which counts the bytes of the latest file and may be
    // smaller.
    uint64_t capacity_ = 0;
    uint64_t size_ = 0;
};

// Runs work(i, thread) for every i below count on up to `threads` threads;
// `thread` numbers the thread (below `threads`), for state kept per thread.
template <class Work>
void ForEachOnThreads(size_t count, uint32_t threads, Work work) {
    // Shared counter that hands out the indexes: fetch_add gives every index to exactly one
    // thread, and a thread that is done early simply takes the next one.
    std::atomic<size_t> next{0};
    auto run = [&](uint32_t thread) {
        for (size_t i; (i = next.fetch_add(1)) < count;) work(i, thread);
    };
    // Keeps the number between 1 and the count: 8 threads for 3 items become 3, and a count of 0
    // still leaves one thread, whose loop ends at once.
    threads = static_cast<uint32_t>(std::clamp<size_t>(threads, 1, std::max<size_t>(count, 1)));
    std::vector<std::thread> pool;
    for (uint32_t t = 1; t < threads; ++t) pool.emplace_back(run, t);
    // The calling thread works as number 0, so only threads - 1 are started. An exception that
    // left work on a started thread would end the process, which is why the callbacks report
    // failures through an error text in their own slot.
    run(0);
    // After the joins the caller may read every slot without locking; the callbacks' captured
    // references also rely on no thread outliving this call.
    for (std::thread& t : pool) t.join();
}

// Writes the pieces one after the other through a temporary name, so that no
// reader ever sees a partial file. Each write hands the kernel at most 1 MiB:
// larger writes make it gather new page-cache memory in large runs, which is
// several times slower on some machines than the same bytes in small steps.
bool WritePieces(const std::string& path,
                 const std::vector<std::pair<const void*, size_t>>& pieces) {
    constexpr size_t kWriteStep = size_t{1} << 20;
    std::error_code ec;
    // The result is not looked at here: if the folder could not be made, the open below fails and
    // reports it.
    fs::create_directories(fs::path(path).parent_path(), ec);
    // The temporary file lies in the same folder as the target, so the rename stays within one
    // file system and replaces the target in one step.
    const std::string temporary = path + ".partial";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = true;
    for (const auto& [data, size] : pieces) {
        const auto* at = static_cast<const uint8_t*>(data);
        for (size_t left = size; ok && left > 0;) {
            const ssize_t n = ::write(fd, at, std::min(left, kWriteStep));
            // A signal that interrupts the write before any byte is taken is no error; the same
            // range is tried again.
            if (n < 0 && errno == EINTR) continue;
            // A write may take fewer bytes than asked, so the loop advances by what was taken.
            // Zero counts as failure, because repeating it could loop forever.
            ok = n > 0;
            if (ok) {
                at += n;
                left -= static_cast<size_t>(n);
            }
        }
    }
    // The close comes first in the expression so that it runs even after a failed write. Its own
    // result counts too, since some file systems report a delayed write error only here.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        fs::remove(temporary, ec);
        return false;
    }
    // The final name appears only once all bytes are written and the file is closed; a failed
    // rename makes the whole call fail.
    fs::rename(temporary, path, ec);
    return !ec;
}

bool WriteFile(const std::string& path, const void* data, size_t size) {
    return WritePieces(path, {{data, size}});
}

// The encoding table names every object by its e-spec, and the client reads
// an object of a non-block e-spec (such as "z") as that codec's bare output,
// so objects are written unframed; block tables carry their own header. A
// bare stream must be smaller than its content: content that does not
// shrink is stored plain ("n") instead, and the object says so.
bool Encode(const uint8_t* content, uint64_t size, const quonKey& cKey, const std::string& eSpec,
            Object* object, std::string* error) {
    // Set first and replaced by "n" below if the content ends up plain, so callers must take the
    // e-spec from the object and not from what they asked for.
    object->eSpec = eSpec;
    quonFileEncoder encoder(content, static_cast<uint32_t>(size), eSpec.data(),
                            eSpec.data() + eSpec.size(), nullptr, nullptr, false);
    uint8_t* data = nullptr;
    const quonResult r = encoder.Encode(&data, &object->size, object->eKey.bytes);
    // The one encoder failure with a fallback. A block table does not get it: for such an e-spec
    // the same result is an error like any other.
    if (r == QUON_RESULT_BUFFER_TOO_SMALL &&
        quonESpecGetEncodingKind(eSpec.data(), eSpec.data() + eSpec.size()) !=
            QUON_ENCODING_KIND_BLOCK_TABLE) {
        // A copy is needed because content belongs to the caller, who reuses the buffer for the
        // next file, while the object lives until its archive is written.
        auto* plain =
            static_cast<uint8_t*>(quonGetTemporaryAllocator()->Allocate(size ? size : 1, 8));
        if (!plain) {
            *error = "out of memory for " + std::to_string(size) + " plain bytes";
            return false;
        }
        memcpy(plain, content, size);
        object->eSpec = "n";
        object->data.reset(plain);
        object->size = static_cast<uint32_t>(size);
        object->eKey = cKey;  // plain bytes: the E-key is the content's own MD5
        return true;
    }
    // Every other failure ends here, including a buffer that is too small for a block table.
    if (r != QUON_RESULT_SUCCESS) {
        *error = "cannot encode with e-spec '" + eSpec + "' (result " + std::to_string(r) + ")";
        return false;
    }
    object->data.reset(data);  // kept as it is, without a copy
    return true;
}

// The result slot of one input file, filled by the one thread that took the file and read after
// all threads have joined. A non-empty error marks the file as failed.
struct Encoded {
    quonKey cKey{};
    uint64_t cSize = 0;
    Object object;
    std::string error;
};

// One tag of the manifests and the patterns of its rules.
struct TagGroup {
    std::string name;
    uint16_t type;
    std::vector<std::string> patterns;
    // One matching pattern is enough. Without flags fnmatch lets "*" run across slashes, so
    // "*.txt" matches "a/b.txt" as well as "b.txt".
    bool Matches(const std::string& path) const {
        for (const std::string& p : patterns)
            if (fnmatch(p.c_str(), path.c_str(), 0) == 0) return true;
        return false;
    }
};

// Joins the rules of one name into one group, in the order the names first appear; that order
// becomes the order of the tags in the manifests. Rules {A, 1, x}, {B, 2, y}, {A, 1, z} give A
// with x and z, then B with y. The same name under two types is refused.
bool GroupTags(const std::vector<TagRule>& rules, std::vector<TagGroup>* groups,
               std::string* error) {
    for (const TagRule& rule : rules) {
        if (rule.name.empty()) {
            *error = "a tag has no name";
            return false;
        }
        auto it = std::find_if(groups->begin(), groups->end(),
                               [&](const TagGroup& g) { return g.name == rule.name; });
        if (it == groups->end()) {
            groups->push_back({rule.name, rule.type, {rule.pattern}});
        } else if (it->type != rule.type) {
            *error = "tag '" + rule.name + "' is given with two types";
            return false;
        } else {
            it->patterns.push_back(rule.pattern);
        }
    }
    return true;
}

// Adds the rules of the tag file behind those already in *rules. A file named in the options must
// be readable, while the default one beside the input folder may be absent.
bool ReadTagRules(const Options& options, std::vector<TagRule>* rules, std::string* error) {
    std::string path = options.tagsFile;
    std::error_code ec;
    if (path.empty()) {
        std::string input = options.input;
        while (input.size() > 1 && input.back() == '/') input.pop_back();
        // With the trailing slashes gone, an input of "game/" looks for "game.tags.json" next to
        // the folder, so the tag file is not itself an input file.
        path = input + ".tags.json";
        if (!fs::exists(path, ec)) return true;
    }
    std::vector<uint8_t> bytes;
    if (!ReadFile(path, &bytes)) {
        *error = "cannot read the tag file '" + path + "'";
        return false;
    }
    // Parsed into a list of its own, because ParseTagRules may already have added rules when it
    // meets a bad one; *rules changes only on full success.
    std::vector<TagRule> more;
    if (!ParseTagRules(std::string(bytes.begin(), bytes.end()), &more, error)) {
        *error = "'" + path + "': " + *error;
        return false;
    }
    rules->insert(rules->end(), more.begin(), more.end());
    return true;
}

// Where an object went: archive is a position in ArchiveSet::keys, offset the first byte inside
// that archive.
struct Placement {
    uint32_t archive;
    uint32_t offset;
};

// Archives of one directory ("data" or "patch") with their group.
struct ArchiveSet {
    // keys and indexSizes run in parallel, one element per archive, and Placement::archive indexes
    // both.
    std::vector<quonKey> keys;
    std::vector<uint64_t> indexSizes;
    quonKey groupKey{};
    uint64_t groupIndexSize = 0;
};

// Writes the objects back to back into archives of at most the cap (a
// larger object has an archive of its own), in E-key order, each with its
// index under "<directory>/", and answers where each object went. The
// objects' memory is given back as their archive is written.
bool PackArchives(const Options& options, const char* directory, std::vector<Object>& objects,
                  uint32_t threads, ArchiveSet* set, std::vector<Placement>* placed,
                  std::string* error) {
    // Objects back to back into archives of at most the cap (a larger object
    // has an archive of its own), in E-key order.
    std::vector<size_t> order(objects.size());
    // Sorting positions instead of the objects leaves the vector as it is, so the indexes that
    // callers keep per file and per key still hold afterwards.
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return memcmp(objects[a].eKey.bytes, objects[b].eKey.bytes, 16) < 0;
    });
    // Runs parallel to objects, not to the sorted order.
    placed->assign(objects.size(), Placement{});
    std::vector<std::vector<size_t>> archiveObjects;
    uint64_t fill = 0;
    for (size_t i : order) {
        const uint64_t size = objects[i].size;
        // With a cap of 100, sizes 60, 30 and 20 give offsets 0 and 60 in archive 0, and the third
        // starts archive 1, because 90 + 20 exceeds 100. An object of 150 is accepted while fill
        // is 0, and the next non-empty object then opens a new archive. Offsets thus never pass
        // the cap, which MakeBuild holds below 4 GiB, so they fit 32 bits.
        if (archiveObjects.empty() || (fill != 0 && fill + size > options.archiveSizeCap)) {
            archiveObjects.emplace_back();
            fill = 0;
        }
        (*placed)[i] = {static_cast<uint32_t>(archiveObjects.size() - 1),
                        static_cast<uint32_t>(fill)};
        archiveObjects.back().push_back(i);
        fill += size;
    }

    // Each archive is named by the key of its index; archives are written on
    // several threads, each from its objects without a copy.
    std::vector<quonCdnIndex> members(archiveObjects.size());
    // These vectors have their full length before the threads start, so each thread writes to
    // element a alone and nothing is reallocated under another thread.
    std::vector<quonKey> archiveKeys(archiveObjects.size());
    std::vector<uint64_t> indexSizes(archiveObjects.size());
    std::vector<std::string> archiveErrors(archiveObjects.size());
    ForEachOnThreads(archiveObjects.size(), threads, [&](size_t a, uint32_t) {
        std::vector<quonCdnIndexEntry> entries;
        uint64_t at = 0;
        for (size_t i : archiveObjects[a]) {
            // The offsets are added up again here and must agree with those in *placed; both walk
            // the same list in the same order.
            entries.push_back({objects[i].eKey, objects[i].size, at});
            at += objects[i].size;
        }
        std::vector<uint8_t> index;
        quonKey& key = archiveKeys[a];
        // The index is built before anything is written, since its key is the file name of both
        // the archive and the index. It is loaded straight back as a member for the group merge
        // below.
        if (!quonCdnIndexBuild(entries, quonCdnIndexLayout(), &index, &key) ||
            members[a].LoadFromMemory(key, index.data(), static_cast<uint32_t>(index.size())) !=
                0) {
            archiveErrors[a] = "cannot build the index of archive " + std::to_string(a);
            return;
        }
        std::vector<std::pair<const void*, size_t>> pieces;
        for (size_t i : archiveObjects[a])
            pieces.push_back({objects[i].data.get(), objects[i].size});
        if (!WritePieces(CdnFilePath(options, directory, key), pieces) ||
            !WriteFile(CdnFilePath(options, directory, key, ".index"), index.data(), index.size()))
            archiveErrors[a] = "cannot write archive " + KeyHex(key);
        // Written: the objects' memory goes back here, on this thread, rather
        // than all of it on one thread at the end.
        for (size_t i : archiveObjects[a]) objects[i].data.reset();
        // Only the size leaves the thread; the index bytes themselves are on disk by now.
        indexSizes[a] = index.size();
    });
    // Going through the slots in archive order makes the reported error the one with the lowest
    // archive number, whichever thread failed first, and keeps keys in line with
    // Placement::archive.
    for (size_t a = 0; a < archiveObjects.size(); ++a) {
        if (!archiveErrors[a].empty()) {
            *error = archiveErrors[a];
            return false;
        }
        set->keys.push_back(archiveKeys[a]);
        set->indexSizes.push_back(indexSizes[a]);
    }

    // The group key is the one the client gets when it merges the members.
    if (!members.empty()) {
        std::vector<uint8_t> group;
        // The members go in by archive order, the order in which the CDN configuration later lists
        // them. The merged index is not written out; its key and size are what the configuration
        // needs.
        if (quonCdnIndexMergeGroup(members.data(), static_cast<uint32_t>(members.size()),
                                   &set->groupKey, &group) != 0) {
            *error = std::string("cannot merge the ") + directory + " archive group";
            return false;
        }
        set->groupIndexSize = group.size();
    }

    return true;
}

// Accepts only a JSON string of exactly 32 hex digits, two for each of the 16 key bytes. A null
// value, which stands in for a missing field below, is refused by the type check.
bool HexKey(const nlohmann::json& value, quonKey* key) {
    if (!value.is_string()) return false;
    const std::string text = value.get<std::string>();
    return text.size() == 32 && zcHexDecode(key->bytes, 16, text.data(), 32) == 16;
}

bool IsBlockTable(const std::string& eSpec) {
    return quonESpecGetEncodingKind(eSpec.data(), eSpec.data() + eSpec.size()) ==
           QUON_ENCODING_KIND_BLOCK_TABLE;
}

// A file of the earlier build, as its summary lists it.
struct BaseFile {
    std::string path;
    quonKey cKey{}, eKey{};
    uint64_t cSize = 0;
    uint32_t eSize = 0;
    std::string eSpec;
};

// Reads back the "files" list in the form MakeBuild writes to summary.json, so a field renamed
// there has to be renamed here too. One bad entry fails the whole summary.
bool ReadBaseSummary(const std::string& path, std::vector<BaseFile>* files, std::string* error) {
    std::vector<uint8_t> bytes;
    if (path.empty() || !ReadFile(path, &bytes)) {
        *error = "cannot read the earlier build's summary '" + path + "'";
        return false;
    }
    // With exceptions turned off, broken JSON gives a discarded value, which the next check turns
    // into an error text.
    const nlohmann::json json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("files") ||
        !json["files"].is_array()) {
        *error = "'" + path + "' is no build summary";
        return false;
    }
    for (const nlohmann::json& f : json["files"]) {
        BaseFile file;
        // value() with a null default lets a missing field and one of the wrong type fail the same
        // check, so the get calls below cannot throw on a type mismatch.
        if (!f.is_object() || !f.contains("path") || !f["path"].is_string() ||
            !HexKey(f.value("c-key", nlohmann::json()), &file.cKey) ||
            !HexKey(f.value("e-key", nlohmann::json()), &file.eKey) ||
            !f.value("c-size", nlohmann::json()).is_number_unsigned() ||
            !f.value("e-size", nlohmann::json()).is_number_unsigned() ||
            !f.value("e-spec", nlohmann::json()).is_string()) {
            *error = "'" + path + "' lists a file without path, keys, sizes or e-spec";
            return false;
        }
        file.path = f["path"].get<std::string>();
        file.cSize = f["c-size"].get<uint64_t>();
        file.eSize = static_cast<uint32_t>(f["e-size"].get<uint64_t>());
        file.eSpec = f["e-spec"].get<std::string>();
        files->push_back(file);
    }
    return true;
}

// A file of the earlier build read from its folder: it must be what the
// summary says it was.
bool ReadBaseContent(const Options& options, const BaseFile& base, std::vector<uint8_t>* out,
                     std::string* error) {
    quonKey md5;
    // The cheap size comparison comes first and spares the hash for a file that plainly differs. A
    // patch made from other bytes than the summary's would not apply to what clients hold under
    // that key.
    if (ReadFile(fs::path(options.patchBaseInput) / base.path, out) && out->size() == base.cSize) {
        zcMD5(md5.bytes, out->data(), static_cast<uint32_t>(out->size()));
        if (md5 == base.cKey) return true;
    }
    *error = "the earlier build's '" + base.path + "' is missing or not what its summary lists";
    return false;
}

// Stores bytes unencoded under a key chosen by the caller. The key is not computed here, because
// the patch manifest goes by the MD5 of its header and not of all its bytes. The minimum of one
// byte keeps an empty input from asking for zero.
bool PlainObject(const std::vector<uint8_t>& bytes, const quonKey& key, Object* object) {
    auto* data = static_cast<uint8_t*>(
        quonGetTemporaryAllocator()->Allocate(std::max<size_t>(bytes.size(), 1), 8));
    if (!data) return false;
    memcpy(data, bytes.data(), bytes.size());
    object->eKey = key;
    object->data.reset(data);
    object->size = static_cast<uint32_t>(bytes.size());
    object->eSpec = "n";
    return true;
}

// What the patches from an earlier build add to a build.
struct PatchOutput {
    std::vector<Object> objects;             // the patch files, for the patch archives
    // Positions into objects, which is also how PackArchives numbers its placements; MakeBuild
    // uses the map to find the archive and offset of each patch.
    std::map<std::string, size_t> objectOf;  // patch key text -> object
    std::vector<uint8_t> manifest;
    std::vector<uint8_t> index;  // decoded; empty without one
    // One entry per bsdiff patch, in file order, for the text of the patch configuration.
    std::vector<PatchConfigEntry> configEntries;
};

// The patches of every file that changed since the earlier build: a
// ZBSDIFF1 patch each, and with an index also a block-diff patch between
// block tables and re-encode entries for content kept under another
// encoding. The diffs run on several threads; the results are taken in
// file order, so every run gives the same bytes.
bool MakePatches(const Options& options, const std::vector<File>& files,
                 const std::vector<size_t>& fileObject, const std::vector<Object>& objects,
                 uint32_t threads, Build* build, PatchOutput* out, std::string* error) {
    std::vector<BaseFile> base;
    if (!ReadBaseSummary(options.patchBaseSummary, &base, error)) return false;
    // Both maps, and later the work list, point into base, so base must not grow from here on.
    std::map<std::string, const BaseFile*> byPath, byContent;
    for (const BaseFile& b : base) {
        byPath.emplace(b.path, &b);
        // For content listed under several paths the first entry stays, as emplace does not
        // replace. Empty files are left out: they have no object to encode again.
        if (b.cSize != 0) byContent.emplace(KeyHex(b.cKey), &b);
    }
    // One changed file with its results. A thread fills the diffs and the error, and the loop
    // after the threads turns them into patches.
    struct Work {
        size_t file;
        const BaseFile* base;
        std::vector<uint8_t> bsDiff, blockDiff;
        bool blockDiffMade = false;
        uint32_t targetHeaderSize = 0;
        std::string error;
    };
    std::vector<Work> work;
    std::vector<std::pair<size_t, const BaseFile*>> reEncode;
    // Used as a set; the bool carries no meaning.
    std::map<std::string, bool> targets;  // one patch per target E-key
    for (size_t f = 0; f < files.size(); ++f) {
        const File& file = files[f];
        // Empty files have no object to patch towards. Of several files with the same E-key the
        // first in path order decides, and the later ones are passed over.
        if (file.eSize == 0 || !targets.emplace(KeyHex(file.eKey), true).second) continue;
        auto same = byPath.find(file.path);
        // Same path, other content: this is a diff. The test comes before the search by content,
        // so a changed file is diffed even if its new content existed elsewhere in the earlier
        // build.
        if (same != byPath.end() && same->second->cSize != 0 &&
            !(same->second->cKey == file.cKey)) {
            work.push_back({f, same->second, {}, {}, false, 0, {}});
            continue;
        }
        auto content = byContent.find(KeyHex(file.cKey));
        // Content the earlier build already had, but under another E-key, needs no patch file,
        // only an index entry saying how to encode it again. With the same E-key nothing is needed
        // at all.
        if (options.patchIndex && content != byContent.end() &&
            !(content->second->eKey == file.eKey) && content->second->eSize != 0)
            reEncode.emplace_back(f, content->second);
    }
    ForEachOnThreads(work.size(), threads, [&](size_t i, uint32_t) {
        Work& w = work[i];
        const File& file = files[w.file];
        std::vector<uint8_t> was, now;
        // The base is read and checked per patch, so a damaged earlier folder fails the build only
        // where one of its files is really used.
        if (!ReadBaseContent(options, *w.base, &was, &w.error)) return;
        quonKey md5;
        // The raw input was not kept after encoding, so it is read a second time, and the hash
        // shows whether it is still the content that the C-key names.
        if (ReadFile(fs::path(options.input) / file.path, &now))
            zcMD5(md5.bytes, now.data(), static_cast<uint32_t>(now.size()));
        if (!(md5 == file.cKey)) {
            w.error = "'" + file.path + "' changed while the build was made";
            return;
        }
        w.bsDiff = MakeBsDiffPatch(was.data(), was.size(), now.data(), now.size());
        // A block diff works on the encoded forms, so both sides have to be block tables. A target
        // that fell back to plain "n" drops out here and keeps just its bsdiff patch.
        if (!options.patchIndex || !IsBlockTable(w.base->eSpec) || !IsBlockTable(file.eSpec))
            return;
        Object encodedBase;
        std::string ignored;
        // The earlier encoded bytes are not read from anywhere but made again from the content.
        // Only an equal E-key shows that they are the bytes clients have; otherwise the block diff
        // is left out without an error.
        if (!Encode(was.data(), was.size(), w.base->cKey, w.base->eSpec, &encodedBase, &ignored) ||
            !(encodedBase.eKey == w.base->eKey))
            return;  // the earlier build's encoder differs: no block diff
        // Reads the encoded bytes of the new build, so this has to happen before PackArchives
        // frees them. Several threads may read the same object, and none changes it.
        const Object& target = objects[fileObject[w.file]];
        w.blockDiffMade = MakeBlockDiffPatch(encodedBase.data.get(), encodedBase.size, w.base->eKey,
                                             target.data.get(), target.size, file.eKey,
                                             &w.blockDiff, &w.targetHeaderSize);
    });

    // Stores one patch file and answers its key. Empty bytes give the zero key and no object,
    // which later code takes to mean that the patch has no file.
    auto addPatchFile = [&](const std::vector<uint8_t>& bytes, quonKey* key) {
        *key = quonKey{};
        if (bytes.empty()) return true;
        zcMD5(key->bytes, bytes.data(), static_cast<uint32_t>(bytes.size()));
        // Two files with identical patches share one object. The map records the current count,
        // which is the position that emplace_back fills next.
        if (!out->objectOf.emplace(KeyHex(*key), out->objects.size()).second) return true;
        out->objects.emplace_back();
        if (PlainObject(bytes, *key, &out->objects.back())) return true;
        *error = "out of memory for a patch of " + std::to_string(bytes.size()) + " bytes";
        return false;
    };
    std::vector<PatchManifestTarget> manifestTargets;
    PatchIndexContent index;
    for (Work& w : work) {
        if (!w.error.empty()) {
            *error = w.error;
            return false;
        }
        const File& file = files[w.file];
        Patch patch;
        patch.path = file.path;
        patch.targetEKey = file.eKey;
        patch.baseEKey = w.base->eKey;
        if (!addPatchFile(w.bsDiff, &patch.patchKey)) return false;
        patch.patchSize = static_cast<uint32_t>(w.bsDiff.size());
        build->patches.push_back(patch);
        // The same record goes into the manifest and the configuration entry, so the two cannot
        // disagree about base, key or size.
        const PatchOfTarget of{w.base->eKey, w.base->cSize, patch.patchKey, patch.patchSize};
        manifestTargets.push_back({file.cKey, file.cSize, {of}});
        PatchConfigEntry entry;
        entry.targetCKey = file.cKey;
        entry.targetCSize = static_cast<uint32_t>(file.cSize);
        entry.targetEKey = file.eKey;
        entry.targetESize = file.eSize;
        entry.targetESpec = file.eSpec;
        entry.patches = {of};
        out->configEntries.push_back(entry);
        // Collected even without an index; the option is looked at only when the index would be
        // written.
        index.bsDiff.push_back({file.eKey, w.base->eKey, static_cast<uint32_t>(w.base->cSize),
                                w.base->eSpec, patch.patchKey, patch.patchSize});
        if (!w.blockDiffMade) continue;
        // Reuses the record just stored, whose path, target and base are the same; only type, key
        // and size change for the second patch of this file.
        patch.type = Patch::kBlockDiff;
        if (!addPatchFile(w.blockDiff, &patch.patchKey)) return false;
        patch.patchSize = static_cast<uint32_t>(w.blockDiff.size());
        build->patches.push_back(patch);
        index.blockDiff.push_back({file.eKey, w.base->eKey, static_cast<uint32_t>(w.base->cSize),
                                   patch.patchKey, patch.patchSize, w.targetHeaderSize});
    }
    // Re-encode records come after all diffs, again in file order. They get no patch key, so
    // MakeBuild gives them no archive position and the summary leaves their key empty.
    for (const auto& [f, b] : reEncode) {
        Patch patch;
        patch.type = Patch::kReEncode;
        patch.path = files[f].path;
        patch.targetEKey = files[f].eKey;
        patch.baseEKey = b->eKey;
        build->patches.push_back(patch);
        index.reEncode.push_back(
            {files[f].eKey, b->eKey, static_cast<uint32_t>(b->cSize), b->eSpec});
    }
    // Also sets the manifest key, on which MakeBuild decides whether the build has a patch
    // configuration.
    out->manifest = WritePatchManifest(manifestTargets, &build->patchManifestKey);
    build->patchManifestSize = static_cast<uint32_t>(out->manifest.size());
    if (options.patchIndex && !build->patches.empty()) out->index = WritePatchIndex(index);
    return true;
}

}  // namespace

// Appends one rule per pattern, so a tag with two patterns gives two rules of the same name and
// type, which GroupTags joins again. Rules added before an error stay in *rules.
bool ParseTagRules(const std::string& text, std::vector<TagRule>* rules, std::string* error) {
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_array()) {
        *error = "tags must be a JSON array of {\"name\", \"type\", \"patterns\"}";
        return false;
    }
    for (const nlohmann::json& tag : json) {
        if (!tag.is_object() || !tag.contains("name") || !tag["name"].is_string()) {
            *error = "every tag needs a \"name\" text";
            return false;
        }
        // Without a "type" the rule keeps the default that TagRule gives it.
        TagRule rule;
        rule.name = tag["name"].get<std::string>();
        if (tag.contains("type")) {
            if (!tag["type"].is_number_unsigned() || tag["type"].get<uint64_t>() > 0xFFFF) {
                *error = "tag '" + rule.name + "': \"type\" must be a number from 0 to 65535";
                return false;
            }
            // Fits, as the check above limits the value to 65535.
            rule.type = static_cast<uint16_t>(tag["type"].get<uint64_t>());
        }
        std::vector<std::string> patterns;
        // Both spellings are read, and a tag may use both at once; their patterns are added up.
        for (const char* field : {"pattern", "patterns"}) {
            if (!tag.contains(field)) continue;
            const nlohmann::json& value = tag[field];
            // A single text is wrapped into an array of one, so "pattern": "a*" and "patterns":
            // ["a*"] take the same path.
            for (const nlohmann::json& p :
                 value.is_array() ? value : nlohmann::json::array({value})) {
                if (!p.is_string()) {
                    *error = "tag '" + rule.name + "': patterns must be texts";
                    return false;
                }
                patterns.push_back(p.get<std::string>());
            }
        }
        if (patterns.empty()) {
            *error = "tag '" + rule.name + "' names no \"pattern\" or \"patterns\"";
            return false;
        }
        for (const std::string& p : patterns) {
            // The added slashes make ".." at the start, in the middle and at the end look alike:
            // "../a" becomes "/../a/" and "a/.." becomes "/a/../", while "a..b" is left alone.
            const std::string padded = "/" + p + "/";
            if (p.empty() || p[0] == '/') {
                *error = "tag '" + rule.name + "': pattern '" + p + "' is empty or absolute";
                return false;
            }
            if (padded.find("/../") != std::string::npos) {
                *error = "tag '" + rule.name + "': pattern '" + p + "' climbs out with \"..\"";
                return false;
            }
            // The one rule object is changed and copied for each pattern, so name and type carry
            // over.
            rule.pattern = p;
            rules->push_back(rule);
        }
    }
    return true;
}

// 32 hex digits and the closing zero. The text form also serves as the key of the maps from object
// key to position.
std::string KeyHex(const quonKey& key) {
    char hex[33];
    zcKeyToHexString(hex, key.bytes);
    return hex;
}

// The keys must already be set in build, so MakeBuild calls this after the configurations are
// written.
platform_server::VersionsRow VersionsRowOf(const Build& build, const std::string& region,
                                           uint32_t buildId) {
    platform_server::VersionsRow row;
    row.region = region;
    row.buildConfig = KeyHex(build.buildConfigKey);
    row.cdnConfig = KeyHex(build.cdnConfigKey);
    row.buildId = buildId;
    row.versionsName = "make-build";
    // An all-zero key means that no product configuration was given, and the field is then left at
    // its default.
    if (!build.productConfigKey.IsZero()) row.productConfig = KeyHex(build.productConfigKey);
    return row;
}

// Hosts and servers are left to the caller; MakeBuild fills them from the options.
platform_server::CdnsRow CdnsRowOf(const std::string& name, const std::string& cdnPath) {
    platform_server::CdnsRow row;
    row.name = name;
    row.path = cdnPath;
    row.configPath = cdnPath + "/config";
    return row;
}

// The one place that builds paths below the CDN folder, used for archives, indexes and
// configurations alike. The suffix goes directly behind the key, so an index lies beside its
// archive.
std::string CdnFilePath(const Options& options, const char* directory, const quonKey& key,
                        const char* suffix) {
    char keyPath[39];
    quonFormatCdnKeyPath(keyPath, key);
    return options.output + "/" + options.cdnPath + "/" + directory + "/" + keyPath + suffix;
}

// Counts the CPUs this process may run on, which can be fewer than the machine has, for example
// under taskset or in a container tied to certain CPUs.
uint32_t DefaultThreads() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<uint32_t>(CPU_COUNT(&set));
    // Reached if the affinity call fails, as it does where the kernel's CPU mask is larger than
    // cpu_set_t. hardware_concurrency may answer 0, hence the minimum of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

// *build starts out fresh, so nothing from an earlier call remains. On failure it may be partly
// filled and files already written stay on disk, but the version tables are written only after the
// archives and configurations they lead to.
bool MakeBuild(const Options& options, Build* build, std::string* error) {
    *build = Build();
    std::error_code ec;
    if (!fs::is_directory(options.input, ec)) {
        *error = "input '" + options.input + "' is not a folder";
        return false;
    }
    // The name becomes a folder below the output, so a slash or a dot name would put the tables
    // somewhere else.
    if (options.product.empty() || options.product.find('/') != std::string::npos ||
        options.product == "." || options.product == "..") {
        *error = "the product name '" + options.product + "' is no single folder name";
        return false;
    }
    // A cap of 0 makes no sense, and one of 4 GiB or more would allow offsets that do not fit into
    // 32 bits.
    if (options.archiveSizeCap == 0 || options.archiveSizeCap >= kMaxFileSize) {
        *error = "the archive size cap must be between 1 byte and 4 GiB";
        return false;
    }
    // Files in byte order of their relative paths, so that every run agrees.
    std::vector<std::string> paths;
    // The error_code forms end the loop on a listing error instead of throwing, which is why ec
    // has to be checked after the loop: a half-read folder would otherwise pass for a small one.
    for (auto it = fs::recursive_directory_iterator(options.input, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_symlink()) {
            *error = "'" + it->path().string() + "' is a symbolic link";
            return false;
        }
        // Folders are not recorded themselves; an empty one leaves no trace in the build.
        if (!it->is_regular_file()) continue;
        if (it->file_size() >= kMaxFileSize) {
            *error = "'" + it->path().string() + "' is 4 GiB or larger";
            return false;
        }
        paths.push_back(fs::relative(it->path(), options.input).generic_string());
    }
    if (ec) {
        *error = "cannot list '" + options.input + "': " + ec.message();
        return false;
    }
    std::sort(paths.begin(), paths.end());
    std::map<std::string, std::string> folded;
    for (const std::string& path : paths) {
        // Finds the text only at position 0, so "data/x" is refused while "maps/data/x" is
        // accepted.
        if (path.rfind("data/", 0) == 0) {
            *error = "'" + path + "' lies in a top-level \"data/\" folder";
            return false;
        }
        std::string lower = path;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The map goes from the lower-case path to the path as written, so the message can name
        // both: "Readme.txt" and "README.TXT" meet at "readme.txt".
        auto [it, added] = folded.emplace(lower, path);
        if (!added) {
            *error = "'" + path + "' and '" + it->second + "' differ only in case";
            return false;
        }
    }

    // Rules from the options come first and those of the tag file after them, which decides the
    // order of new tag names in GroupTags.
    std::vector<TagRule> rules = options.tags;
    if (!ReadTagRules(options, &rules, error)) return false;
    std::vector<TagGroup> groups;
    if (!GroupTags(rules, &groups, error)) return false;

    // Encode every file, on several threads; the results are taken in path
    // order, so an object shared by several files is stored once and every
    // run gives the same bytes.
    std::vector<Encoded> encoded(paths.size());
    // An option of 0 means one thread per usable CPU.
    const uint32_t threads = options.threads ? options.threads : DefaultThreads();
    // The largest files start first, so that no thread is left with a large
    // one at the end.
    std::vector<std::pair<uint64_t, size_t>> bySize(paths.size());
    for (size_t i = 0; i < paths.size(); ++i)
        bySize[i] = {fs::file_size(fs::path(options.input) / paths[i], ec), i};
    std::sort(bySize.begin(), bySize.end(), std::greater<>());
    // Uses the same bound as ForEachOnThreads, so each thread number has a buffer: 8 threads and 3
    // files give 3 of both. If one bound changes, the other must follow.
    std::vector<ReadBuffer> buffers(std::min<size_t>(threads, std::max<size_t>(paths.size(), 1)));
    ForEachOnThreads(paths.size(), threads, [&](size_t k, uint32_t thread) {
        // k counts by size and i by path. The result goes to the slot of the path, so the size
        // order affects the timing but not the output.
        const size_t i = bySize[k].second;
        Encoded& e = encoded[i];
        ReadBuffer& content = buffers[thread];
        if (!content.Read(fs::path(options.input) / paths[i])) {
            e.error = "cannot read '" + paths[i] + "'";
            return;
        }
        if (content.size() >= kMaxFileSize) {  // grew since it was listed
            e.error = "'" + paths[i] + "' is 4 GiB or larger";
            return;
        }
        e.cSize = content.size();
        zcMD5(e.cKey.bytes, content.data(), static_cast<uint32_t>(content.size()));
        // An empty file keeps its size of 0 and the MD5 of no bytes; it is never encoded, and the
        // loop below gives it no object.
        if (content.size() == 0) return;
        if (!Encode(content.data(), content.size(), e.cKey, options.eSpec, &e.object, &e.error))
            e.error = "'" + paths[i] + "': " + e.error;
    });

    std::vector<Object> objects;
    std::map<std::string, size_t> objectOf;  // E-key text -> object
    // Per file the position of its object, or SIZE_MAX for an empty file. The positions stay right
    // because objects is only ever appended to.
    std::vector<size_t> fileObject;
    for (size_t i = 0; i < paths.size(); ++i) {
        Encoded& e = encoded[i];
        // The first failure in path order is reported, whichever thread met one first.
        if (!e.error.empty()) {
            *error = e.error;
            return false;
        }
        File file;
        file.path = paths[i];
        file.cSize = e.cSize;
        file.cKey = e.cKey;
        if (e.cSize == 0) {
            file.eKey = file.cKey;  // no CDN object for an empty file
            build->files.push_back(file);
            fileObject.push_back(SIZE_MAX);
            continue;
        }
        file.eKey = e.object.eKey;
        file.eSize = e.object.size;
        file.eSpec = e.object.eSpec;
        // Two files with the same encoded bytes get the same position: the second emplace finds
        // the first entry and its own copy is not moved out. The size taken here is the position
        // of the push_back below.
        auto [it, added] = objectOf.emplace(KeyHex(file.eKey), objects.size());
        if (added) objects.push_back(std::move(e.object));
        fileObject.push_back(it->second);
        build->files.push_back(file);
    }
    // Gives back the buffers of the duplicates that were not moved into objects.
    encoded.clear();

    // The tables: install manifest over the files, download manifest over the
    // objects, then the encoding table over everything but itself.
    std::vector<EncodingEntry> encoding;
    std::vector<InstallEntry> install;
    std::vector<Tag> installTags, downloadTags;
    for (const TagGroup& group : groups) {
        installTags.push_back({group.name, group.type, {}});
        downloadTags.push_back({group.name, group.type, {}});
    }
    // Maps E-key text to a position in download, since files that share an object share one entry
    // there.
    std::map<std::string, uint32_t> downloadIndex;
    std::vector<DownloadEntry> download;
    for (size_t f = 0; f < build->files.size(); ++f) {
        const File& file = build->files[f];
        install.push_back({file.path, file.cKey, static_cast<uint32_t>(file.cSize)});
        encoding.push_back({file.cKey, file.cSize, file.eKey, file.eSize,
                            fileObject[f] == SIZE_MAX ? std::string("n") : file.eSpec});
        // Stays at the maximum for an empty file, which has no download entry and so must not
        // appear in a download tag.
        uint32_t d = UINT32_MAX;
        if (fileObject[f] != SIZE_MAX) {
            auto [it, added] =
                downloadIndex.emplace(KeyHex(file.eKey), static_cast<uint32_t>(download.size()));
            if (added) download.push_back({file.eKey, file.eSize, 0});
            d = it->second;
        }
        for (size_t t = 0; t < groups.size(); ++t) {
            if (!groups[t].Matches(file.path)) continue;
            // Install has one entry per file in the same order, so f is its index there; the
            // download tag needs d instead, which differs as soon as a file is empty or shares its
            // object.
            installTags[t].entries.push_back(static_cast<uint32_t>(f));
            if (d != UINT32_MAX) downloadTags[t].entries.push_back(d);
        }
    }
    // Encodes one table and adds it to the objects. With listed set it also gets a line in the
    // encoding table, which helps only as long as that table has not been written.
    auto addTable = [&](const std::vector<uint8_t>& bytes, TableKeys* keys, bool listed) {
        Object object;
        zcMD5(keys->cKey.bytes, bytes.data(), static_cast<uint32_t>(bytes.size()));
        if (!Encode(bytes.data(), bytes.size(), keys->cKey, kTableESpec, &object, error))
            return false;
        keys->cSize = bytes.size();
        // Key and size are taken before the object is moved away below.
        keys->eKey = object.eKey;
        keys->eSize = object.size;
        if (listed)
            encoding.push_back({keys->cKey, keys->cSize, keys->eKey, keys->eSize, kTableESpec});
        if (objectOf.emplace(KeyHex(object.eKey), objects.size()).second)
            objects.push_back(std::move(object));
        return true;
    };
    // The order matters: the first two calls add their own entries to encoding, and || evaluates
    // the third only afterwards, so the encoding table covers both manifests. It cannot list
    // itself; the build configuration carries its keys.
    if (!addTable(WriteInstallManifest(install, installTags), &build->install, true) ||
        !addTable(WriteDownloadManifest(download, downloadTags), &build->download, true) ||
        !addTable(WriteEncodingTable(encoding), &build->encoding, false)) {
        *error = "cannot encode the build's tables: " + *error;
        return false;
    }

    // Patches from the earlier build: the patch files go to the patch
    // archives; the manifest (stored plain under the MD5 of its header) and
    // the index join the build's own objects.
    PatchOutput patches;
    // Has to come before packing, because block diffs read the encoded bytes in objects.
    if (!options.patchBaseInput.empty()) {
        if (!MakePatches(options, build->files, fileObject, objects, threads, build, &patches,
                         error))
            return false;
        if (!patches.manifest.empty() &&
            objectOf.emplace(KeyHex(build->patchManifestKey), objects.size()).second) {
            objects.emplace_back();
            if (!PlainObject(patches.manifest, build->patchManifestKey, &objects.back())) {
                *error = "out of memory for the patch manifest";
                return false;
            }
        }
        // Not listed, as the encoding table is finished by now; the build configuration names the
        // index directly.
        if (!patches.index.empty() && !addTable(patches.index, &build->patchIndex, false)) {
            *error = "cannot encode the patch index: " + *error;
            return false;
        }
    }
    std::vector<Object>& patchObjects = patches.objects;
    const std::map<std::string, size_t>& patchObjectOf = patches.objectOf;

    ArchiveSet data;
    std::vector<Placement> placed;
    // The last use of the object bytes. An object added after this call would be in no archive.
    if (!PackArchives(options, "data", objects, threads, &data, &placed, error)) return false;
    build->archives = data.keys;
    build->archiveIndexSizes = data.indexSizes;
    build->archiveGroupKey = data.groupKey;
    build->archiveGroupIndexSize = data.groupIndexSize;
    for (size_t f = 0; f < build->files.size(); ++f) {
        // An empty file has no placement, and SIZE_MAX would index far outside placed.
        if (fileObject[f] == SIZE_MAX) continue;
        build->files[f].archive = placed[fileObject[f]].archive;
        build->files[f].offset = placed[fileObject[f]].offset;
    }
    ArchiveSet patchArchives;
    if (!patchObjects.empty()) {
        std::vector<Placement> patchPlaced;
        if (!PackArchives(options, "patch", patchObjects, threads, &patchArchives, &patchPlaced,
                          error))
            return false;
        build->patchArchives = patchArchives.keys;
        build->patchArchiveIndexSizes = patchArchives.indexSizes;
        build->patchArchiveGroupKey = patchArchives.groupKey;
        build->patchArchiveGroupIndexSize = patchArchives.groupIndexSize;
        for (Patch& patch : build->patches) {
            // Re-encode records have no file of their own and keep their default position.
            if (patch.patchKey.IsZero()) continue;
            // at() finds every such key, because MakePatches registers each patch file under its
            // key when it stores it.
            const size_t i = patchObjectOf.at(KeyHex(patch.patchKey));
            patch.archive = patchPlaced[i].archive;
            patch.offset = patchPlaced[i].offset;
        }
    }

    std::string text = "# CDN Configuration\n\n";
    if (!build->archives.empty()) {
        text += "archives =";
        for (const quonKey& k : build->archives) text += " " + KeyHex(k);
        text += "\narchives-index-size =";
        // The sizes stand in the same order as the archive keys above them, so the n-th size
        // belongs to the n-th key.
        for (uint64_t s : build->archiveIndexSizes) text += " " + std::to_string(s);
        text += "\narchive-group = " + KeyHex(build->archiveGroupKey) +
                "\narchive-group-index-size = " + std::to_string(build->archiveGroupIndexSize) +
                "\n";
    }
    if (!build->patchArchives.empty()) {
        text += "patch-archives =";
        for (const quonKey& k : build->patchArchives) text += " " + KeyHex(k);
        text += "\npatch-archives-index-size =";
        for (uint64_t s : build->patchArchiveIndexSizes) text += " " + std::to_string(s);
        text += "\npatch-archive-group = " + KeyHex(build->patchArchiveGroupKey) +
                "\npatch-archive-group-index-size = " +
                std::to_string(build->patchArchiveGroupIndexSize) + "\n";
    }
    build->cdnConfig = text;
    // A configuration is named by the MD5 of its text, so the text must be complete here; even a
    // changed space gives another key and file name.
    zcMD5(build->cdnConfigKey.bytes, text.data(), static_cast<uint32_t>(text.size()));
    if (!WriteFile(CdnFilePath(options, "config", build->cdnConfigKey), text.data(), text.size())) {
        *error = "cannot write the CDN configuration";
        return false;
    }

    // Gives two lines per table, content first and encoded second, such as "install = <c-key>
    // <e-key>" and "install-size = 100 60".
    auto line = [](const char* name, const TableKeys& k) {
        return std::string(name) + " = " + KeyHex(k.cKey) + " " + KeyHex(k.eKey) + "\n" + name +
               "-size = " + std::to_string(k.cSize) + " " + std::to_string(k.eSize) + "\n";
    };
    // The patch configuration names the patch manifest and lists every
    // bsdiff patch once more as a "patch-entry".
    std::string patchLines;
    if (!build->patchManifestKey.IsZero()) {
        build->patchConfig = PatchConfigText(build->patchManifestKey, build->patchManifestSize,
                                             patches.configEntries);
        // The patch configuration has to be finished before the build configuration, which quotes
        // its key.
        zcMD5(build->patchConfigKey.bytes, build->patchConfig.data(),
              static_cast<uint32_t>(build->patchConfig.size()));
        if (!WriteFile(CdnFilePath(options, "config", build->patchConfigKey),
                       build->patchConfig.data(), build->patchConfig.size())) {
            *error = "cannot write the patch configuration";
            return false;
        }
        patchLines = "patch = " + KeyHex(build->patchManifestKey) +
                     "\npatch-size = " + std::to_string(build->patchManifestSize) +
                     "\npatch-config = " + KeyHex(build->patchConfigKey) + "\n";
    }
    // Asks for the index's own E-key, so the line is left out when no index was asked for or there
    // was nothing to put into it.
    if (!build->patchIndex.eKey.IsZero()) patchLines += line("patch-index", build->patchIndex);
    build->buildConfig = "# Build Configuration\n\n" + line("encoding", build->encoding) +
                         line("install", build->install) + line("download", build->download) +
                         patchLines + "build-name = make-build\nclient-version = 3.0.0\n";
    zcMD5(build->buildConfigKey.bytes, build->buildConfig.data(),
          static_cast<uint32_t>(build->buildConfig.size()));
    if (!WriteFile(CdnFilePath(options, "config", build->buildConfigKey), build->buildConfig.data(),
                   build->buildConfig.size())) {
        *error = "cannot write the build configuration";
        return false;
    }

    if (!options.productConfigFile.empty()) {
        std::vector<uint8_t> productConfig;
        if (!ReadFile(options.productConfigFile, &productConfig)) {
            *error = "cannot read the product configuration " + options.productConfigFile;
            return false;
        }
        // The bytes are stored as they were read. The key must be set before VersionsRowOf runs,
        // which leaves the field out while it is zero.
        zcMD5(build->productConfigKey.bytes, productConfig.data(),
              static_cast<uint32_t>(productConfig.size()));
        if (!WriteFile(CdnFilePath(options, "config", build->productConfigKey),
                       productConfig.data(), productConfig.size())) {
            *error = "cannot write the product configuration";
            return false;
        }
    }

    // From here on the output refers to this build. The archives and configurations the tables
    // lead to are complete by now, so a failure further up leaves the previous tables in place.
    const platform_server::VersionsRow versions =
        VersionsRowOf(*build, options.region, options.buildId);
    platform_server::CdnsRow cdns = CdnsRowOf(options.region, options.cdnPath);
    // Each host is listed twice, bare as a host and with its scheme as a server.
    for (const std::string& host : options.cdnHosts) {
        cdns.hosts.push_back(host);
        cdns.servers.push_back("http://" + host);
    }
    build->versionsTable = platform_server::VersionsTable({versions});
    build->cdnsTable = platform_server::CdnsTable({cdns});
    const std::string service = options.output + "/version-service/" + options.product;
    if (!WriteFile(service + "/versions", build->versionsTable.data(),
                   build->versionsTable.size()) ||
        !WriteFile(service + "/cdns", build->cdnsTable.data(), build->cdnsTable.size())) {
        *error = "cannot write the version service's tables";
        return false;
    }
    const std::string served = options.output + "/" + options.product;
    // An optional second copy of the same two tables, directly under the product's folder.
    if (options.servedTables &&
        (!WriteFile(served + "/versions", build->versionsTable.data(),
                    build->versionsTable.size()) ||
         !WriteFile(served + "/cdns", build->cdnsTable.data(), build->cdnsTable.size()))) {
        *error = "cannot write the served tables";
        return false;
    }

    nlohmann::json summary;
    summary["build-config"] = KeyHex(build->buildConfigKey);
    summary["encoding"] = KeyHex(build->encoding.eKey);
    summary["cdn-path"] = options.cdnPath;
    summary["product"] = options.product;
    summary["cdn-config"] = KeyHex(build->cdnConfigKey);
    summary["archive-group"] = KeyHex(build->archiveGroupKey);
    summary["archives"] = nlohmann::json::array();
    for (const quonKey& k : build->archives) summary["archives"].push_back(KeyHex(k));
    summary["files"] = nlohmann::json::array();
    for (const File& f : build->files) {
        // ReadBaseSummary reads path, keys, sizes and e-spec back when a later build makes patches
        // from this one. An empty file has encoded size 0, so its archive is an empty text and
        // archives is not indexed for it.
        summary["files"].push_back({{"path", f.path},
                                    {"c-key", KeyHex(f.cKey)},
                                    {"c-size", f.cSize},
                                    {"e-key", KeyHex(f.eKey)},
                                    {"e-size", f.eSize},
                                    {"e-spec", f.cSize ? f.eSpec : std::string("n")},
                                    {"archive", f.eSize ? KeyHex(build->archives[f.archive]) : ""},
                                    {"offset", f.offset}});
    }
    if (!build->patchManifestKey.IsZero()) {
        summary["patch-manifest"] = KeyHex(build->patchManifestKey);
        summary["patch-config"] = KeyHex(build->patchConfigKey);
    }
    if (!build->patchIndex.eKey.IsZero()) summary["patch-index"] = KeyHex(build->patchIndex.eKey);
    if (!build->productConfigKey.IsZero())
        summary["product-config"] = KeyHex(build->productConfigKey);
    if (!build->patches.empty()) {
        summary["patches"] = nlohmann::json::array();
        for (const Patch& p : build->patches) {
            // A zero patch key marks a re-encode record or an empty patch; key and archive are
            // then empty texts, so patchArchives, which may be empty, is not touched.
            const bool file = !p.patchKey.IsZero();
            summary["patches"].push_back(
                {{"type", p.type},
                 {"path", p.path},
                 {"target-e-key", KeyHex(p.targetEKey)},
                 {"base-e-key", KeyHex(p.baseEKey)},
                 {"patch-key", file ? KeyHex(p.patchKey) : ""},
                 {"patch-size", p.patchSize},
                 {"archive", file ? KeyHex(build->patchArchives[p.archive]) : ""},
                 {"offset", p.offset}});
        }
    }
    const std::string json = summary.dump(2) + "\n";
    // Written last, so a summary of this build appears only once everything it lists is in place.
    if (!WriteFile(options.output + "/summary.json", json.data(), json.size())) {
        *error = "cannot write the summary";
        return false;
    }
    return true;
}

}  // namespace make_build
