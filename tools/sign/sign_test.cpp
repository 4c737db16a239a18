#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/code_signature.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/test_ca.h"
#include "platform/test_root.h"

namespace {

namespace fs = std::filesystem;

std::string Tool() {
    const char* dir = std::getenv("KORVALEN_TEST_BINARY_DIR");
    return std::string(dir ? dir : ".") + "/bin/korvalen_sign";
}

int RunTool(const std::vector<std::string>& args) {
    platform::SpawnOptions o;
    o.arguments = args;
    platform::ChildProcess child;
    if (platform::SpawnProcess(Tool(), o, &child)) return -1;
    uint32_t code = 0;
    platform::WaitForProcess(&child, -1, &code);
    return static_cast<int>(code);
}

TEST(SignTool, SignsInPlaceAndTheProgramStillRuns) {
    platform::ScopedTestRoot root("sign_tool");
    const std::string store = platform::KnownFolderPath(platform::KnownFolder::TrustStore);
    fs::create_directories(store);
    auto ca = platform::testing::MakeTestCa(root.str(), "ca");
    fs::copy_file(ca.cert_path, store + "/ca.pem");
    platform::testing::CertOptions o;
    o.organization = "Korvalen Test Works";
    auto signer = platform::testing::MakeTestSigner(ca, root.str(), "signer", o);

    const std::string program = root.str() + "/program";
    fs::copy_file(fs::canonical("/bin/sh"), program);
    const auto size_before = fs::file_size(program);
    const std::string data = root.str() + "/data.json";
    std::ofstream(data) << R"({"session":"s1"})";

    EXPECT_EQ(RunTool({"--cert", signer.cert_path}), 2);  // usage
    EXPECT_EQ(RunTool({"--cert", signer.cert_path, "--key", root.str() + "/none", program}), 1);
    ASSERT_EQ(
        RunTool({"--cert", signer.cert_path, "--key", signer.key_path, "--embed", data, program}),
        0);
    EXPECT_GT(fs::file_size(program), size_before);

    const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const platform::SignatureInfo info = platform::VerifyFileSignature(fd);
    EXPECT_EQ(info.verdict, platform::SignatureVerdict::kValid);
    EXPECT_EQ(info.organization, "Korvalen Test Works");

    // The signed program starts from the very file that was verified.
    platform::SpawnOptions run;
    run.arguments = {"-c", "exit 9"};
    run.executable_fd = fd;
    platform::ChildProcess child;
    ASSERT_EQ(platform::SpawnProcess(program, run, &child), 0u);
    uint32_t code = 0;
    EXPECT_EQ(platform::WaitForProcess(&child, -1, &code), platform::WaitOutcome::kExited);
    EXPECT_EQ(code, 9u);
    ::close(fd);
}

}  // namespace
