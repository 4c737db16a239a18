// Loose-file update planning: the set of files built from install manifests
// made by make-build's writers, the action each file gets from the disk, the
// install source, the main container and the recorded residency, obsolete
// files, duplicates, clean-up, and manifest paths that try to leave the
// install directory.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_hex.h"
#include "core/zc/zc_md5.h"
#include "platform/test_root.h"
#include "quon/src/container/memory_container.h"
#include "quon/src/encoding_table/encoding_table.h"
#include "quon/src/instance.h"
#include "quon/src/loose_file/loose_file_storage.h"
#include "tools/make-build/build_tables.h"
#include "wyx/src/wyx.h"

namespace {

namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

quonKey KeyOf(const std::string& text) {
    quonKey key;
    zcMD5(key.bytes, text.data(), static_cast<uint32_t>(text.size()));
    return key;
}

std::string Hex(const quonKey& key) {
    char text[33];
    zcKeyToHexString(text, key.bytes);
    return text;
}

// One file of a build: its path and content (the C-key is the content's
// MD5, the E-key the MD5 of "e" and the content).
struct File {
    std::string path;
    std::string content;
};

class LoosePlanning : public ::testing::Test {
protected:
    void SetUp() override {
        storageDir_ = root_.str() + "/storage";
        install_ = root_.str() + "/install";
        source_ = root_.str() + "/source";
        fs::create_directories(storageDir_);
        fs::create_directories(install_);
        fs::create_directories(source_);
        instance_.storageDirectory.Assign(storageDir_.c_str());
        wyxInstanceParams io;
        io_.context = wyxCreate(&io, nullptr);
        instance_.ioContext = io_.context;
        void* block = quonGetPersistentAllocator()->Allocate(sizeof(quonMemoryContainer), 16);
        main_ = new (block) quonMemoryContainer();
        instance_.mainContainer = main_;
    }
    void TearDown() override {
        storage_.Close();
        instance_.mainContainer = nullptr;
        quonDestroyContainer(main_);
    }

    quonResult Init(uint8_t mode) {
        return storage_.Initialize(&instance_, "prod", source_.c_str(), install_.c_str(), mode,
                                   nullptr, nullptr);
    }
    static quonKey EKeyOf(const std::string& content) { return KeyOf("e" + content); }
    std::vector<uint8_t> Manifest(const std::vector<File>& files) {
        std::vector<make_build::InstallEntry> entries;
        for (const File& f : files)
            entries.push_back({f.path, KeyOf(f.content), static_cast<uint32_t>(f.content.size())});
        return make_build::WriteInstallManifest(entries, {});
    }
    // Builds the set of target files against an optional base (the encoding
    // table holds the target's contents but those in notInTable_).
    quonResult BuildSet(const std::vector<File>& target, const std::vector<File>* base = nullptr) {
        std::vector<make_build::EncodingEntry> entries;
        std::map<std::string, bool> seen;
        for (const File& f : target) {
            if (seen[f.content] || notInTable_.count(f.content)) continue;
            seen[f.content] = true;
            entries.push_back({KeyOf(f.content), f.content.size(), EKeyOf(f.content),
                               f.content.size() + 40, "z"});
        }
        tableBytes_ = make_build::WriteEncodingTable(entries, 1);
        table_.Reset();
        EXPECT_EQ(table_.Load(tableBytes_.data(), tableBytes_.size()), 0);
        storage_.targetManifestData = Manifest(target);
        if (base) storage_.baseManifestData = Manifest(*base);
        const quonResult r = storage_.ParseInstallManifests(base != nullptr, true);
        return r != 0 ? r : storage_.BuildLooseFileSet("", &table_, "", nullptr);
    }
    // Plans the target files against an optional base; answers the first
    // failure of the planning steps.
    quonResult Plan(const std::vector<File>& target, const std::vector<File>* base = nullptr,
                    uint32_t flags = 0) {
        quonResult r = BuildSet(target, base);
        if (r == 0) r = storage_.RemoveObsoleteFiles();
        if (r == 0) r = storage_.Prepare(flags);
        return r;
    }
    quonLooseFileRecord* Find(const std::string& path) {
        for (quonLooseFileRecord* r : storage_.looseFiles)
            if (r->path == path) return r;
        return nullptr;
    }
    uint8_t ActionOf(const std::string& path) {
        quonLooseFileRecord* r = Find(path);
        return r ? r->action : 0xFF;
    }
    quonKey ResidencyKey(const File& f) {
        return quonComputeResidencyKey(KeyOf(f.content).bytes, f.path.c_str());
    }
    void RecordResident(const File& f, std::vector<std::pair<uint32_t, uint32_t>> spans) {
        const quonKey key = ResidencyKey(f);
        ASSERT_EQ(storage_.residencyContainer->Reserve(key, static_cast<uint32_t>(f.content.size()),
                                                       0, false),
                  0);
        for (auto s : spans) ASSERT_EQ(storage_.UpdateResidency(key, {s.first, s.second}), 0);
    }

