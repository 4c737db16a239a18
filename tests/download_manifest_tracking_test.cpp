// Download-manifest tracking and the classification of every target file by
// priority and container state: which entries are tracked (sizes, loose
// files, priorities, repeats, a base build), and which list each file ends
// in (resident, container batch, resumed span, oversize span, alternate
// copy), with the keys described by an encoding table made by make-build.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_hex.h"
#include "quon/src/container/memory_container.h"
#include "quon/src/instance.h"
#include "quon/src/update/download_manifest_tracking.h"
#include "tools/make-build/build_tables.h"

namespace {

quonKey K(uint8_t n, uint8_t tag = 0xE0) {
    quonKey k{};
    k.bytes[0] = tag;
    k.bytes[1] = n;
    for (int i = 2; i < 16; ++i) k.bytes[i] = static_cast<uint8_t>(n * 7 + i);
    return k;
}

struct Entry {
    quonKey eKey;
    uint64_t size;
    int priority;
};

// A version-3 download manifest without tags (every entry selected), with
// a base priority so that entries can lie below 0.
std::vector<uint8_t> Manifest(const std::vector<Entry>& entries, uint8_t keySize = 16) {
    const uint8_t base = 4;
    std::vector<uint8_t> out = {'D', 'L', 3, keySize, 0};
    const uint32_t n = static_cast<uint32_t>(entries.size());
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n >> s));
    out.insert(out.end(), {0, 0, 0, base, 0, 0, 0});
    for (const Entry& e : entries) {
        out.insert(out.end(), e.eKey.bytes, e.eKey.bytes + keySize);
        for (int s = 32; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(e.size >> s));
        out.push_back(static_cast<uint8_t>(e.priority + base));
    }
    return out;
}

class Tracking : public ::testing::Test {
protected:
    void SetUp() override {
        main_ = NewContainer();
        alternate_ = NewContainer();
        instance_.mainContainer = main_;
        target_.instance = &instance_;
        target_.progress = &progress_;
        target_.keySize = &keySize_;
        target_.containerLists = containerLists_;
        target_.spanLists = spanLists_;
        target_.headerLists = headerLists_;
        target_.patchFileLists = patchFileLists_;
        target_.alternateCopyLists = alternateLists_;
        target_.alternateCopyCount = &alternateCount_;
        target_.alternateCopyBytes = &alternateBytes_;
        target_.oversizeFileCount = &oversize_;
    }
    void TearDown() override {
        instance_.mainContainer = nullptr;
        quonDestroyContainer(main_);
        quonDestroyContainer(alternate_);
    }
    static quonMemoryContainer* NewContainer() {
        void* block = quonGetPersistentAllocator()->Allocate(sizeof(quonMemoryContainer), 16);
        return new (block) quonMemoryContainer();
    }
    // Describes files in the instance's encoding table: E-key n has C-key
    // n (tag 0xC0), its size and e-spec.
    void Describe(const std::vector<std::pair<quonKey, std::pair<uint32_t, std::string>>>& files) {
        std::vector<make_build::EncodingEntry> entries;
        for (const auto& [eKey, f] : files)
            entries.push_back({K(eKey.bytes[1], 0xC0), f.first, eKey, f.first, f.second});
        tableBytes_ = make_build::WriteEncodingTable(entries, 1);
        instance_.encodingTable.Reset();
        ASSERT_EQ(instance_.encodingTable.Load(tableBytes_.data(), tableBytes_.size()), 0);
    }
    void Hold(quonMemoryContainer* c, const quonKey& key, uint32_t size, uint32_t resident) {
        ASSERT_EQ(c->Reserve(&key, size), 0);
        std::vector<uint8_t> bytes(resident, 0x5A);
        if (resident) {
            ASSERT_EQ(c->WriteSpan(&key, bytes.data(), 0, resident), 0);
        }
    }
    quonResult Run(const std::vector<Entry>& entries, const std::vector<Entry>* base = nullptr) {
        target_.alternateContainer = withAlternate_ ? alternate_ : nullptr;
        tracker_ = std::make_unique<quonDownloadManifestTracker>(target_);
        const std::vector<uint8_t> t = Manifest(entries);
        std::vector<uint8_t> b;
        if (base) b = Manifest(*base);
        quonResult r =
            tracker_->TrackManifests(t.data(), t.size(), base ? b.data() : nullptr, b.size());
        if (r == 0) r = tracker_->ClassifyAll();
        return r;
    }
    static bool Holds(const zcArray<quonFileDescriptor>& list, const quonKey& key) {
        for (const quonFileDescriptor& d : list)
            if (std::memcmp(d.eKey, key.bytes, 16) == 0) return true;
        return false;
    }
    static const quonMakeResidentSpan* Span(const zcArray<quonMakeResidentSpan>& list,
                                            const quonKey& key) {
        for (const quonMakeResidentSpan& s : list)
            if (std::memcmp(s.file.eKey, key.bytes, 16) == 0) return &s;
        return nullptr;
    }
    // Where a file went: "container", "span", "alternate" or "" (nowhere), per priority.
    std::string Place(const quonKey& key) {
        std::string out;
        for (uint32_t p = 0; p < 3; ++p) {
            if (Holds(containerLists_[p], key)) out += "container" + std::to_string(p);
            if (Span(spanLists_[p], key)) out += "span" + std::to_string(p);
            if (Holds(alternateLists_[p], key)) out += "alternate" + std::to_string(p);
        }
        return out;
    }

