#include "core/process/code_signature.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/code_signature.h"
#include "platform/known_folders.h"
#include "platform/test_ca.h"
#include "platform/test_root.h"

namespace Korvalen::Process {
namespace {

namespace fs = std::filesystem;
using platform::testing::CertOptions;
using platform::testing::TestIdentity;

std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

TEST(CodeSignatureCheck, StatusForEveryKindOfFile) {
    platform::ScopedTestRoot root("signature_check");
    const std::string dir = root.str();
    const std::string store = platform::KnownFolderPath(platform::KnownFolder::TrustStore);
    fs::create_directories(store);
    TestIdentity ca = platform::testing::MakeTestCa(dir, "ca");
    fs::copy_file(ca.cert_path, store + "/ca.pem");
    TestIdentity foreignCa = platform::testing::MakeTestCa(dir, "foreign-ca");

    auto signer = [&](const std::string& name, const std::string& org, long notAfter = 30,
                      const TestIdentity* by = nullptr) {
        CertOptions o;
        o.organization = org;
        o.not_after_days = notAfter;
        if (notAfter < 0) o.not_before_days = notAfter - 5;
        return platform::testing::MakeTestSigner(by ? *by : ca, dir, name, o);
    };
    TestIdentity maker = signer("maker", kExpectedSignerOrganization);
    TestIdentity upper = signer("upper", Upper(kExpectedSignerOrganization));
    TestIdentity other = signer("other", "Someone Else Ltd");
    TestIdentity noOrg = signer("no-org", "");
    TestIdentity nulOrg =
        signer("nul-org", std::string(kExpectedSignerOrganization) + std::string(1, '\0') + "x");
    TestIdentity expired = signer("expired", kExpectedSignerOrganization, -1);
    TestIdentity revoked = signer("revoked", kExpectedSignerOrganization);
    TestIdentity stranger = signer("stranger", kExpectedSignerOrganization, 30, &foreignCa);
    platform::testing::WriteRevocationList(ca, revoked, store + "/ca.crl");

    enum Change { kNone, kUnsigned, kFlipByte };
    struct Case {
        const char* name;
        const TestIdentity* by;
        Change change;
        int32_t status;
        uint32_t trustResult;
    } cases[] = {
        {"maker", &maker, kNone, SignatureStatus_Valid, 0},
        {"letter-case", &upper, kNone, SignatureStatus_Valid, 0},
        {"other-org", &other, kNone, SignatureStatus_OtherOrganization, 0},
        {"no-org", &noOrg, kNone, SignatureStatus_NoOrganization, 0},
        {"nul-in-org", &nulOrg, kNone, SignatureStatus_NoOrganization, 0},
        {"unsigned", nullptr, kUnsigned, SignatureStatus_NotSigned, 0x800B0100},
        {"tampered", &maker, kFlipByte, SignatureStatus_Failed, 0x80096010},
        {"untrusted-ca", &stranger, kNone, SignatureStatus_NotTrusted, 0x800B0004},
        {"revoked", &revoked, kNone, SignatureStatus_NotTrusted, 0x800B0111},
        {"expired", &expired, kNone, SignatureStatus_Failed, 0x800B0101},
    };
    for (const Case& c : cases) {
        const std::string path = dir + "/" + c.name + ".exe";
        std::ofstream(path, std::ios::binary) << std::string(4096, 'p');
        if (c.by) {
            std::string error;
            ASSERT_EQ(
                platform::SignFile(path, c.by->cert_path, c.by->key_path, "", nullptr, &error), 0u)
                << error;
        }
        if (c.change == kFlipByte) {
            std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(100);
            f.put('q');
        }
        const SignatureCheck check = VerifyCodeSignature(path.c_str());
        EXPECT_EQ(check.status, c.status) << c.name;
        EXPECT_EQ(check.trustResult, c.trustResult) << c.name;
        if (c.status == SignatureStatus_Valid || c.status >= SignatureStatus_NoOrganization) {
            EXPECT_EQ(check.win32Error, 0u) << c.name;
        }
    }

    char org[512];
    ASSERT_TRUE(GetSignerOrganization((dir + "/other-org.exe").c_str(), org));
    EXPECT_STREQ(org, "Someone Else Ltd");
    EXPECT_FALSE(GetSignerOrganization((dir + "/no-org.exe").c_str(), org));
    EXPECT_FALSE(GetSignerOrganization((dir + "/nul-in-org.exe").c_str(), org));
    EXPECT_FALSE(GetSignerOrganization((dir + "/unsigned.exe").c_str(), org));
    EXPECT_FALSE(GetSignerOrganization("", org));
}

TEST(CodeSignatureCheck, EmptyAndMissingPaths) {
    platform::ScopedTestRoot root("signature_check");
    for (const char* path : {"", static_cast<const char*>(nullptr)}) {
        const SignatureCheck check = VerifyCodeSignature(path);
        EXPECT_EQ(check.status, SignatureStatus_Failed);
        EXPECT_EQ(check.trustResult, 0u);
        EXPECT_EQ(check.win32Error, 0u);
    }
    const SignatureCheck missing = VerifyCodeSignature((root.str() + "/none.exe").c_str());
    EXPECT_EQ(missing.status, SignatureStatus_NotExamined);
    EXPECT_EQ(missing.trustResult, 0x800B0100u);
    EXPECT_EQ(missing.win32Error, 2u);
}

}  // namespace
}  // namespace Korvalen::Process
