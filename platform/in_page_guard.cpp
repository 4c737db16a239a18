#include "platform/in_page_guard.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

thread_local InPageGuard* t_guard = nullptr;
struct sigaction g_previous;

void Forward(int signal, siginfo_t* info, void* context) {
    if (g_previous.sa_flags & SA_SIGINFO) {
        if (g_previous.sa_sigaction) {
            g_previous.sa_sigaction(signal, info, context);
            return;
        }
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(signal);
        return;
    }
    // The default action: the fault comes back once the handler is gone.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(signal, &dfl, nullptr);
}

void OnBusError(int signal, siginfo_t* info, void* context) {
    InPageGuard* guard = t_guard;
    const uintptr_t address = reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr);
    for (InPageGuard* g = guard; g; g = g->outer) {
        const uintptr_t base = reinterpret_cast<uintptr_t>(g->base);
        if (address >= base && address - base < g->size) {
            g->faultAddress = address;
            t_guard = g->outer;
            siglongjmp(g->jump, 1);
        }
    }
    Forward(signal, info, context);
}

}  // namespace

void InstallInPageErrorHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_sigaction = OnBusError;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, &g_previous);
    });
}

void EnterInPageGuard(InPageGuard* guard) {
    guard->outer = t_guard;
    t_guard = guard;
}

void LeaveInPageGuard(InPageGuard* guard) {
    if (t_guard == guard) t_guard = guard->outer;
}

void UnblockBusErrorAfterJump() {
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
}

void PassOnInPageError() {
    ::raise(SIGBUS);
    ::abort();
}

}  // namespace platform