    platform::ScopedTestRoot root_{"loose_planning"};
    std::string storageDir_, install_, source_;
    struct Io {
        wyxInstance* context = nullptr;
        ~Io() { wyxDestroy(context); }
    } io_;
    quonInstance instance_;
    quonMemoryContainer* main_ = nullptr;
    quonLooseFileStorage storage_;
    std::vector<uint8_t> tableBytes_;
    quonEncodingTable table_;
    std::set<std::string> notInTable_;  // contents Plan leaves out of the encoding table
};

// Residency mode: the action of each situation of disk, install source,
// main container and recorded residency, without and with trust in what is
// recorded.
TEST_F(LoosePlanning, ActionsFromDiskSourceContainerAndResidency) {
    ASSERT_EQ(Init(QUON_LOOSE_RESIDENCY_CONTAINER), 0);
    const std::string big(4000, 'b');
    const File absent{"absent.bin", "absent content"};
    const File inContainer{"incontainer.bin", "container content"};
    const File inSource{"insource.bin", "source content"};
    const File present{"present.bin", "present content"};
    const File whole{"whole.bin", "whole content"};
    const File resume{"dir/resume.bin", big + "r"};
    const File gappy{"dir/gappy.bin", big + "g"};
    const File stale{"stale.bin", "stale content"};
    const std::vector<File> files = {absent, inContainer, inSource, present,
                                     whole,  resume,      gappy,    stale};

    const quonKey containerKey = EKeyOf(inContainer.content);
    const std::string encoded(inContainer.content.size() + 40, 'x');
    ASSERT_EQ(main_->ReserveAndWrite(&containerKey, encoded.data(),
                                     static_cast<uint32_t>(encoded.size())),
              0);
    WriteText(source_ + "/" + inSource.path, inSource.content);
    WriteText(install_ + "/" + present.path, present.content);
    WriteText(install_ + "/" + whole.path, whole.content);
    RecordResident(whole, {{0, static_cast<uint32_t>(whole.content.size())}});
    WriteText(install_ + "/" + resume.path, resume.content.substr(0, 3000));
    RecordResident(resume, {{0, 3000}});
    WriteText(install_ + "/" + gappy.path, gappy.content.substr(0, 3000));
    RecordResident(gappy, {{0, 1000}, {2000, 1000}});  // ends at the size on disk, with a hole
    RecordResident(stale, {{0, 5}});                   // recorded, but not on disk

    struct Row {
        const File* file;
        uint8_t plain;    // without trust
        uint8_t trusted;  // with QUON_UPDATE_TRUST_DISK
    };
    const std::vector<Row> rows = {
        {&absent, QUON_LOOSE_ACTION_DOWNLOAD, QUON_LOOSE_ACTION_DOWNLOAD},
        {&inContainer, QUON_LOOSE_ACTION_FROM_CONTAINER, QUON_LOOSE_ACTION_FROM_CONTAINER},
        {&inSource, QUON_LOOSE_ACTION_IDENTIFY_SOURCE, QUON_LOOSE_ACTION_IDENTIFY_SOURCE},
        {&present, QUON_LOOSE_ACTION_IDENTIFY, QUON_LOOSE_ACTION_IDENTIFY},
        {&whole, QUON_LOOSE_ACTION_IDENTIFY, QUON_LOOSE_ACTION_COMPLETE},
        {&resume, QUON_LOOSE_ACTION_IDENTIFY, QUON_LOOSE_ACTION_RESUME},
        {&gappy, QUON_LOOSE_ACTION_IDENTIFY, QUON_LOOSE_ACTION_IDENTIFY},
        {&stale, QUON_LOOSE_ACTION_DOWNLOAD, QUON_LOOSE_ACTION_DOWNLOAD},
    };
    for (const bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "trusted" : "plain");
        tarn::log::LogCapture log;
        ASSERT_EQ(Init(QUON_LOOSE_RESIDENCY_CONTAINER), 0);
        ASSERT_EQ(Plan(files, nullptr, trusted ? uint32_t{QUON_UPDATE_TRUST_DISK} : 0u), 0);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.file->path);
            EXPECT_EQ(ActionOf(row.file->path), trusted ? row.trusted : row.plain);
        }
        if (!trusted) {
            // Recorded but not on disk: logged and removed once.
            EXPECT_TRUE(log.Contains("File stale.bin has invalid residency."));
            quonLooseSpan span;
            EXPECT_EQ(storage_.QueryResidentSpans(ResidencyKey(stale), &span, 1, {0, 13}), 0u);
        }
        size_t identify = 0;
        for (const quonLooseFileRecord* r : storage_.looseFiles)
            identify += r->action == QUON_LOOSE_ACTION_IDENTIFY ||
                        r->action == QUON_LOOSE_ACTION_IDENTIFY_SOURCE;
        EXPECT_EQ(storage_.identifyList.size(), identify);
        if (trusted) {
            // The resident spans with a hole are no prefix: removed, and hashed.
            EXPECT_TRUE(log.Contains("File dir/gappy.bin has invalid residency, hashing."));
            quonLooseSpan span;
            EXPECT_EQ(storage_.QueryResidentSpans(ResidencyKey(gappy), &span, 1, {0, 4001}), 0u);
        }
        storage_.Close();
    }
}

