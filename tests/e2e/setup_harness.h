#pragma once

// The end-to-end harness around the setup program: a demo root per test (a
// machine root with the test CA in its trust store, a maker's code signer,
// the service hosts of the per-user settings pointed at the platform server
// on loopback, and, for a plain user, the user listed in
// Settings/administrators), signed copies of the built programs, the three
// products ("bts" at this build, "agent" with the stand-in Agent installing
// for real, "qpa" with the client and about fifty files) on the platform
// server, and runs of a program as a child in a process group of its own
// with a wall-clock limit: past it the whole group is killed, the test fails
// and the output's tail is printed. Afterwards: the "Bootstrapper State: "
// lines of the setup's log, and the processes of the root still running.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_number.h"
#include "core/process/code_signature.h"
#include "platform/code_signature.h"
#include "platform/known_folders.h"
#include "platform/registry.h"
#include "platform/test_ca.h"
#include "platform/test_root.h"
#include "tests/e2e/e2e_product.h"

namespace korvalen_testing {

namespace fs = std::filesystem;

// The folder of the built programs.
inline std::string BuiltProgramFolder() {
    const char* dir = std::getenv("KORVALEN_TEST_BINARY_DIR");
    return std::string(dir ? dir : ".") + "/bin";
}

struct RunResult {
    bool timedOut = false;
    int exitCode = -1;   // the exit status, or 128 + the signal that ended it
    std::string output;  // stdout and stderr together
    double seconds = 0;

    // The last `lines` lines of the output.
    std::string Tail(size_t lines = 40) const {
        size_t at = output.size();
        for (size_t n = 0; n <= lines && at > 0; ++n) at = output.rfind('\n', at - 1);
        return at == std::string::npos ? output : output.substr(at + 1);
    }
};

// A user to run a program as (only possible for root): its ids, and the
// folder it starts in. The run gets a /proc of its own that shows it only
// that user's processes: the setup programs that other tests run as root
// meanwhile, whose environment that user cannot read, would otherwise count
// as copies running on its machine. Where that /proc cannot be made the run
// ends with kRunAsRefused, its reason as its output.
constexpr int kRunAsRefused = 124;
struct RunAs {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string folder;
};

// Runs `program` with `args` as a child in a process group of its own, its
// output into `outputFile`, with `extraEnv` ("NAME=value" added, a bare
// "NAME" removed); past `limit` the group is killed (SIGKILL), and the test
// fails with the tail. With `as`, the child runs as that user (its only
// group its own), and the output file is that user's.
inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::string& outputFile, std::chrono::seconds limit,
                            const std::vector<std::string>& extraEnv = {},
                            const RunAs* as = nullptr) {
    RunResult result;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const char* refused = nullptr;
        if (as) {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") !=
                    0)
                refused = "cannot give the run a /proc that hides other users' processes";
            else if (::setgroups(1, &as->gid) != 0 || ::setresgid(as->gid, as->gid, as->gid) != 0 ||
                     ::setresuid(as->uid, as->uid, as->uid) != 0)
                refused = "cannot take the user's ids";
            else if (::chdir(as->folder.c_str()) != 0)
                refused = "cannot enter the folder as the user";
        }
        const int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) ::_exit(126);
        if (refused) {
            const std::string why = std::string(refused) + ": " + std::strerror(errno) + "\n";
            (void)!::write(fd, why.data(), why.size());
            ::_exit(kRunAsRefused);
        }
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        for (const std::string& e : extraEnv) {
            if (e.find('=') == std::string::npos) {
                ::unsetenv(e.c_str());
            } else {
                ::putenv(const_cast<char*>(e.c_str()));
            }
        }
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return result;
    }
    ::setpgid(pid, pid);  // also here, so the group exists before any kill
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() - start > limit) {
            result.timedOut = true;
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.exitCode = WIFEXITED(status)     ? WEXITSTATUS(status)
                      : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                            : -1;
    std::ifstream in(outputFile, std::ios::binary);
    result.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (result.timedOut)
        ADD_FAILURE() << program << " ran past its limit of " << limit.count()
                      << " s and was killed; the last lines of its output:\n"
                      << result.Tail();
    return result;
}

