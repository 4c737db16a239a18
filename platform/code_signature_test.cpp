#include "platform/code_signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/cms.h>

#include "platform/errors.h"
#include "platform/known_folders.h"
#include "platform/test_ca.h"
#include "platform/test_root.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testing::CertOptions;

class CodeSignatureTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = KnownFolderPath(KnownFolder::TrustStore);
        fs::create_directories(store_);
        ca_ = testing::MakeTestCa(root_.str(), "ca");
        fs::copy_file(ca_.cert_path, store_ + "/ca.pem");
    }

    std::string WriteFile(const std::string& name, const std::string& bytes) {
        const std::string path = root_.str() + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    void Sign(const std::string& path, const testing::TestIdentity& id,
              const std::string* embedded = nullptr) {
        std::string error;
        ASSERT_EQ(SignFile(path, id.cert_path, id.key_path, "", embedded, &error), 0u) << error;
    }

    SignatureInfo Verify(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        SignatureInfo info = VerifyFileSignature(fd);
        ::close(fd);
        return info;
    }

    testing::TestIdentity Signer(const std::string& name, CertOptions o) {
        return testing::MakeTestSigner(ca_, root_.str(), name, o);
    }

    ScopedTestRoot root_{"code_signature"};
    std::string store_;
    testing::TestIdentity ca_;
};

TEST_F(CodeSignatureTest, VerdictsForEachKindOfFile) {
    CertOptions maker;
    maker.organization = "Korvalen Test Works";
    auto good = Signer("good", maker);
    CertOptions expired = maker;
    expired.not_before_days = -10;
    expired.not_after_days = -1;
    auto old = Signer("old", expired);
    CertOptions server = maker;
    server.code_signing_usage = false;
    auto tls = Signer("tls", server);
    auto revoked = Signer("revoked", maker);
    testing::WriteRevocationList(ca_, revoked, store_ + "/ca.crl");

    const std::string content(5000, 'x');
    struct Case {
        const char* name;
        const testing::TestIdentity* signer;
        SignatureVerdict verdict;
        uint32_t trust_result;
    } cases[] = {
        {"valid", &good, SignatureVerdict::kValid, 0},
        {"unsigned", nullptr, SignatureVerdict::kNoSignature, kTrustNoSignature},
        {"expired", &old, SignatureVerdict::kExpired, kTrustCertificateExpired},
        {"not-for-code", &tls, SignatureVerdict::kNotTrusted, kTrustSubjectNotTrusted},
        {"revoked", &revoked, SignatureVerdict::kRevoked, kTrustExplicitDistrust},
    };
    for (const Case& c : cases) {
        const std::string path = WriteFile(c.name, content);
        if (c.signer) Sign(path, *c.signer);
        const SignatureInfo info = Verify(path);
        EXPECT_EQ(info.verdict, c.verdict) << c.name;
        EXPECT_EQ(info.trust_result, c.trust_result) << c.name;
    }
    const SignatureInfo info = Verify(root_.str() + "/valid");
    EXPECT_TRUE(info.has_organization);
    EXPECT_EQ(info.organization, "Korvalen Test Works");
}