// Hard-link mode decides by what the hard-link container holds of each
// content; a background download by the main container.
TEST_F(LoosePlanning, HardLinkAndBackgroundActions) {
    ASSERT_EQ(Init(QUON_LOOSE_HARD_LINK_CONTAINER), 0);
    const File whole{"whole.bin", "whole content"};
    const File part{"part.bin", "partly there"};
    const File inContainer{"incontainer.bin", "container content"};
    const File none{"none.bin", "nowhere"};
    const std::vector<File> files = {whole, part, inContainer, none};
    for (const File* f : {&whole, &part}) {
        const quonKey key = KeyOf(f->content);
        ASSERT_EQ(
            storage_.hardLinkContainer->Reserve(key, static_cast<uint32_t>(f->content.size()), 0),
            0);
        const uint32_t size = f == &whole ? static_cast<uint32_t>(f->content.size()) : 3;
        ASSERT_EQ(storage_.UpdateResidency(key, {0, size}), 0);
    }
    const quonKey containerKey = EKeyOf(inContainer.content);
    const std::string encoded(inContainer.content.size() + 40, 'x');
    ASSERT_EQ(main_->ReserveAndWrite(&containerKey, encoded.data(),
                                     static_cast<uint32_t>(encoded.size())),
              0);
    ASSERT_EQ(Plan(files), 0);
    EXPECT_EQ(ActionOf(whole.path), QUON_LOOSE_ACTION_COMPLETE);
    EXPECT_EQ(ActionOf(part.path), QUON_LOOSE_ACTION_RESUME);
    EXPECT_EQ(ActionOf(inContainer.path), QUON_LOOSE_ACTION_FROM_CONTAINER);
    EXPECT_EQ(ActionOf(none.path), QUON_LOOSE_ACTION_DOWNLOAD);
    EXPECT_TRUE(storage_.identifyList.empty());
    EXPECT_TRUE(storage_.IsTargetEncodingKey(EKeyOf(none.content).bytes));
    EXPECT_FALSE(storage_.IsTargetEncodingKey(KeyOf("not a file").bytes));

    ASSERT_EQ(Init(QUON_LOOSE_HARD_LINK_CONTAINER), 0);
    ASSERT_EQ(Plan(files, nullptr, QUON_UPDATE_BACKGROUND_DOWNLOAD), 0);
    EXPECT_EQ(ActionOf(whole.path), QUON_LOOSE_ACTION_COMPLETE);
    EXPECT_EQ(ActionOf(inContainer.path), QUON_LOOSE_ACTION_FROM_CONTAINER);
    EXPECT_EQ(ActionOf(none.path), QUON_LOOSE_ACTION_DOWNLOAD);
}