// The processes (not this one) whose environment names `root` as their
// KORVALEN_ROOT: what a run left behind. Each as "pid program".
inline std::vector<std::string> ProcessesOfRoot(const std::string& root) {
    std::vector<std::string> found;
    const std::string needle = "KORVALEN_ROOT=" + root;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* e = ::readdir(proc)) {
        const std::string name = e->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (std::stoi(name) == ::getpid()) continue;
        std::ifstream env("/proc/" + name + "/environ", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
        bool mine = false;
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\0', at);
            if (text.compare(at, (end == std::string::npos ? text.size() : end) - at, needle) == 0)
                mine = true;
            if (end == std::string::npos) break;
            at = end + 1;
        }
        std::ifstream stat("/proc/" + name + "/stat");
        std::string statLine;
        std::getline(stat, statLine);
        const size_t close = statLine.rfind(')');
        const bool zombie = close != std::string::npos && statLine.compare(close + 2, 1, "Z") == 0;
        if (!mine || zombie) continue;
        std::error_code ec;
        found.push_back(name + " " + fs::read_symlink("/proc/" + name + "/exe", ec).string());
    }
    ::closedir(proc);
    return found;
}

// The root's processes once those just killed have ended (a killed process
// is still listed for a moment, until it has died), or those still there
// after ten seconds.
inline std::vector<std::string> ProcessesOfRootAfterKills(const std::string& root) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> found = ProcessesOfRoot(root);
    while (!found.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        found = ProcessesOfRoot(root);
    }
    return found;
}

// A demo root, its signed programs, its products and the platform server.
class DemoRoot {
public:
    static constexpr const char* kProducts[] = {"bts", "agent", "qpa"};

    explicit DemoRoot(const std::string& name)
        : root_(name),
          ca_(platform::testing::MakeTestCa(root_.str(), "ca")),
          maker_(MakeMaker()),
          server_(root_.str(), ca_),
          serviceBase_(server_.ServiceBase()) {
        const std::string store = platform::KnownFolderPath(platform::KnownFolder::TrustStore);
        fs::create_directories(store);
        fs::copy_file(ca_.cert_path, store + "/ca.pem");
        if (::geteuid() != 0) {
            fs::create_directories(root_.str() + "/Settings");
            std::ofstream(root_.str() + "/Settings/administrators") << ::geteuid() << "\n";
        }
        PointServiceHosts();
    }

    std::string Root() const { return root_.str(); }
    const platform::testing::TestIdentity& Ca() const { return ca_; }
    ProductServer& Server() { return server_; }
    std::string Programs() const { return root_.str() + "/programs"; }
    std::string SetupProgram() const { return Programs() + "/Tarnwick-Setup.exe"; }
    // The version service's base as the demo hands it to the program.
    std::string PatchUrlOption() const { return "--patchurl=" + serviceBase_; }
    // Nobody fills in the install form of a headless window: the client's
    // folder on the command line answers it.
    std::string InstallPathOption() const {
        return "--installpath=" + platform::KnownFolderPath(platform::KnownFolder::ProgramData) +
               "/Games/Tarnwick";
    }
    // Another server (an "https://host:port" base) for the version service,
    // the telemetry and the geo service.
    void PointServicesAt(const std::string& base) {
        serviceBase_ = base;
        PointServiceHosts();
    }
    const InstallTree::Files& ClientFiles() const { return clientFiles_; }
    const make_build::Build& ClientBuild() const { return builds_[2]; }
    std::string PlatformFolder() const {
        return platform::KnownFolderPath(platform::KnownFolder::ProgramData) + "/Tarnwick";
    }

    // Signs `path` in place with the maker's signer.
    void Sign(const std::string& path) {
        std::string error;
        EXPECT_EQ(platform::SignFile(path, maker_.cert_path, maker_.key_path, "", nullptr, &error),
                  0u)
            << error;
    }

