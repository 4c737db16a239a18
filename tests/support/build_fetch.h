#pragma once

// Fetches a whole made build into an instance's main container the way an
// initialised instance does it: the encoding table and the install
// manifest made resident by a container batch, the table read, the manifest
// walked, then every content file the container lacks fetched by one more
// batch, files that fail their checks fetched once more. Then checks every
// stored file against the build's input folder. Used by the end-to-end test
// and the benchmark (no test framework here).

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quon/src/async_state/async_batch_download_container_state.h"
#include "quon/src/async_state/async_e_table_init_state.h"
#include "quon/src/codec/decode.h"
#include "quon/src/encoding_table/encoding_table.h"
#include "quon/src/install_manifest/install_manifest.h"
#include "quon/src/instance.h"
#include "tools/make-build/make_build.h"

namespace korvalen_testing {

class BuildFetch {
public:
    // The e-spec make-build gives its tables.
    static constexpr const char* kTableESpec = "b:256K*=z";

    BuildFetch(quonInstance* instance, const make_build::Build& build)
        : instance_(instance), build_(build) {}

    // One fetch; false with `error` set when a step fails.
    bool Run(std::string* error) { return Prepare(error) && FetchContent(error); }
    // The encoding table and the install manifest: resident, read and walked.
    bool Prepare(std::string* error) {
        requested = 0;
        requestedBytes = 0;
        failedFirstPass.clear();
        tables_[0] = TableInfo(build_.encoding);
        tables_[1] = TableInfo(build_.install);
        // An initialised instance has read its encoding table already.
        table_ = instance_->encodingTable.Loaded() ? &instance_->encodingTable : &table;
        if (!MakeResident({&tables_[0], &tables_[1]}, error)) return false;
        if (table_ == &table && !ReadTable(tables_[0], error)) return false;
        return ReadManifest(tables_[1], error);
    }
    // The manifest's content files the container lacks.
    bool FetchContent(std::string* error) {
        if (decodeWhileFetching > 0 && decoders_.empty()) StartDecoders(decodeWhileFetching);
        std::vector<const quonFileInfo*> content;
        for (const quonFileInfo& f : files) content.push_back(&f);
        return MakeResident(content, error);
    }
    // With decodeWhileFetching above 0, FetchContent first starts that many
    // decoders: every content file a batch reports stored is read back and
    // decoded at once on them while the fetch goes on; DecodeAll then waits
    // for them and decodes whatever they were not handed.
    uint32_t decodeWhileFetching = 0;

    BuildFetch(const BuildFetch&) = delete;
    BuildFetch& operator=(const BuildFetch&) = delete;
    ~BuildFetch() { StopDecoders(); }

    // Decodes every stored file on `threads` threads (each file into one
    // reused buffer per thread); false on a failure. After a fetch that
    // decoded while fetching, it first waits for those decoders and then
    // decodes only the files they were not handed.
    bool DecodeAll(uint32_t threads = 1) {
        std::vector<char> done(files.size(), 0);
        if (!decoders_.empty()) {
            StopDecoders();
            if (decodeFailed_) return false;
            done = decodedFiles_;
        }
        std::atomic<size_t> next{0};
        std::atomic<bool> ok{true};
        auto work = [&] {
            std::vector<uint8_t> stored, decoded;
            for (size_t i = next++; i < files.size() && ok; i = next++)
                if (!done[i] && !DecodeOne(i, &stored, &decoded)) ok = false;
        };
        std::vector<std::thread> pool;
        for (uint32_t t = 1; t < threads; ++t) pool.emplace_back(work);
        work();
        for (std::thread& t : pool) t.join();
        return ok;
    }
    // Files handed to the decoders as they were stored (read after DecodeAll).
    size_t DecodedWhileFetching() const {
        size_t n = 0;
        for (char d : decodedFiles_) n += d != 0;
        return n;
    }

