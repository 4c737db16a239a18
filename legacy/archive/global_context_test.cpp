/*
 * Exercises the archive library's process-wide context through its public calls: first use and
 * shut-down, resolving handles, counted releases, the scope guards and the search for loose files.
 * All tests share one context in one process, so a test gives back the slots it takes; the one
 * that fills the table counts on finding it empty. An archive is made with new, registered, and
 * destroyed by its last ReleaseArchive, which is why handles are copied out before that call
 * whenever they are needed afterwards. Failed lookups are checked through the calling thread's
 * error chain.
 */
#include "legacy/archive/global_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/debug/error_state.h"
#include "core/module/module_registry.h"
#include "core/thread/thread.h"
#include "platform/test_root.h"

namespace {

using namespace Korvalen::Tessolm;

// The tests read the head of the chain as the newest record; it can be null while the thread has
// none.
const Korvalen::Debug::ErrorRecord* LastError() {
    return Korvalen::Debug::GetThreadErrorState()->chain;
}

// The result carries the opener's reference, so a test ends it with ReleaseArchive and not with
// delete.
Archive* NewArchive() {
    auto* archive = new Archive();
    EXPECT_TRUE(RegisterArchive(archive));
    return archive;
}

TEST(GlobalContext, OneContextForConcurrentFirstCallers) {
    std::vector<std::thread> threads;
    std::atomic<GlobalContext*> seen[8] = {};
    std::atomic<bool> go{false};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // Spinning until every thread has been started makes the calls overlap as closely as
            // possible.
            while (!go) {
            }
            seen[i] = GetGlobalContext();
        });
    go = true;
    for (auto& t : threads) t.join();
    for (auto& s : seen) EXPECT_EQ(s.load(), seen[0].load());
    GlobalContext* context = seen[0];
    const size_t n = std::strlen(context->moduleFolder);
    ASSERT_GT(n, 0u);
    // The folder ends in its separator; the loose-file fixture installs its own folder in the same
    // form.
    EXPECT_EQ(context->moduleFolder[n - 1], '/');
    EXPECT_GT(context->coreCount, 0u);
}

// Nothing here calls GetGlobalContext, so the module must already be registered when the test
// begins.
TEST(GlobalContext, RegistersItsModuleWithItsShutdown) {
    int slot = 0;
    ASSERT_TRUE(Korvalen::Using::FindSlot("Korvalen::Tessolm", &slot));
    const Korvalen::Using::Module* module = Korvalen::Using::GetModule("Korvalen::Tessolm");
    EXPECT_GE(module->useCount, 1);
    EXPECT_EQ(module->shutdown, &ShutdownGlobalContext);
    EXPECT_EQ(module->dependencyCount, 4);
    EXPECT_TRUE(Korvalen::Using::FindSlot("System_Tessolm::IOStackManager", &slot));
}

TEST(GlobalContext, SwitchesStartClearAndShutdownStartsAfresh) {
    GlobalContext* context = GetGlobalContext();
    EXPECT_EQ(context->repairDisabled, 0);
    EXPECT_EQ(context->skipAttributes, 0);
    EXPECT_EQ(context->noSecondChance, 0);
    EXPECT_EQ(context->checksumVerification, 0u);
    {
        Korvalen::Lock::ScopedLock hold(context->contextLock);
        context->repairDisabled = 1;
    }
    EXPECT_EQ(GetGlobalContext()->repairDisabled, 1);

    // A worker of an outside owner is stopped and joined at shut-down.
    auto* worker = new WorkerRecord();
    // Static, because the worker's lambda captures nothing and could not reach locals of the test.
    static std::atomic<int> rounds{0};
    static std::atomic<bool> waiting{false};
    worker->thread = Korvalen::Thread::Create(
        "Archive Test Worker",
        [](void* data) {
            auto* w = static_cast<WorkerRecord*>(data);
            while (w->keepRunning) {
                // Set after keepRunning was read as true: once the test sees it, this worker is
                // bound to reach Wait and count a round when it returns.
                waiting = true;
                w->wake.Wait();
                ++rounds;
            }
            return 0;
        },
        worker);
    ASSERT_NE(worker->thread, nullptr);
    // Ownership passes to the context here; shut-down frees the record, so the test does not.
    context->workers.push_back(worker);
    // Shut-down must wake a worker that waits: it has to be in its loop
    // first (one that starts after the stop never waits at all).
    while (!waiting) std::this_thread::yield();
    ShutdownGlobalContext();
    EXPECT_GE(rounds.load(), 1);
    // The context is fetched again because this first call after the shut-down is what initialises
    // it anew.
    EXPECT_EQ(GetGlobalContext()->repairDisabled, 0);
    EXPECT_TRUE(GetGlobalContext()->workers.empty());
}