    quonInstance instance_;
    quonMemoryContainer* main_ = nullptr;
    quonMemoryContainer* alternate_ = nullptr;
    bool withAlternate_ = false;
    std::vector<uint8_t> tableBytes_;
    quonUpdateProgress progress_;
    uint8_t keySize_ = 0;
    zcArray<quonFileDescriptor> containerLists_[3];
    zcArray<quonMakeResidentSpan> spanLists_[3];
    zcArray<quonMakeResidentSpan> headerLists_[3];
    zcArray<quonFileDescriptor> patchFileLists_[3];
    zcArray<quonFileDescriptor> alternateLists_[3];
    uint32_t alternateCount_ = 0;
    uint64_t alternateBytes_ = 0;
    uint32_t oversize_ = 0;
    quonPlanningTarget target_;
    std::unique_ptr<quonDownloadManifestTracker> tracker_;
};

// Every kind of entry lands in its list once: priorities below 0 and above
// 2, a key listed twice (also at two priorities), an empty entry, resident,
// resumable and not resumable partial files, the oversize limit and its
// neighbour, and a copy from the alternate container.
TEST_F(Tracking, EveryFileLandsInOneList) {
    constexpr uint32_t kLimit = 0x8000000;
    const quonKey low = K(1), high = K(2), twice = K(3), empty = K(4), resident = K(5),
                  blockPart = K(6), zlibPart = K(7), atLimit = K(8), overLimit = K(9), copy = K(10);
    Describe({{low, {100, "z"}},
              {high, {200, "z"}},
              {twice, {300, "z"}},
              {empty, {1, "z"}},
              {resident, {400, "z"}},
              {blockPart, {500, "b:{100=z,*=z}"}},
              {zlibPart, {600, "z"}},
              {atLimit, {kLimit, "z"}},
              {overLimit, {kLimit + 1, "z"}},
              {copy, {700, "z"}}});
    Hold(main_, resident, 400, 400);
    Hold(main_, blockPart, 500, 120);
    Hold(main_, zlibPart, 600, 50);
    Hold(alternate_, copy, 700, 700);
    withAlternate_ = true;
    ASSERT_EQ(Run({{low, 100, -1},
                   {high, 200, 7},
                   {twice, 300, 2},
                   {twice, 300, 0},
                   {twice, 300, 0},
                   {empty, 0, 0},
                   {resident, 400, 0},
                   {blockPart, 500, 1},
                   {zlibPart, 600, 1},
                   {atLimit, kLimit, 0},
                   {overLimit, kLimit + 1, 0},
                   {copy, 700, 0}}),
              0);
    EXPECT_EQ(keySize_, 16);
    const struct {
        quonKey key;
        const char* place;
    } cases[] = {
        {low, "container0"},      {high, "container2"},
        {twice, "container0"},    {empty, ""},
        {resident, ""},           {blockPart, "span1"},
        {zlibPart, "container1"}, {atLimit, "container0"},
        {overLimit, "span0"},     {copy, "alternate0"},
    };
    for (const auto& c : cases) {
        char text[33];
        zcKeyToHexString(text, c.key.bytes);
        EXPECT_EQ(Place(c.key), c.place) << text;
    }
    EXPECT_EQ(containerLists_[0].Count(), 3u);  // listed once though named three times
    EXPECT_EQ(oversize_, 1u);
    EXPECT_EQ(tracker_->OversizeCount(0), 1u);
    EXPECT_EQ(alternateCount_, 1u);
    EXPECT_EQ(alternateBytes_, 700u);
    const quonMakeResidentSpan* part = Span(spanLists_[1], blockPart);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->eOffset, 0u);
    EXPECT_EQ(part->size, 500u);
    // Progress: the resident file is written; the resumed one is in flight
    // with its resident bytes done; everything else is still to write.
    const quonFileProgressTable& p0 = progress_.tables[0];
    EXPECT_EQ(p0.completedWritten, 400u);
    EXPECT_EQ(p0.totalToWrite, 100u + 300 + 400 + kLimit + 700);  // oversize in flight
    const quonFileProgressTable::Sizes* resumed = progress_.tables[1].Find(blockPart);
    ASSERT_NE(resumed, nullptr);
    EXPECT_EQ(resumed->written, 120u);
    EXPECT_EQ(resumed->toDownload, 380u);
    ASSERT_NE(p0.Find(overLimit), nullptr);
}

