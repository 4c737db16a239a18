/*
 * Drives windows from a single poll-based loop. A pass delivers input, then watched descriptors,
 * due timers and paints; the loop sleeps only after a pass that delivered nothing, until a
 * descriptor is ready or the next timer is due. Windows enter themselves in the system's list and
 * get their messages through Send, which goes quiet once they are destroyed. Dialogs run as a
 * child program whose output pipe wakes a nested modal loop, so timers and paints continue while
 * input is held back. The lists have no lock and belong to the thread that runs the loop.
 */
#include "platform/window/loop.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/clock.h"

// Handed to the dialog program, which needs the same environment, DISPLAY included, to open on the
// same screen.
extern char** environ;

namespace platform {

namespace window_internal {
namespace {

// The double-click time and the distance a second press may lie from the
// first, as the desktop's defaults.
constexpr uint64_t kDoubleClickNs = 500'000'000;
// Checked on each axis by itself: after a press at (10, 10), one at (12, 8) is near and one at
// (13, 10) is not.
constexpr int kDoubleClickDistance = 2;

}  // namespace

}  // namespace window_internal

namespace window_internal {

// Both pointers are borrowed. The destructor calls back into the system, so the system has to
// outlive its windows.
LoopWindow::LoopWindow(LoopWindowSystem* system, WindowHandler* handler)
    : system_(system), handler_(handler) {
    system_->AddWindow(this);
}

LoopWindow::~LoopWindow() {
    system_->RemoveWindow(this);
}

void LoopWindow::SetTimer(uintptr_t id, uint32_t period_ms) {
    // Refusing timers after destruction keeps FinishDestroy's clean-up final; a late call cannot
    // arm one again.
    if (!destroyed_) system_->AddTimer(this, id, period_ms);
}

void LoopWindow::KillTimer(uintptr_t id) {
    system_->RemoveTimer(this, id);
}

intptr_t LoopWindow::Send(uint32_t message, uintptr_t wparam, intptr_t lparam) {
    if (destroyed_ || handler_ == nullptr) return 0;
    return handler_->WindowProc(*this, message, wparam, lparam);
}

uint32_t LoopWindow::PressMessage(int x, int y) {
    // Four presses on one spot, 200 ms apart, give down, double click, down, double click. A
    // last_press_ns_ of 0 means that there was no press yet.
    const uint64_t now = MonotonicNanoseconds();
    const bool near = std::abs(x - last_press_x_) <= kDoubleClickDistance &&
                      std::abs(y - last_press_y_) <= kDoubleClickDistance;
    // A third press after a double click starts a new pair.
    const bool is_double =
        !last_was_double_ && last_press_ns_ != 0 && now - last_press_ns_ <= kDoubleClickNs && near;
    // Stored for every press, also one that came too late or too far away, so that it can be the
    // first half of the next pair.
    last_press_ns_ = now;
    last_press_x_ = x;
    last_press_y_ = y;
    last_was_double_ = is_double;
    return is_double ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN;
}

void LoopWindow::EndGrab(bool inside) {
    if (captured_) {
        // Cleared before sending, so a handler that asks HasCapture sees false, and a nested
        // EndGrab does not send the message twice. If the handler already released the capture, no
        // message goes out.
        captured_ = false;
        Send(WM_CAPTURECHANGED, 0, 0);
    }
    if (!inside) Leave();
}

void LoopWindow::Leave() {
    if (!tracking_leave_) return;
    // Cleared before sending, so the handler may call TrackMouseLeave again from within
    // WM_MOUSELEAVE and have that request count.
    tracking_leave_ = false;
    Send(WM_MOUSELEAVE, 0, 0);
}

void LoopWindow::FinishDestroy() {
    // From here on Send returns 0 without calling the handler, which is why WM_DESTROY has to go
    // out before this call. The window stays in the system's list until its destructor runs.
    destroyed_ = true;
    paint_pending_ = false;
    captured_ = false;
    system_->RemoveTimer(this, std::numeric_limits<uintptr_t>::max());
}

int LoopWindowSystem::RunMessageLoop() {
    // A quit posted before the call ends it at once with that code, since nothing in the loop
    // clears a quit.
    while (PumpMessages(-1)) {
    }
    return quit_code_;
}

bool LoopWindowSystem::PumpMessages(int timeout_ms) {
    if (quit_posted_) return false;
    // Sleeps only if the first pass found nothing, and then makes a second pass for whatever ended
    // the wait. The result reports the quit alone, so true can also mean that the timeout ran out.
    if (!DeliverReady(true) && !quit_posted_) {
        Wait(timeout_ms, -1);
        DeliverReady(true);
    }
    return !quit_posted_;
}

void LoopWindowSystem::PostQuitMessage(int exit_code) {
    if (quit_posted_) return;  // the loop ends at the first quit it sees
    quit_posted_ = true;
    quit_code_ = exit_code;
}

bool LoopWindowSystem::DeliverReady(bool deliver_input) {
    // Input first, then timers, then paints: a timer tick always sees the
    // input that came before it.
    bool delivered = HandleInput(deliver_input);
    // After a quit the remaining stages are skipped, and answering true keeps the caller from
    // waiting. Inside a modal dialog they go on, because the modal loop ends only when the dialog
    // does.
    if (quit_posted_ && !in_modal_) return true;
    delivered |= ServeFdWatches();
    delivered |= FireDueTimers();
    delivered |= DeliverPaints();
    return delivered;
}

int LoopWindowSystem::AddFdWatch(int fd, short events, FdCallback callback) {
    if (fd < 0 || !callback) return 0;
    // Ids start at 1 and count up, so 0 stays free to mean refused. The descriptor remains the
    // caller's; removing the watch does not close it.
    const int id = next_watch_id_++;
    watches_.push_back({id, fd, events, std::move(callback)});
    return id;
}

void LoopWindowSystem::RemoveFdWatch(int watch_id) {
    std::erase_if(watches_, [&](const FdWatch& w) { return w.id == watch_id; });
}

bool LoopWindowSystem::ServeFdWatches() {
    if (watches_.empty()) return false;
    // A snapshot, because callbacks may add or remove watches. One added during this pass is first
    // polled in the next.
    std::vector<pollfd> fds;
    std::vector<int> ids;
    for (const FdWatch& w : watches_) {
        fds.push_back({w.fd, w.events, 0});
        ids.push_back(w.id);
    }
    // A timeout of 0 never blocks. An interrupted call counts as nothing ready, and the next pass
    // asks again.
    if (::poll(fds.data(), fds.size(), 0) <= 0) return false;
    bool served = false;
    for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // A callback may have removed this watch (or any other) meanwhile.
        auto it = std::find_if(watches_.begin(), watches_.end(),
                               [&](const FdWatch& w) { return w.id == ids[i]; });
        if (it == watches_.end()) continue;
        const FdCallback callback = it->callback;  // the watch may go while it runs
        callback(fds[i].revents);
        // Counts as a delivery, so the loop does not sleep after it. A callback that leaves its
        // data unread is therefore run again in pass after pass.
        served = true;
    }
    return served;
}

void LoopWindowSystem::AddTimer(LoopWindow* window, uintptr_t id, uint32_t period_ms) {
    // Widened to 64 bits before multiplying: 5000 ms are 5'000'000'000 ns, more than 32 bits hold.
    const uint64_t period = uint64_t{std::max(period_ms, USER_TIMER_MINIMUM)} * 1'000'000;
    const uint64_t due = MonotonicNanoseconds() + period;
    // An id is unique within its window only. Setting it again replaces the period and restarts
    // the countdown instead of adding a second timer.
    for (Timer& t : timers_) {
        if (t.window == window && t.id == id) {
            t.period_ns = period;
            t.due_ns = due;
            return;
        }
    }
    timers_.push_back({window, id, period, due});
}

void LoopWindowSystem::RemoveTimer(LoopWindow* window, uintptr_t id) {
    // id max: every timer of the window.
    std::erase_if(timers_, [&](const Timer& t) {
        return t.window == window && (t.id == id || id == std::numeric_limits<uintptr_t>::max());
    });
}

void LoopWindowSystem::RemoveWindow(LoopWindow* window) {
    // Timers and the window list hold plain pointers, so both must forget the window before its
    // memory goes.
    RemoveTimer(window, std::numeric_limits<uintptr_t>::max());
    std::erase(windows_, window);
}

bool LoopWindowSystem::FireDueTimers() {
    const uint64_t now = MonotonicNanoseconds();
    // Collect first: a handler may set or kill timers while it runs.
    std::vector<std::pair<LoopWindow*, uintptr_t>> due;
    for (Timer& t : timers_) {
        if (t.due_ns > now) continue;
        due.emplace_back(t.window, t.id);
        // A timer that fell behind fires once and keeps its period from now.
        t.due_ns += t.period_ns;
        // With a period of 10, a timer due at 100 and seen at 104 is next due at 110 and keeps its
        // rhythm. Seen at 135, 110 has already passed, so it moves to 145 and the ticks between
        // are dropped.
        if (t.due_ns <= now) t.due_ns = now + t.period_ns;
    }
    for (auto& [window, id] : due) {
        // An earlier handler in this pass may have killed the timer or destroyed its window. The
        // pointer is only compared here and is used once the timer is found in the list.
        const bool alive = std::any_of(timers_.begin(), timers_.end(), [&](const Timer& t) {
            return t.window == window && t.id == id;
        });
        if (alive) window->Send(WM_TIMER, id, 0);
    }
    return !due.empty();
}

bool LoopWindowSystem::DeliverPaints() {
    bool delivered = false;
    // A copy, since a paint handler may open a window, and growing windows_ would invalidate the
    // iteration.
    const std::vector<LoopWindow*> windows = windows_;
    for (LoopWindow* w : windows) {
        if (!w->paint_pending_ || w->IsDestroyed()) continue;
        // Cleared before sending, so an InvalidateRect made while painting asks for another paint
        // in the next pass and is not wiped out afterwards.
        w->paint_pending_ = false;
        w->Send(WM_PAINT, 0, 0);
        delivered = true;
    }
    return delivered;
}

void LoopWindowSystem::Wait(int timeout_ms, int extra_fd) {
    // Input already read into a queue no longer makes its descriptor readable, so poll could sleep
    // on while it waits there.
    if (InputQueued()) return;
    int wait_ms = timeout_ms;
    if (!timers_.empty()) {
        uint64_t next = std::numeric_limits<uint64_t>::max();
        for (const Timer& t : timers_) next = std::min(next, t.due_ns);
        // A timer due in 1.2 ms gives a wait of 2; rounding down to 1 would wake the loop with
        // nothing to deliver.
        const uint64_t now = MonotonicNanoseconds();
        // Rounded up, so the wait never ends just before the timer is due.
        const int until = next <= now ? 0 : static_cast<int>((next - now + 999'999) / 1'000'000);
        // A negative limit means none, so the timer alone decides. Otherwise the shorter wins: a
        // limit of 5 with a timer due in 7 waits 5.
        wait_ms = wait_ms < 0 ? until : std::min(wait_ms, until);
    }
    std::vector<pollfd> fds;
    InputFds(&fds);
    for (const FdWatch& w : watches_) fds.push_back({w.fd, w.events, 0});
    if (extra_fd >= 0) fds.push_back({extra_fd, POLLIN, 0});
    // With nothing to wait for and no limit this sleeps for good, as a
    // message loop with no source of messages does.
    ::poll(fds.data(), fds.size(), wait_ms);
}

void LoopWindowSystem::RunModal(const std::function<bool()>& done, int extra_fd) {
    // Saved because a timer handler may open a second dialog during the first; when the inner one
    // ends, the outer is still modal.
    const bool outer = in_modal_;
    in_modal_ = true;
    while (!done()) {
        // Asks `done` again after each pass or wait. A posted quit does not end this loop; it
        // takes effect when the dialog is over.
        if (!DeliverReady(false)) Wait(-1, extra_fd);
    }
    in_modal_ = outer;
}

namespace {

// Starts the program with its standard output on a pipe (non-blocking read
// end in `*out_fd`) and nothing on its input; posix_spawn, not a shell, so
// each argument reaches the program as it is.
pid_t StartProgram(const std::vector<std::string>& argv, int* out_fd) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 makes on descriptor
    // 1 does not carry the flag, so that one survives.
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // The pointers borrow from `argv`, which outlives the call; posix_spawn does not write through
    // them.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // Takes a path and does not search PATH, so argv[0] has to be the full path of the program.
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end is closed by now in either case. While it stayed open, reading would
    // not reach the end of the output even after the program had exited.
    if (rc != 0) {
        ::close(out[0]);
        return -1;
    }
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    *out_fd = out[0];
    return pid;
}

// Appends what can be read now; true at the end of the output.
bool ReadAvailable(int fd, std::string* output) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            output->append(buf, static_cast<size_t>(n));
            continue;
        }
        // An empty pipe or an interrupted read means try again after the next poll. Other errors
        // count as the end, so that a broken pipe cannot keep the dialog's wait going for good.
        return n == 0 || (errno != EAGAIN && errno != EINTR);
    }
}