// Every file gets its own encoding record whatever the order of the
// manifest, with contents repeated and the table spread over many pages; a
// content the table does not hold stops the plan at that file.
TEST_F(LoosePlanning, EachFileGetsItsEncodingRecordAndAnUnknownContentStopsThePlan) {
    ASSERT_EQ(Init(QUON_LOOSE_CONTAINERLESS), 0);
    std::vector<File> files;
    for (int i = 0; i < 400; ++i) {
        const int content = i % 7 == 3 ? i / 2 : i;  // every seventh repeats an earlier one
        files.push_back({"f/" + std::to_string(i) + ".bin", "content " + std::to_string(content)});
    }
    // A repeated content the table was not searched for again would stop
    // the set short.
    ASSERT_EQ(BuildSet(files), 0);
    ASSERT_EQ(storage_.looseFiles.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        const quonLooseFileRecord* r = storage_.looseFiles[i];
        const std::string& content = files[i].content;
        SCOPED_TRACE(files[i].path);
        ASSERT_EQ(r->path, files[i].path);
        EXPECT_EQ(memcmp(r->info.cKey, KeyOf(content).bytes, 16), 0);
        EXPECT_EQ(memcmp(r->info.eKey, EKeyOf(content).bytes, 16), 0);
        EXPECT_EQ(r->info.contentSize, content.size());
        EXPECT_EQ(r->info.encodedSize, content.size() + 40);
        EXPECT_STREQ(r->info.eSpec, "z");
    }
    // A download manifest's encoding key names a target file by its first 9
    // bytes.
    quonKey eKey = EKeyOf(files[123].content);
    memset(eKey.bytes + 9, 0xEE, 7);
    EXPECT_TRUE(storage_.IsTargetEncodingKey(eKey.bytes));
    eKey.bytes[8] ^= 1;
    EXPECT_FALSE(storage_.IsTargetEncodingKey(eKey.bytes));

    ASSERT_EQ(Init(QUON_LOOSE_CONTAINERLESS), 0);
    tarn::log::LogCapture log;
    notInTable_ = {"content 250"};
    EXPECT_EQ(BuildSet(files), QUON_RESULT_NOT_FOUND);
    EXPECT_TRUE(log.Contains("Unable to translate c-key '" + Hex(KeyOf("content 250")) +
                             "' with path 'f/250.bin'."));
    EXPECT_EQ(storage_.looseFiles.size(), 250u);  // the files before it
}

// Files of one content are produced once: the one with the best action
// stays, the others are copied (residency) or linked (hard link) from it at
// clean-up.
TEST_F(LoosePlanning, DuplicatesAreProducedOnceAndCopiedAtCleanUp) {
    for (uint8_t mode : {QUON_LOOSE_RESIDENCY_CONTAINER, QUON_LOOSE_HARD_LINK_CONTAINER}) {
        SCOPED_TRACE(int(mode));
        fs::remove_all(install_);
        fs::create_directories(install_);
        ASSERT_EQ(Init(mode), 0);
        const std::string content = "shared content";
        const std::vector<File> files = {{"a/one.txt", content},
                                         {"b/two.txt", content},
                                         {"c/three.txt", content},
                                         {"other.txt", "other"}};
        if (mode == QUON_LOOSE_RESIDENCY_CONTAINER) {
            WriteText(install_ + "/b/two.txt", content);
            RecordResident(files[1], {{0, static_cast<uint32_t>(content.size())}});
        }
        ASSERT_EQ(Plan(files, nullptr, QUON_UPDATE_TRUST_DISK), 0);
        ASSERT_EQ(storage_.looseFiles.size(), 2u);
        ASSERT_EQ(storage_.duplicates.size(), 1u);
        const quonLooseFileDuplicateSet& set = storage_.duplicates.begin()->second;
        ASSERT_EQ(set.paths.size(), 2u);
        if (mode == QUON_LOOSE_RESIDENCY_CONTAINER) {
            EXPECT_EQ(set.primary->path, "b/two.txt");
            EXPECT_EQ(set.primary->action, QUON_LOOSE_ACTION_COMPLETE);
        } else {
            // Write the primary's content into the container as a download would.
            quonLooseFileHandleVariant holder;
            ASSERT_EQ(quonLooseFileStorage::OpenHandle(&storage_, &holder, set.primary, 0), 0);
            ASSERT_EQ(holder.Get()->Write(content.data(), 0, static_cast<uint32_t>(content.size())),
                      0);
            const quonLooseFileRecord* other = Find("other.txt");
            ASSERT_NE(other, nullptr);
            ASSERT_EQ(quonLooseFileStorage::OpenHandle(&storage_, &holder, other, 0), 0);
            ASSERT_EQ(holder.Get()->Write("other", 0, 5), 0);
            holder.Reset();
        }
        ASSERT_EQ(storage_.CleanUp(), 0);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(ReadText(install_ + "/" + files[i].path), content) << files[i].path;
        if (mode == QUON_LOOSE_HARD_LINK_CONTAINER) {
            EXPECT_EQ(ReadText(install_ + "/other.txt"), "other");
        }
        if (mode == QUON_LOOSE_RESIDENCY_CONTAINER) {
            quonLooseSpan span;
            EXPECT_EQ(storage_.QueryResidentSpans(ResidencyKey(files[0]), &span, 1,
                                                  {0, static_cast<uint32_t>(content.size())}),
                      1u);
        } else {
            EXPECT_EQ(fs::hard_link_count(install_ + "/a/one.txt"), 4u);  // three paths + container
        }
        storage_.Close();
    }
}