// Against a base build: what both builds list is not fetched; what only
// the target lists is, once though it appears twice.
TEST_F(Tracking, BaseBuildFilesAreNotFetchedAgain) {
    const quonKey shared = K(1), added = K(2);
    Describe({{shared, {10, "z"}}, {added, {20, "z"}}});
    const std::vector<Entry> base = {{shared, 10, 0}, {K(3), 30, 0}};
    ASSERT_EQ(Run({{shared, 10, 0}, {added, 20, 1}, {added, 20, 1}}, &base), 0);
    EXPECT_EQ(Place(shared), "");
    EXPECT_EQ(Place(added), "container1");
    EXPECT_EQ(containerLists_[1].Count(), 1u);
    EXPECT_EQ(progress_.tables[1].totalToDownload, 20u);
}

// A key nothing describes ends the planning with 3 and names the key; a
// key of the build configuration is described but not classified; a tag
// selection with nothing in it is no error.
TEST_F(Tracking, DescriptionsAndEmptySelections) {
    Describe({{K(1), {10, "z"}}});
    {
        tarn::log::LogCapture log;
        EXPECT_EQ(Run({{K(1), 10, 0}, {K(9), 90, 0}}), 3);
        char text[33];
        zcKeyToHexString(text, K(9).bytes);
        EXPECT_TRUE(log.Contains(std::string("Unknown e-key '") + text + "' in filter set"));
    }
    containerLists_[0].Clear();
    instance_.buildConfig.download.encodingKey = K(9);
    instance_.buildConfig.download.encodingSize = 90;
    EXPECT_EQ(Run({{K(1), 10, 0}, {K(9), 90, 0}}), 0);
    EXPECT_EQ(Place(K(1)), "container0");
    EXPECT_EQ(Place(K(9)), "");
    {
        tarn::log::LogCapture log;
        EXPECT_EQ(Run({{K(1), 0, 0}}), 0);
        EXPECT_TRUE(log.Contains("Build update has no container keys to filter."));
    }
    EXPECT_EQ(Run({}), 0);  // an empty manifest is a manifest
    const uint8_t junk[4] = {'X', 'Y', 1, 2};
    quonDownloadManifestTracker tracker(target_);
    tarn::log::LogCapture log;
    EXPECT_EQ(tracker.TrackManifests(junk, sizeof junk, nullptr, 0), 8);
    EXPECT_TRUE(log.Contains("Failed to parse the target download manifest. Error(8)"));
}

// Files a patch lane produces: not fetched; a patch file the container
// holds is flagged ready on the file's lane, one it lacks is fetched.
TEST_F(Tracking, PatchedFilesAndTheirPatchFiles) {
    const quonKey patched = K(1), held = K(2), plain = K(3);
    Describe({{patched, {100, "z"}}, {held, {200, "z"}}, {plain, {300, "z"}}});
    struct Lanes {
        std::vector<std::pair<uint32_t, quonKey>> ready;
    } lanes;
    target_.patches.user = &lanes;
    target_.patches.registerContainerTarget = [](void*, uint32_t, const quonFileDescriptor& f,
                                                 quonFileDescriptor* patchFile) {
        if (f.eKey[1] == 3) return false;
        *patchFile = f;
        patchFile->eKey[0] = 0xA0;  // the patch file's own key
        patchFile->eSize = 10;
        return true;
    };
    target_.patches.flagReady = [](void* user, uint32_t lane, const uint8_t* eKey) {
        quonKey k;
        std::memcpy(k.bytes, eKey, 16);
        static_cast<Lanes*>(user)->ready.emplace_back(lane, k);
    };
    quonKey heldPatch = held;
    heldPatch.bytes[0] = 0xA0;
    Hold(main_, heldPatch, 10, 10);
    ASSERT_EQ(Run({{patched, 100, 1}, {held, 200, 1}, {plain, 300, 1}}), 0);
    EXPECT_EQ(Place(patched), "");
    EXPECT_EQ(Place(held), "");
    EXPECT_EQ(Place(plain), "container1");
    ASSERT_EQ(patchFileLists_[1].Count(), 1u);
    EXPECT_EQ(patchFileLists_[1][0].eKey[1], 1);
    ASSERT_EQ(lanes.ready.size(), 1u);
    EXPECT_EQ(lanes.ready[0].first, 1u);
    EXPECT_TRUE(lanes.ready[0].second == heldPatch);
}

}  // namespace