TEST_F(CodeSignatureTest, ChangesAfterSigningAndForeignAuthorities) {
    CertOptions maker;
    maker.organization = "Korvalen Test Works";
    auto good = Signer("good", maker);
    const std::string path = WriteFile("app", std::string(3000, 'a'));
    Sign(path, good);
    ASSERT_EQ(Verify(path).verdict, SignatureVerdict::kValid);

    // One flipped byte of the content.
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(1234);
        f.put('b');
    }
    EXPECT_EQ(Verify(path).verdict, SignatureVerdict::kBadDigest);
    EXPECT_EQ(Verify(path).trust_result, kTrustBadDigest);

    // Signing again replaces the signature instead of covering the old one.
    Sign(path, good);
    EXPECT_EQ(Verify(path).verdict, SignatureVerdict::kValid);

    // A trust store folder that others can change, or that belongs to another
    // user, trusts nothing.
    ::chmod(store_.c_str(), 0777);
    EXPECT_EQ(Verify(path).verdict, SignatureVerdict::kNotTrusted);
    ::chmod(store_.c_str(), 0755);
    if (::geteuid() == 0 && ::chown(store_.c_str(), 65534, 65534) == 0) {
        EXPECT_EQ(Verify(path).verdict, SignatureVerdict::kNotTrusted);
        ASSERT_EQ(::chown(store_.c_str(), 0, 0), 0);
    }
    ASSERT_EQ(Verify(path).verdict, SignatureVerdict::kValid);

    // A chain that reaches no certificate of the trust store.
    auto other_ca = testing::MakeTestCa(root_.str(), "other-ca");
    auto stranger = testing::MakeTestSigner(other_ca, root_.str(), "stranger", maker);
    Sign(path, stranger);
    EXPECT_EQ(Verify(path).verdict, SignatureVerdict::kNotTrusted);
    EXPECT_EQ(Verify(path).organization, "Korvalen Test Works");
}

TEST_F(CodeSignatureTest, DamagedTablesAreMalformedNotCrashes) {
    const std::string magic = "KVCERTTB";
    auto size8 = [](uint64_t v) {
        std::string s;
        for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
        return s;
    };
    // Entry length beyond the table; table beyond the file; a non-CMS signature entry.
    std::string bad_length = "body" + std::string("\xff\x00\x00\x00\x00\x02\x02\x00", 8);
    bad_length += size8(8) + magic;
    const std::string too_big = "body" + size8(1 << 20) + magic;
    const std::string not_cms =
        "body" + BuildCertificateTable({{kCertificateRevision2, kCertificateTypeSignedData,
                                         std::string("not a signature")}});
    // A real signature that leaves out the signer's certificate.
    CertOptions maker;
    maker.organization = "Korvalen Test Works";
    auto good = Signer("good", maker);
    BIO* content = BIO_new_mem_buf("body", 4);
    CMS_ContentInfo* cms =
        CMS_sign(good.cert, good.key, nullptr, content, CMS_BINARY | CMS_DETACHED | CMS_NOCERTS);
    unsigned char* der = nullptr;
    const int der_len = i2d_CMS_ContentInfo(cms, &der);
    const std::string no_certs =
        "body" + BuildCertificateTable({{kCertificateRevision2, kCertificateTypeSignedData,
                                         std::string(reinterpret_cast<char*>(der), der_len)}});
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(content);
    for (const std::string& bytes : {bad_length, too_big, not_cms, no_certs}) {
        const std::string path = WriteFile("damaged", bytes);
        EXPECT_EQ(Verify(path).verdict, SignatureVerdict::kMalformed);
    }
}

TEST_F(CodeSignatureTest, EmbeddedDataSurvivesSigningAndStaysOutsideTheSignature) {
    CertOptions maker;
    maker.organization = "Korvalen Test Works";
    auto good = Signer("good", maker);
    const std::string body(100, 'z');
    const std::string path = WriteFile("app", body);
    const std::string data = R"({"session":"abc"})";
    Sign(path, good, &data);
    Sign(path, good);  // re-signing keeps the attached data

    const int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<CertificateEntry> entries;
    uint64_t content = 0;
    ASSERT_EQ(ReadCertificateTable(fd, &entries, &content), 0u);
    ::close(fd);
    EXPECT_EQ(content, body.size());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].type, kCertificateTypeSignedData);
    EXPECT_EQ(entries[1].type, kCertificateTypeEmbeddedData);
    EXPECT_EQ(entries[1].revision, kCertificateRevision2);
    EXPECT_EQ(entries[1].data, data);
    EXPECT_EQ(Verify(path).verdict, SignatureVerdict::kValid);
}

}  // namespace
}  // namespace platform
