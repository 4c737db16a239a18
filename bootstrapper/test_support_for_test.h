#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/process/code_signature.h"
#include "platform/code_signature.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/test_ca.h"

// Helpers of the setup application's tests: the build folder, files, and
// children that run as an unprivileged user.
namespace Bootstrapper::testing {

constexpr uid_t kNobody = 65534;
// The exit code of a child that cannot reach its folder as the other user.
constexpr int kUnreachable = 77;

// The build folder: ctest names it; a test binary run directly looks beside
// its own folder (build/tests).
inline std::filesystem::path BuildDir() {
    const char* dir = std::getenv("KORVALEN_TEST_BINARY_DIR");
    if (dir && *dir) return dir;
    return std::filesystem::path(platform::ExecutablePath()).parent_path().parent_path();
}

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

inline mode_t ModeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// Runs `body` in a forked child; its answer is the child's exit code.
inline int InChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status)
                             : 200 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Runs `body` in a forked child that gives `folder` itself to the unprivileged
// user and becomes that user; what the body creates belongs to that user, what
// the caller put into the folder stays the caller's. kUnreachable when that
// user cannot enter the folder (a temporary folder under a private home).
inline int AsNobody(const std::string& folder, const std::function<int()>& body) {
    if (::chown(folder.c_str(), kNobody, kNobody) != 0) return 100;
    return InChild([&] {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 101;
        if (::access(folder.c_str(), X_OK) != 0) return kUnreachable;
        return body();
    });
}

// Runs a program to its end; its exit code, or -1 when it could not start.
inline int RunProgram(const std::string& path, const std::vector<std::string>& arguments) {
    platform::SpawnOptions options;
    options.arguments = arguments;
    platform::ChildProcess child;
    if (platform::SpawnProcess(path, options, &child) != 0) return -1;
    uint32_t code = 0;
    platform::WaitForProcess(&child, -1, &code);
    return static_cast<int>(code);
}

// The error reporter copied to `destination` and signed by the maker, under a
// test authority that the machine root's trust store holds; the answer is
// the signing tool's error text (empty on success).
inline std::string InstallSignedReporter(const std::string& root, const std::string& destination) {
    namespace fs = std::filesystem;
    auto ca = platform::testing::MakeTestCa(root, "reporter-ca");
    platform::testing::TrustTestCa(ca, "reporter-ca");
    platform::testing::CertOptions maker;
    maker.organization = Korvalen::Process::kExpectedSignerOrganization;
    auto signer = platform::testing::MakeTestSigner(ca, root, "reporter-signer", maker);
    fs::create_directories(fs::path(destination).parent_path());
    fs::copy_file(BuildDir() / "bin" / "KorvalenError.exe", destination,
                  fs::copy_options::overwrite_existing);
    std::string error;
    if (platform::SignFile(destination, signer.cert_path, signer.key_path, "", nullptr, &error) !=
        0u) {
        return error.empty() ? "signing failed" : error;
    }
    return "";
}

// Waits (30 s at most between two changes of the folder) until the stand-in
// error reporter has recorded a start in `recordDir`.
inline bool WaitForReporterRecord(const std::string& recordDir) {
    const int fd = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(fd, recordDir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    for (int round = 0; round < 100; ++round) {
        for (const auto& entry : std::filesystem::directory_iterator(recordDir)) {
            if (entry.path().filename().string().rfind("launch-", 0) == 0) {
                ::close(fd);
                return true;
            }
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) break;
        char events[4096];
        [[maybe_unused]] ssize_t ignored = ::read(fd, events, sizeof events);
    }
    ::close(fd);
    return false;
}

}  // namespace Bootstrapper::testing
