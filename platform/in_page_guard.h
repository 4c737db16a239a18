#pragma once

#include <setjmp.h>

#include <cstddef>
#include <cstdint>

// Page-in failures of memory-mapped files. On this platform touching a mapped
// page that can no longer be read (the file was truncated under the mapping,
// the disk went away) raises SIGBUS. While a thread runs a body under
// RunInPageGuarded, a SIGBUS whose address lies inside the guarded range jumps
// back out of the body; every other fault goes on to the handler that was
// installed before (the crash handling) or to the default action.
//
// The jump skips the destructors of the body's objects, so a guarded body
// keeps nothing that needs one.
namespace platform {

// The code a page-in failure reports, the system's STATUS_IN_PAGE_ERROR.
constexpr uint32_t kInPageErrorCode = 0xC0000006u;

struct InPageGuard {
    sigjmp_buf jump;
    const volatile char* base = nullptr;
    size_t size = 0;
    InPageGuard* outer = nullptr;
    uintptr_t faultAddress = 0;
};

// Installs the SIGBUS handler once per process (later calls do nothing).
void InstallInPageErrorHandler();

void EnterInPageGuard(InPageGuard* guard);
void LeaveInPageGuard(InPageGuard* guard);
// Called on the jump path only: SIGBUS is deliverable again on this thread.
void UnblockBusErrorAfterJump();
// Raises the page-in failure again for whatever handles it outside the
// guards (by default the process ends with SIGBUS); never returns.
[[noreturn]] void PassOnInPageError();

// Runs body() once: true when it completed, false when a page-in failure in
// [base, base + size) cut it short (*faultAddress then holds the address).
template <class Body>
bool RunInPageGuarded(const void* base, size_t size, uintptr_t* faultAddress, Body&& body) {
    InstallInPageErrorHandler();
    InPageGuard guard;
    guard.base = static_cast<const volatile char*>(base);
    guard.size = size;
    // The signal mask is not saved (saving it costs a system call on every
    // guarded body): the handler runs with SA_NODEFER and adds nothing to the
    // mask, and the jump path unblocks SIGBUS in case a handler chained in
    // front of ours blocked it.
    if (sigsetjmp(guard.jump, 0) != 0) {
        UnblockBusErrorAfterJump();
        LeaveInPageGuard(&guard);
        if (faultAddress) *faultAddress = guard.faultAddress;
        return false;
    }
    EnterInPageGuard(&guard);
    body();
    LeaveInPageGuard(&guard);
    return true;
}

}  // namespace platform