TEST(ArchiveHandles, ResolveOnlyWhileTheirSlotHoldsThem) {
    Archive* first = NewArchive();
    const ArchiveHandle old = first->handle;
    EXPECT_EQ(GetArchivePtr(0, old.low, old.high), first);
    Archive* ref = GetArchivePtr(1, old.low, old.high);
    EXPECT_EQ(ref, first);
    EXPECT_TRUE(ReleaseArchive(ref));  // the opener's reference remains
    EXPECT_EQ(GetArchivePtr(0, old.low, old.high), first);
    EXPECT_TRUE(ReleaseArchive(first));

    // The slot is free again and goes to the next archive; the old handle
    // names the same slot but no longer resolves.
    Archive* second = NewArchive();
    // The low 8 bits are the slot index, 0 to 255; the remaining bits must tell the two archives
    // apart.
    EXPECT_EQ(second->handle.low & 0xFF, old.low & 0xFF);
    EXPECT_FALSE(second->handle == old);
    for (int mode : {0, 1}) {
        EXPECT_EQ(GetArchivePtr(mode, old.low, old.high), nullptr);
        EXPECT_EQ(LastError()->code, kErrorInvalidHandle);
        EXPECT_STREQ(LastError()->message, "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE");
    }
    // Depth shows whether a record was pushed, with -1 standing for an empty chain.
    const Korvalen::Debug::ErrorRecord* before = LastError();
    const int depth = before ? before->depth : -1;
    EXPECT_EQ(GetArchivePtr(1, 0, 0), nullptr);
    EXPECT_EQ(LastError() ? LastError()->depth : -1, depth);  // no record for (0, 0)
    EXPECT_TRUE(ReleaseArchive(second));
}

// The close action of the next test: the closing thread still reaches its
// archive, another thread does not.
struct CloseProbe {
    bool ownLookup = false;
    bool ownRelease = false;
    // Starts true, the opposite of the expected result, so a probe that never ran fails the test.
    bool otherLookup = true;
};
CloseProbe g_probe;

bool ProbingClose(Archive* archive) {
    const ArchiveHandle h = archive->handle;
    Archive* mine = GetArchivePtr(1, h.low, h.high);
    g_probe.ownLookup = mine == archive;
    g_probe.ownRelease = mine && ReleaseArchive(mine);
    // Joined inside the close action, so the other thread's lookup happens while the slot is still
    // closing.
    std::thread([&] { g_probe.otherLookup = GetArchivePtr(1, h.low, h.high) != nullptr; }).join();
    return true;
}

TEST(ArchiveHandles, ACloseReentersOnItsOwnThreadOnly) {
    Archive* archive = NewArchive();
    archive->closeAction = ProbingClose;
    EXPECT_TRUE(ReleaseArchive(archive));
    EXPECT_TRUE(g_probe.ownLookup);
    EXPECT_TRUE(g_probe.ownRelease);
    EXPECT_FALSE(g_probe.otherLookup);
    EXPECT_FALSE(InsideClose());
}

TEST(ArchiveHandles, ReleaseReportsCloseFailuresAndReleasesTheBase) {
    Archive* base = NewArchive();
    Archive* patch = NewArchive();
    patch->baseHandle = base->handle;
    // This takes the reference that patch's close gives back; without it, releasing patch would
    // use up the opener's reference to base.
    ASSERT_EQ(GetArchivePtr(1, base->handle.low, base->handle.high), base);  // patch's hold
    const ArchiveHandle baseHandle = base->handle;
    EXPECT_TRUE(ReleaseArchive(patch));
    EXPECT_EQ(GetArchivePtr(0, baseHandle.low, baseHandle.high), base);  // the opener's reference
    EXPECT_TRUE(ReleaseArchive(base));
    EXPECT_EQ(GetArchivePtr(0, baseHandle.low, baseHandle.high), nullptr);

    // A base that no longer resolves, a failing close action, a discarded write.
    Archive* orphan = NewArchive();
    // The handle went stale when base closed, so releasing it fails, and that failure is reported
    // through orphan's own release.
    orphan->baseHandle = baseHandle;
    EXPECT_FALSE(ReleaseArchive(orphan));
    Archive* failing = NewArchive();
    failing->closeAction = [](Archive*) { return false; };
    EXPECT_FALSE(ReleaseArchive(failing));
    Archive* writing = NewArchive();
    writing->unfinishedWrite = std::make_unique<Archive::WriteRecord>();
    writing->unfinishedWrite->buffers[0].assign(64, 0x5A);
    EXPECT_FALSE(ReleaseArchive(writing));
}