    // Signed copies of the programs and the three products. `agentSigned`
    // false: the "agent" build holds an unsigned Agent.exe. `standin`: the
    // stand-in Agent's settings in that build. `clientFiles`: the client's files
    // in place of the fifty of E2eClientFiles.
    void MakeProducts(bool agentSigned = true, nlohmann::json standin = {},
                      const InstallTree::Files* clientFiles = nullptr) {
        fs::create_directories(Programs());
        const std::string built = BuiltProgramFolder();
        // Each copy is a new file: the inputs of earlier builds link to the old one.
        const auto copy = [&](const std::string& program, bool sign) {
            fs::remove(Programs() + "/" + program);
            fs::copy_file(built + "/" + program, Programs() + "/" + program);
            if (sign) Sign(Programs() + "/" + program);
        };
        for (const char* program : {"Tarnwick-Setup.exe", "Agent.exe", "KorvalenError.exe"})
            copy(program, std::string(program) != "Agent.exe" || agentSigned);
        const bool client = fs::exists(built + "/Tarnwick.exe");
        if (client) copy("Tarnwick.exe", true);
        if (standin.is_null())
            standin = {
                {"port", 0},
                {"real_install", true},
                {"install_binaries", {{"qpa", {{"game", {{"relative_path", "Tarnwick.exe"}}}}}}}};
        std::string error;
        // "bts": this program at its own build.
        InstallTree::Files none;
        ASSERT_TRUE(MakeWithPrograms("bts", {"Tarnwick-Setup.exe", "KorvalenError.exe"}, none,
                                     KORVALEN_BUILD_NUMBER, &builds_[0], &error))
            << error;
        ServeSetupBuild(builds_[0]);
        ASSERT_TRUE(
            MakeWithPrograms("agent", {"Agent.exe"}, none, 1, &builds_[1], &error, standin.dump()))
            << error;
        clientFiles_ = clientFiles ? *clientFiles : E2eClientFiles();
        ASSERT_TRUE(MakeWithPrograms(
            "qpa", client ? std::vector<std::string>{"Tarnwick.exe"} : std::vector<std::string>{},
            clientFiles_, 1, &builds_[2], &error))
            << error;
    }

    // Serves `build` as "bts", with the row the setup program looks for
    // under its product code besides the region's.
    void ServeSetupBuild(const make_build::Build& build) {
        const std::string& t = build.versionsTable;
        const size_t third = t.find('\n', t.find('\n') + 1) + 1;
        EXPECT_TRUE(
            server_.SetTables("bts", t + "qpa" + t.substr(t.find('|', third)), build.cdnsTable));
    }

    // One run of the setup program, headless, with the demo's patch URL first.
    RunResult RunSetup(const std::vector<std::string>& args = {},
                       std::chrono::seconds limit = std::chrono::seconds(180)) {
        std::vector<std::string> all{PatchUrlOption(), InstallPathOption()};
        all.insert(all.end(), args.begin(), args.end());
        const std::string out = root_.str() + "/run-" + std::to_string(++runs_) + ".out";
        return RunProgram(SetupProgram(), all, out, limit, {"KORVALEN_WINDOW=headless"});
    }

    // One run of the setup program with the demo's options and `args`, the
    // environment changed by `env` (as RunProgram does; nothing forces the
    // headless window here) and, with `as`, as that user.
    RunResult RunSetupWith(const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const RunAs* as = nullptr,
                           std::chrono::seconds limit = std::chrono::seconds(180)) {
        std::vector<std::string> all{PatchUrlOption(), InstallPathOption()};
        all.insert(all.end(), args.begin(), args.end());
        const std::string out = root_.str() + "/run-" + std::to_string(++runs_) + ".out";
        return RunProgram(SetupProgram(), all, out, limit, env, as);
    }