// Closes the output and reaps the program: its exit code.
int FinishProgram(pid_t pid, int out_fd) {
    ::close(out_fd);
    int status = 0;
    // Retried when a signal interrupts it, or the program would remain as a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal reports 128 plus its number, as shells do: signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

bool LoopWindowSystem::RunDialogProgram(const std::vector<std::string>& argv, std::string* output,
                                        int* exit_code) {
    int out = -1;
    const pid_t pid = StartProgram(argv, &out);
    if (pid < 0) return false;
    // The condition does the reading as well: each check drains the pipe into `output` and answers
    // true at its end. Passing the pipe as the extra descriptor wakes the wait when more arrives.
    RunModal([&] { return ReadAvailable(out, output); }, out);
    *exit_code = FinishProgram(pid, out);
    return true;
}

bool HeadlessWanted() {
    const char* mode = std::getenv("KORVALEN_WINDOW");
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY counts as none. Without a display the answer is true whatever the mode
    // says.
    return (mode != nullptr && std::string(mode) == "headless") || display == nullptr ||
           *display == '\0';
}

std::string FindDialogProgram() {
    if (const char* forced = std::getenv("KORVALEN_ZENITY"); forced != nullptr && *forced) {
        // A forced path that cannot be executed gives an empty result and no search, so another
        // program never takes its place unnoticed.
        return ::access(forced, X_OK) == 0 ? forced : "";
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    // For "/a:/b" the entries start at 0 and 3; start then becomes 6, past the length of 5, and
    // the search ends.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        // Skips empty entries, which a shell would take as the current directory.
        if (!dir.empty()) {
            std::string candidate = dir + "/zenity";
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return "";
}

const char* MessageBoxKind(uint32_t icon) {
    // Keeps the icon bits alone, so button flags combined with the icon do not matter. No icon at
    // all comes out as "info".
    switch (icon & 0xF0) {
        case MB_ICONERROR:
            return "error";
        case MB_ICONWARNING:
            return "warning";
        default:
            return "info";
    }
}

std::vector<std::string> MessageBoxArguments(const std::string& program, const std::string& text,
                                             const std::string& caption, uint32_t icon) {
    // Without --no-markup, characters such as & and < in the text would be read as markup. Joining
    // values with = keeps a text that begins with a dash from being taken for an option.
    return {program, std::string("--") + MessageBoxKind(icon), "--no-markup", "--title=" + caption,
            "--text=" + text};
}

std::vector<std::string> FolderPickerArguments(const std::string& program,
                                               const FolderPickerRequest& request) {
    std::string start = request.start_folder;
    // The trailing slash makes the picker open inside the folder instead of selecting it in its
    // parent: "/games" becomes "/games/", and an empty start becomes "/".
    if (start.empty() || start.back() != '/') start += '/';
    std::vector<std::string> args = {program, "--file-selection", "--directory",
                                     "--filename=" + start};
    if (!request.title.empty()) args.push_back("--title=" + request.title);
    if (!request.ok_label.empty()) args.push_back("--ok-label=" + request.ok_label);
    // An owner whose native id is 0 has nothing to attach to, so the picker then opens unattached.
    if (request.owner != nullptr && request.owner->NativeId() != 0) {
        args.push_back("--modal");
        args.push_back("--attach=" + std::to_string(request.owner->NativeId()));
    }
    return args;
}

void LoopWindowSystem::NoteMessageBox(const std::string& text, const std::string& caption,
                                      uint32_t icon) {
    dialogs_.push_back({MessageBoxKind(icon), text, caption});
    std::fprintf(stderr, "%s: %s: %s\n", MessageBoxKind(icon), caption.c_str(), text.c_str());
}

void LoopWindowSystem::NoteFolderPicker(const FolderPickerRequest& request) {
    dialogs_.push_back({"folder", request.start_folder, request.title});
}

}  // namespace window_internal

void ShowMessageBoxWithoutWindow(const std::string& text, const std::string& caption,
                                 uint32_t icon) {
    // Written before anything can return early, so the message is kept even if no dialog can be
    // shown.
    std::fprintf(stderr, "%s: %s: %s\n", window_internal::MessageBoxKind(icon), caption.c_str(),
                 text.c_str());
    if (window_internal::HeadlessWanted()) return;
    const std::string program = window_internal::FindDialogProgram();
    if (program.empty()) return;
    int out = -1;
    const pid_t pid = window_internal::StartProgram(
        window_internal::MessageBoxArguments(program, text, caption, icon), &out);
    if (pid < 0) return;
    // Collected only to notice when the program closes its output; the text and the exit code are
    // not used.
    std::string output;
    // No window system exists here, so this waits with a plain poll: the caller blocks until the
    // dialog ends, and no timers or paints run meanwhile.
    pollfd p{out, POLLIN, 0};
    while (!window_internal::ReadAvailable(out, &output)) ::poll(&p, 1, -1);
    window_internal::FinishProgram(pid, out);
}

}  // namespace platform