    // Every file of the manifest is stored whole and decodes to its input.
    bool Verify(const std::string& inputFolder, std::string* error) {
        quonContainer* c = instance_->mainContainer;
        for (size_t i = 0; i < files.size(); ++i) {
            const quonFileInfo& f = files[i];
            std::ifstream in(inputFolder + "/" + paths[i], std::ios::binary);
            const std::string want((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            std::vector<uint8_t> stored(f.encodedSize), decoded(f.contentSize);
            quonKey key;
            std::memcpy(key.bytes, f.eKey, 16);
            if (!c->IsFileResident(&key) ||
                c->ReadSpan(&key, stored.data(), 0, f.encodedSize) != 0 ||
                quonDecodeFile(decoded.data(), f.contentSize, stored.data(), f.encodedSize, f.eKey,
                               f.eSpec, 16, false, nullptr, nullptr, true, nullptr) != 0 ||
                want.size() != decoded.size() ||
                std::memcmp(want.data(), decoded.data(), want.size()) != 0) {
                *error = "file " + paths[i] + " is not stored as its input";
                return false;
            }
        }
        return true;
    }

    // Whether the batches reserve every file up front (and write each
    // container archive in storage order, one request at a time).
    bool preReserve = true;
    quonEncodingTable table;          // read here when the instance holds none
    std::vector<quonFileInfo> files;  // content files of the manifest, in its order
    std::vector<std::string> paths;
    size_t requested = 0;                      // files the batches were asked for
    uint64_t requestedBytes = 0;               // their encoded bytes
    std::vector<std::string> failedFirstPass;  // keys of files fetched a second time

private:
    // Reads file `i` back from the container and decodes it, verifying it.
    bool DecodeOne(size_t i, std::vector<uint8_t>* stored, std::vector<uint8_t>* decoded) {
        const quonFileInfo& f = files[i];
        quonKey key;
        std::memcpy(key.bytes, f.eKey, 16);
        stored->resize(f.encodedSize);
        decoded->resize(f.contentSize);
        return instance_->mainContainer->ReadSpan(&key, stored->data(), 0, f.encodedSize) == 0 &&
               quonDecodeFile(decoded->data(), f.contentSize, stored->data(), f.encodedSize, f.eKey,
                              f.eSpec, 16, false, nullptr, nullptr, true, nullptr) == 0;
    }
    void StartDecoders(uint32_t threads) {
        {
            std::lock_guard<std::mutex> hold(decodeLock_);
            stored_.clear();
            decodedFiles_.assign(files.size(), 0);
            decoding_ = true;
            decodeClosed_ = false;
            decodeFailed_ = false;
        }
        for (uint32_t t = 0; t < threads; ++t)
            decoders_.emplace_back([this] {
                std::vector<uint8_t> stored, decoded;
                std::unique_lock<std::mutex> hold(decodeLock_);
                for (;;) {
                    decodeReady_.wait(hold, [this] { return decodeClosed_ || !stored_.empty(); });
                    if (stored_.empty()) return;
                    const size_t i = stored_.front();
                    stored_.pop_front();
                    hold.unlock();
                    const bool ok = DecodeOne(i, &stored, &decoded);
                    hold.lock();
                    if (!ok) decodeFailed_ = true;
                }
            });
    }
    // Lets the decoders finish what they were handed and joins them.
    void StopDecoders() {
        {
            std::lock_guard<std::mutex> hold(decodeLock_);
            decoding_ = false;
            decodeClosed_ = true;
        }
        decodeReady_.notify_all();
        for (std::thread& t : decoders_) t.join();
        decoders_.clear();
    }
    // A content file a batch stored: handed to the decoders when they run.
    void Stored(const quonFileInfo* f) {
        if (files.empty() || f < files.data() || f >= files.data() + files.size()) return;
        const size_t i = static_cast<size_t>(f - files.data());
        {
            std::lock_guard<std::mutex> hold(decodeLock_);
            if (!decoding_ || decodedFiles_[i]) return;
            decodedFiles_[i] = 1;
            stored_.push_back(i);
        }
        decodeReady_.notify_one();
    }

    static quonFileInfo TableInfo(const make_build::TableKeys& keys) {
        quonFileInfo info{};
        std::memcpy(info.cKey, keys.cKey.bytes, 16);
        std::memcpy(info.eKey, keys.eKey.bytes, 16);
        info.contentSize = static_cast<uint32_t>(keys.cSize);
        info.encodedSize = static_cast<uint32_t>(keys.eSize);
        info.eSpec = kTableESpec;
        info.eKeyLength = 16;
        return info;
    }

    struct Outcome {
        BuildFetch* self = nullptr;
        // The artifacts' descriptors, which the callbacks name, back to the caller's.
        std::map<const quonFileInfo*, const quonFileInfo*> back;
        std::mutex lock;
        std::vector<const quonFileInfo*> failed;
        static void Progress(void*, const quonFileInfo*, const quonBatchProgress*) {}
        static void Done(void* user, const quonFileInfo* file, quonResult result) {
            auto* o = static_cast<Outcome*>(user);
            const auto it = o->back.find(file);
            if (it == o->back.end()) return;
            if (result == QUON_RESULT_SUCCESS) {
                o->self->Stored(it->second);
                return;
            }
            std::lock_guard<std::mutex> hold(o->lock);
            o->failed.push_back(it->second);
        }
    };

    // One batch of the files; the descriptors of the failed ones in `failed`.
    quonResult Batch(const std::vector<const quonFileInfo*>& list,
                     std::vector<const quonFileInfo*>* failed) {
        std::vector<quonInitArtifact> artifacts(list.size());
        for (size_t i = 0; i < list.size(); ++i) artifacts[i].info = *list[i];
        Outcome outcome;
        outcome.self = this;
        for (size_t i = 0; i < list.size(); ++i) outcome.back[&artifacts[i].info] = list[i];
        uint64_t op = 0;
        {
            auto state = instance_->registry.LaunchBatchDownloadContainer(nullptr, nullptr);
            state.object->StartFromLists(preReserve, 1ull << 30, 0, Outcome::Progress,
                                         Outcome::Done, Outcome::Done, &outcome, artifacts.data(),
                                         static_cast<uint32_t>(artifacts.size()), nullptr, 0);
            op = state.object->opId;
        }
        const quonResult r = instance_->registry.WaitForResult(nullptr, op);
        *failed = outcome.failed;
        return r;
    }

    // Fetches the files the container does not hold whole; a file that
    // fails is fetched once more.
    bool MakeResident(const std::vector<const quonFileInfo*>& list, std::string* error) {
        std::vector<quonKey> keys(list.size());
        for (size_t i = 0; i < list.size(); ++i) std::memcpy(keys[i].bytes, list[i]->eKey, 16);
        std::vector<quonContainerFileState> states(list.size());
        if (!list.empty() &&
            instance_->mainContainer->GetFileStates(keys.data(), static_cast<uint32_t>(keys.size()),
                                                    states.data()) != 0) {
            *error = "no container states";
            return false;
        }
        // A manifest that lists one content at several paths asks for it once.
        std::vector<const quonFileInfo*> missing;
        std::set<std::string> asked;
        for (size_t i = 0; i < list.size(); ++i)
            if (states[i].residency != QUON_CONTAINER_FILE_RESIDENT &&
                asked.insert(make_build::KeyHex(keys[i])).second)
                missing.push_back(list[i]);
        if (missing.empty()) return true;
        requested += missing.size();
        for (const quonFileInfo* f : missing) requestedBytes += f->encodedSize;
        std::vector<const quonFileInfo*> failed;
        quonResult r = Batch(missing, &failed);
        if (r == QUON_RESULT_SUCCESS && !failed.empty()) {
            for (const quonFileInfo* f : failed)
                failedFirstPass.push_back(make_build::KeyHex(Key(f)));
            std::vector<const quonFileInfo*> again;
            r = Batch(failed, &again);
            if (r == QUON_RESULT_SUCCESS && !again.empty()) {
                *error = std::to_string(again.size()) + " files failed twice";
                return false;
            }
        }
        if (r != QUON_RESULT_SUCCESS) {
            *error = "batch failed with " + std::to_string(r);
            return false;
        }
        return true;
    }

    static quonKey Key(const quonFileInfo* f) {
        quonKey k;
        std::memcpy(k.bytes, f->eKey, 16);
        return k;
    }

    bool ReadTable(const quonFileInfo& info, std::string* error) {
        table.Reset();
        uint64_t op = 0;
        {
            auto state = instance_->registry.Launch<quonAsyncETableInitState>(nullptr, nullptr);
            state.object->Start(info, &table);
            op = state.object->opId;
        }
        const quonResult r = instance_->registry.WaitForResult(nullptr, op);
        if (r != QUON_RESULT_SUCCESS) *error = "encoding table: " + std::to_string(r);
        return r == QUON_RESULT_SUCCESS;
    }

    bool ReadManifest(const quonFileInfo& info, std::string* error) {
        quonKey key;
        std::memcpy(key.bytes, info.eKey, 16);
        std::vector<uint8_t> stored(info.encodedSize);
        manifest_.assign(info.contentSize, 0);
        if (instance_->mainContainer->ReadSpan(&key, stored.data(), 0, info.encodedSize) != 0 ||
            quonDecodeFile(manifest_.data(), info.contentSize, stored.data(), info.encodedSize,
                           info.eKey, info.eSpec, 16, false, nullptr, nullptr, true,
                           nullptr) != 0) {
            *error = "install manifest not readable";
            return false;
        }
        quonInstallManifest manifest(manifest_.data(), manifest_.size());
        if (manifest.ParseHeader() != 0 || manifest.Tags().SelectEntries("") != 0) {
            *error = "install manifest does not parse";
            return false;
        }
        files.clear();
        paths.clear();
        struct Walk {
            BuildFetch* self;
            bool ok = true;
        } walk{this};
        manifest.ForEachSelectedEntry(
            [](void* user, const quonInstallManifest::Record& record) {
                auto* w = static_cast<Walk*>(user);
                if (record.size == 0) return true;  // empty files have no object
                quonFileInfo f{};
                if (w->self->table_->FindByCKey(record.key, 16, &f) != 0) {
                    w->ok = false;
                    return false;
                }
                w->self->files.push_back(f);
                w->self->paths.push_back(record.path);
                return true;
            },
            &walk);
        if (!walk.ok || files.empty()) *error = "install manifest entries not in the table";
        return walk.ok && !files.empty();
    }

    quonInstance* instance_;
    const make_build::Build& build_;
    quonFileInfo tables_[2] = {};
    const quonEncodingTable* table_ = &table;  // the instance's or `table`
    std::vector<uint8_t> manifest_;
    // The decoders of StartDecoding and the files handed to them.
    std::mutex decodeLock_;
    std::condition_variable decodeReady_;
    std::deque<size_t> stored_;
    std::vector<char> decodedFiles_;  // handed to the decoders
    std::vector<std::thread> decoders_;
    bool decoding_ = false;
    bool decodeClosed_ = false;
    bool decodeFailed_ = false;
};

}  // namespace korvalen_testing