// Without a container every duplicate is a copy of the produced file; a copy
// that cannot be made (its folder is a file) fails the clean-up and is named.
TEST_F(LoosePlanning, ContainerlessDuplicatesAreCopiedAndAFailedCopyIsTheResult) {
    const std::string content = "shared content";
    for (const bool blocked : {false, true}) {
        SCOPED_TRACE(blocked);
        fs::remove_all(install_);
        fs::create_directories(install_);
        ASSERT_EQ(Init(QUON_LOOSE_CONTAINERLESS), 0);
        std::vector<File> files;
        for (int i = 0; i < 40; ++i)
            files.push_back(
                {"d" + std::to_string(i % 4) + "/" + std::to_string(i) + ".bin", content});
        if (blocked) files.push_back({"z/x.bin", content});
        ASSERT_EQ(Plan(files), 0);
        if (blocked) WriteText(install_ + "/z", "a file where the folder would be");
        ASSERT_EQ(storage_.duplicates.size(), 1u);
        const quonLooseFileDuplicateSet& set = storage_.duplicates.begin()->second;
        ASSERT_EQ(set.paths.size(), files.size() - 1);
        ASSERT_NE(set.primary->path, "z/x.bin");
        // The produced file, as a download would leave it.
        WriteText(install_ + "/" + set.primary->path, content);
        tarn::log::LogCapture log;
        EXPECT_EQ(storage_.CleanUp(), blocked ? QUON_RESULT_UNKNOWN_FAILURE : 0);
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(ReadText(install_ + "/" + files[i].path), content) << files[i].path;
        EXPECT_EQ(log.Contains("Failed to copy duplicate loose file z/x.bin."), blocked);
        storage_.Close();
    }
}

// Files the base had and the target does not are deleted; residency that
// no target file owns is dropped at clean-up.
TEST_F(LoosePlanning, ObsoleteFilesAndStaleResidency) {
    ASSERT_EQ(Init(QUON_LOOSE_RESIDENCY_CONTAINER), 0);
    const File kept{"kept.txt", "kept"};
    const File gone{"old/gone.txt", "gone"};
    WriteText(install_ + "/" + kept.path, kept.content);
    WriteText(install_ + "/" + gone.path, gone.content);
    RecordResident(gone, {{0, 4}});
    std::vector<quonKey> strays;
    for (int i = 0; i < 40; ++i) {
        strays.push_back(KeyOf("stray " + std::to_string(i)));
        ASSERT_EQ(storage_.residencyContainer->Reserve(strays.back(), 9, 0, true), 0);
    }
    const std::vector<File> base = {kept, gone};
    std::vector<File> target = {kept};
    for (int i = 0; i < 40; ++i) target.push_back({"new/" + std::to_string(i), std::to_string(i)});
    ASSERT_EQ(Plan(target, &base), 0);
    EXPECT_EQ(storage_.obsoletePaths, std::vector<std::string>{"old/gone.txt"});
    EXPECT_FALSE(fs::exists(install_ + "/old/gone.txt"));
    EXPECT_TRUE(fs::exists(install_ + "/kept.txt"));
    EXPECT_EQ(Find("kept.txt")->change, 0);  // unchanged
    // The new files' residency, as their installs record it.
    std::set<std::string> live;
    for (size_t i = 1; i < target.size(); ++i) {
        const quonKey key = Find(target[i].path)->storageKey;
        ASSERT_EQ(storage_.residencyContainer->Reserve(key, 1, 0, true), 0);
        live.insert(Hex(key));
    }
    ASSERT_EQ(storage_.CleanUp(), 0);
    std::vector<quonKey> keys;
    ASSERT_EQ(storage_.residencyContainer->ListKeys(&keys), 0);
    std::set<std::string> listed;
    for (const quonKey& k : keys) listed.insert(Hex(k));
    for (const quonKey& k : strays) EXPECT_EQ(listed.count(Hex(k)), 0u) << Hex(k);
    for (const std::string& k : live) EXPECT_EQ(listed.count(k), 1u) << k;
}