// Needs all 256 slots free at the start. A refused record still belongs to its maker, hence the
// delete.
TEST(ArchiveHandles, AllSlotsTaken) {
    std::vector<Archive*> open;
    for (int i = 0; i < kArchiveSlots; ++i) open.push_back(NewArchive());
    auto* extra = new Archive();
    EXPECT_FALSE(RegisterArchive(extra));
    delete extra;
    for (Archive* a : open) ReleaseArchive(a);
}

// The try runs on a second thread because the question is whether others are kept out; a try that
// succeeds is undone at once.
bool LockedElsewhere(Archive* archive) {
    bool entered = false;
    std::thread([&] {
        entered = archive->lock.TryEnterNow();
        if (entered) archive->lock.Leave();
    }).join();
    return !entered;
}

TEST(ArchiveHandles, GuardsHoldReferencesAndLocks) {
    Archive* a = NewArchive();
    Archive* b = NewArchive();
    {
        ArchiveLock guard(a->handle);
        ASSERT_EQ(guard.get(), a);
        EXPECT_TRUE(LockedElsewhere(a));
        guard.Repoint(b->handle);
        EXPECT_EQ(guard.get(), b);
        EXPECT_FALSE(LockedElsewhere(a));
        EXPECT_TRUE(LockedElsewhere(b));
        // The guard's reference keeps b open past the opener's release.
        EXPECT_TRUE(ReleaseArchive(b));
        // Two references went down to one, so b is closed only when the guard's scope ends.
        EXPECT_NE(GetArchivePtr(0, b->handle.low, b->handle.high), nullptr);
    }
    {
        ArchiveRef ref(a->handle);
        ref.Lock();
        EXPECT_TRUE(LockedElsewhere(a));
    }
    EXPECT_FALSE(LockedElsewhere(a));
    // The null handle yields an empty guard, which has no lock or reference to give back.
    ArchiveLock none(ArchiveHandle{});
    EXPECT_FALSE(none);
    EXPECT_TRUE(ReleaseArchive(a));
}

class LooseFiles : public ::testing::Test {
protected:
    // Overwrites the folder in the shared context, under its lock, so lookups without a root land
    // in the test folder.
    void SetUp() override {
        folder_ = root_.str() + "/program/";
        std::filesystem::create_directories(folder_ + "dir/sub");
        GlobalContext* context = GetGlobalContext();
        Korvalen::Lock::ScopedLock hold(context->contextLock);
        std::strcpy(context->moduleFolder, folder_.c_str());
    }
    // The temporary stream closes at the end of the statement, so the file is complete when Put
    // returns.
    void Put(const std::string& relative) { std::ofstream(folder_ + relative) << "x"; }

    platform::ScopedTestRoot root_{"legacy_loose"};
    std::string folder_;
};

TEST_F(LooseFiles, BareNameInTheProgramFolderComesFirst) {
    char out[260];
    Put("name.ext");
    Put("dir/sub/name.ext");
    ASSERT_TRUE(FindLooseFile("dir/sub/name.ext", 3, out));
    EXPECT_EQ(std::string(out), folder_ + "name.ext");
    std::filesystem::remove(folder_ + "name.ext");
    // With the bare file gone, flag 1 finds the full relative path, and backslashes are accepted
    // as separators.
    ASSERT_TRUE(FindLooseFile("dir\\sub\\name.ext", 3, out));
    EXPECT_EQ(std::string(out), folder_ + "dir/sub/name.ext");
    // Flag 2 alone looks only for name.ext directly in the folder, which was just removed.
    EXPECT_FALSE(FindLooseFile("dir/sub/name.ext", 2, out));
    EXPECT_FALSE(FindLooseFile("dir/sub/name.ext", 0, out));
    EXPECT_FALSE(FindLooseFile("dir/sub", 1, out));  // a directory does not count
    const std::string absolute = folder_ + "dir/sub/name.ext";
    EXPECT_TRUE(FindLooseFile(absolute.c_str(), 1, nullptr));

    // Leading separators are dropped, so the name joins the folder with exactly one.
    MakeModulePath("//x\\y/z", out);
    EXPECT_EQ(std::string(out), folder_ + "x/y/z");
}

}  // namespace