    // The state names of every setup log under the root, in the order written
    // (the logs by their names, which hold their start times).
    std::vector<std::string> States() const {
        std::vector<std::string> logs;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root_.str(), ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->path().filename().string().rfind("tarnwick-setup-", 0) == 0)
                logs.push_back(it->path().string());
        std::sort(logs.begin(), logs.end());
        std::vector<std::string> states;
        static const std::regex kLine("Bootstrapper State: (STATE_[A-Z_]+)");
        for (const std::string& log : logs) {
            std::ifstream in(log);
            for (std::string line; std::getline(in, line);) {
                std::smatch m;
                if (std::regex_search(line, m, kLine)) states.push_back(m[1]);
            }
        }
        return states;
    }

    // Every Agent.exe started from the root's folders and still running there,
    // killed (SIGKILL); after this a leftover process is the run's own.
    void StopAgents() {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root_.str(), ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().filename() != "standin-started.log") continue;
            std::ifstream in(it->path());
            for (std::string line; std::getline(in, line);) {
                const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
                if (!j.is_object() || !j.contains("pid")) continue;
                platform::KillProcessOfRoot(j["pid"].get<pid_t>(), Root());
            }
        }
        // A killed Agent that was a child of the setup is reaped by the system.
        ProcessesOfRootAfterKills(Root());
    }
    std::vector<std::string> Leftovers() const { return ProcessesOfRoot(Root()); }

private:
    platform::testing::TestIdentity MakeMaker() {
        platform::testing::CertOptions o;
        o.organization = Korvalen::Process::kExpectedSignerOrganization;
        return platform::testing::MakeTestSigner(ca_, root_.str(), "maker", o);
    }

    // The service hosts the program computes (version service, telemetry,
    // geo) all name the platform server.
    void PointServiceHosts() {
        const std::string host = serviceBase_.substr(serviceBase_.find("://") + 3);
        const std::string geo = server_.server->BaseUrl(0).substr(std::string("http://").size());
        for (const auto& [name, value] :
             std::vector<std::pair<std::string, std::string>>{{"VersionServiceDomain", host},
                                                              {"VersionServiceChinaHost", host},
                                                              {"TelemetryHost", host},
                                                              {"TelemetryHostChina", host},
                                                              {"GeoIpHost", geo}}) {
            std::u16string wide(value.begin(), value.end());
            wide.push_back(u'\0');
            EXPECT_EQ(platform::RegistrySetValue(
                          platform::RegistryHive::CurrentUser, "Software\\Korvalen\\Tarnwick", name,
                          platform::kRegSz, wide.data(), static_cast<uint32_t>(wide.size() * 2)),
                      0u);
        }
    }

    // The product of `files`, the named programs and (for the Agent) its settings.
    // The programs in the input folder are hard links to the signed copies
    // (each several hundred MB in this build, and many tests run at once): a
    // test that changes one writes a new file and renames it over.
    bool MakeWithPrograms(const std::string& product, const std::vector<std::string>& programs,
                          const InstallTree::Files& files, uint32_t buildId,
                          make_build::Build* build, std::string* error,
                          const std::string& standinSettings = "") {
        const std::string input = root_.str() + "/input/" + product;
        InstallTree::Write(input, files);
        for (const std::string& p : programs) {
            fs::remove(input + "/" + p);
            std::error_code linked;
            fs::create_hard_link(Programs() + "/" + p, input + "/" + p, linked);
            if (linked) fs::copy_file(Programs() + "/" + p, input + "/" + p);
        }
        if (!standinSettings.empty()) std::ofstream(input + "/standin.json") << standinSettings;
        const std::string config =
            product == "agent" ? R"({"platform":{"win":{"config":{"tags":["Windows"]}}},)"
                                 R"("all":{"config":{"update_method":"containerless_pwdq"}}})"
                               : "";
        // The programs are large and stored plain (the sanitizer build's
        // encoder would take long over them); the client's files are encoded.
        return server_.MakeFolder(product, input, buildId, build, error, config,
                                  files.empty() ? "n" : "b:{64K*=z}");
    }

    platform::ScopedTestRoot root_;
    platform::testing::TestIdentity ca_;
    platform::testing::TestIdentity maker_;
    ProductServer server_;
    std::string serviceBase_;
    InstallTree::Files clientFiles_;
    make_build::Build builds_[3];
    int runs_ = 0;
};

}  // namespace korvalen_testing