// Manifest paths that would leave the install directory: refused in the
// target, skipped (never followed) among the obsolete files; nothing outside
// is written or deleted. Collisions and over-long paths fail the plan.
TEST_F(LoosePlanning, PathAttacksCollisionsAndLengths) {
    ASSERT_EQ(Init(QUON_LOOSE_CONTAINERLESS), 0);
    const std::string outside = root_.str() + "/outside";
    WriteText(outside + "/victim", "keep me");
    fs::create_directory_symlink(outside, install_ + "/linkdir");
    tarn::log::LogCapture log;
    for (const char* path : {"../outside/victim", "/etc/passwd", "a/../../outside/victim"}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(Init(QUON_LOOSE_CONTAINERLESS), 0);
        EXPECT_EQ(Plan({{path, "x"}}), QUON_RESULT_INVALID_PARAMETER);
        EXPECT_TRUE(log.Contains(std::string("Loose file path ") + path +
                                 " leaves the install directory."));
    }
    // A base file reached through a link inside the install directory.
    ASSERT_EQ(Init(QUON_LOOSE_CONTAINERLESS), 0);
    const std::vector<File> base = {{"linkdir/victim", "keep me"},
                                    {"../outside/victim", "keep me"}};
    ASSERT_EQ(Plan({{"new.txt", "new"}}, &base), 0);
    EXPECT_EQ(ReadText(outside + "/victim"), "keep me");
    // A target file whose path runs through the link is planned but never
    // written through it.
    ASSERT_EQ(Init(QUON_LOOSE_CONTAINERLESS), 0);
    ASSERT_EQ(Plan({{"linkdir/victim", "other"}}), 0);
    quonLooseFileHandleVariant holder;
    EXPECT_EQ(quonLooseFileStorage::OpenHandle(&storage_, &holder, Find("linkdir/victim"), 0), 3);
    EXPECT_EQ(ReadText(outside + "/victim"), "keep me");

    ASSERT_EQ(Init(QUON_LOOSE_CONTAINERLESS), 0);
    EXPECT_EQ(Plan({{"same.txt", "one"}, {"SAME.txt", "two"}}), QUON_RESULT_INVALID_PARAMETER);
    EXPECT_TRUE(log.Contains("Tag selection caused collision for loose file with path SAME.txt."));

    // The longest relative path: 259 minus the install directory's length
    // with its terminator, both counted in UTF-16 units (a two-byte UTF-8
    // letter is one unit, a four-byte one two). Folders of 40 units keep
    // every name short.
    const size_t limit = 259 - (install_.size() + 1);
    auto PathOf = [](size_t units, const std::string& letter, size_t letterUnits) {
        std::string path;
        size_t made = 0, inFolder = 0;
        while (made + letterUnits < units) {  // one unit left for the last 'p'
            if (inFolder == 40) {
                path += '/';
                made += 1;
                inFolder = 0;
            } else {
                path += letter;
                made += letterUnits;
                ++inFolder;
            }
        }
        return path + std::string(units - made, 'p');
    };
    const struct {
        std::string path;
        quonResult result;
    } lengths[] = {
        {PathOf(limit, "p", 1), 0},
        {PathOf(limit + 1, "p", 1), QUON_RESULT_PATH_TOO_LONG},
        {PathOf(limit, "\xC3\xA9", 1), 0},
        {PathOf(limit + 1, "\xC3\xA9", 1), QUON_RESULT_PATH_TOO_LONG},
        {PathOf(limit, "\xF0\x9F\x98\x80", 2), 0},
        {PathOf(limit + 1, "\xF0\x9F\x98\x80", 2), QUON_RESULT_PATH_TOO_LONG},
    };
    for (const auto& l : lengths) {
        ASSERT_EQ(Init(QUON_LOOSE_CONTAINERLESS), 0);
        EXPECT_EQ(Plan({{l.path, "content"}}), l.result) << l.path;
    }
}

}  // namespace
