#include "bootstrapper/embedded_data.h"

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootstrapper/boot_utilities.h"
#include "bootstrapper/test_support_for_test.h"
#include "core/log/log_capture_for_test.h"
#include "platform/executable_fixtures_for_test.h"
#include "platform/known_folders.h"
#include "platform/test_ca.h"
#include "platform/test_root.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

using platform::testing::PutLe;

std::string Entry(uint32_t length, uint16_t type, const std::string& data) {
    return platform::testing::CertificateEntryBytes(length, type, data);
}
std::string Entry(uint16_t type, const std::string& data) {
    return platform::testing::CertificateEntryBytes(type, data);
}
std::string MakePe(bool wide, const std::string& table, uint32_t declaredSize = 0) {
    return platform::testing::MakePeWithTable(wide, table, declaredSize);
}

const char kInvalidPrefix[] =
    "Certificate data is present, but invalid. Executable contents may have been modified after "
    "certificates were embedded. ";

TEST(CertificateTableTest, PeImagesOfBothLayouts) {
    platform::ScopedTestRoot root("embedded_pe");
    const std::string signature = Entry(2, std::string(16, 'S'));
    const std::string payload = Entry(5, std::string("{\"session\":\"abc\"}\0junk", 22));
    const struct {
        const char* name;
        std::string table;
        uint32_t declaredSize;
        size_t entries;
        std::string payload;
        std::string reasons;
    } cases[] = {
        {"signature and payload", signature + payload, 0, 2, "{\"session\":\"abc\"}", ""},
        {"signature only", signature, 0, 1, "", ""},
        {"length 0 after an entry", payload + Entry(0, 2, ""), 0, 1, "{\"session\":\"abc\"}",
         std::string(kInvalidPrefix) + "offset=30, expected header size=8, parsed header size=0\n"},
        {"length 0", Entry(0, 5, "abcdefgh"), 0, 0, "",
         std::string(kInvalidPrefix) + "offset=0, expected header size=8, parsed header size=0\n"},
        {"length 5", Entry(5, 5, "abcdefgh"), 0, 0, "",
         std::string(kInvalidPrefix) + "offset=0, expected header size=8, parsed header size=5\n"},
        {"entry past the table", Entry(4000, 5, "short data"), 0, 0, "",
         std::string(kInvalidPrefix) +
             "offset=0, expected header size=8, parsed header size=4000\n"},
        {"table past the end of the file", payload, 0x7FFFFFF0, 0, "",
         "Failed to seek to certificate data directory in file\n"},
        {"half a header", payload + "abc", 0, 1, "{\"session\":\"abc\"}",
         "Failed to read certificate header from file\n"},
    };
    for (const bool wide : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (wide ? " (PE32+)" : " (PE32)"));
            const std::string path = root.str() + "/image.exe";
            WriteFile(path, MakePe(wide, c.table, c.declaredSize));
            const CertificateTableContents contents = ReadCertificateTableEntries(path);
            EXPECT_EQ(contents.entries.size(), c.entries);
            EXPECT_EQ(contents.reasons, c.reasons);
            EXPECT_EQ(ReadCertificateTablePayload(path), c.payload);
        }
    }

    // Headers that do not lead to a table.
    std::string noTable = MakePe(true, "");
    std::string badSignature = MakePe(false, signature);
    badSignature[0x80] = 'X';
    std::string fewDirectories = MakePe(false, signature);
    PutLe(fewDirectories, 0x80 + 24 + 92, 4, 4);
    const struct {
        const char* name;
        std::string image;
        std::string reasons;
    } headers[] = {
        {"no security entry", noTable, "File does not contain any certificates\n"},
        {"four directories", fewDirectories, "File does not contain any certificates\n"},
        {"bad signature", badSignature,
         "Header signature doesn't match expected value (expected: 0x4550, got: 4558)\n"},
        {"NT headers past the end", noTable.substr(0, 0x80 + 100),
         "Failed to read NT header from file\n"},
        {"short DOS header", "MZ", "File does not contain any certificates\n"},
    };
    for (const auto& h : headers) {
        SCOPED_TRACE(h.name);
        const std::string path = root.str() + "/header.exe";
        WriteFile(path, h.image);
        EXPECT_EQ(ReadCertificateTableEntries(path).reasons, h.reasons);
    }
    EXPECT_EQ(ReadCertificateTableEntries(root.str() + "/missing.exe").reasons,
              "Failed to open file for read. file=" + root.str() + "/missing.exe, error=2\n");
}

TEST(CertificateTableTest, MutatedImagesNeverReadOutsideTheFile) {
    platform::ScopedTestRoot root("embedded_fuzz");
    const std::string table = Entry(2, std::string(24, 'S')) + Entry(5, "{\"a\":\"b\"}");
    const std::string path = root.str() + "/image.exe";
    std::mt19937 random(11);
    for (const bool wide : {false, true}) {
        const std::string image = MakePe(wide, table);
        for (int round = 0; round < 400; ++round) {
            std::string mutated = image;
            // Mostly the headers and the table, where the reader looks.
            for (int i = 0; i < 3; ++i) {
                const size_t at =
                    random() % 2 ? random() % 0x180 : image.size() - 1 - random() % table.size();
                mutated[at] = static_cast<char>(random());
            }
            if (random() % 4 == 0) mutated.resize(random() % mutated.size());
            WriteFile(path, mutated);
            const CertificateTableContents contents = ReadCertificateTableEntries(path);
            for (const auto& entry : contents.entries) EXPECT_LE(entry.data.size(), mutated.size());
        }
    }
}

TEST(CertificateTableTest, AnUnsignedProgramLogsOneLine) {
    tarn::log::LogCapture log;
    EXPECT_EQ(ReadCertificateTablePayload(), "");
    EXPECT_EQ(log.Tagged(), (std::vector<std::string>{
                                "D Failed to extract certificate information. reason=File does not "
                                "contain any certificates\n"}));
}

// The child side: a signed copy of this test program reads its own embedded
// data and writes what it found into the root.
TEST(HelperMode, PrintEmbeddedData) {
    tarn::log::LogCapture log;
    const EmbeddedData data;
    std::ofstream out(platform::MachineRoot() + "/embedded.txt", std::ios::binary);
    out << "session=" << data.GetValue("session") << "\nclient_id=" << data.GetValue("client_id")
        << "\nbase64=" << data.GetBase64() << "\n";
    for (const std::string& line : log.Tagged()) out << line << "\n";
}

TEST(EmbeddedDataTest, SignedCopiesReadTheirOwnPayload) {
    platform::ScopedTestRoot root("embedded_data");
    const fs::path sign = testing::BuildDir() / "bin" / "korvalen_sign";
    ASSERT_TRUE(fs::exists(sign)) << sign << " is missing (run the tests through ctest)";
    auto ca = platform::testing::MakeTestCa(root.str(), "ca");
    auto signer = platform::testing::MakeTestSigner(ca, root.str(), "signer", {});

    const std::string far = "\"expires_at\":\"4102444800000\"";  // 2100
    const std::string valid = "{\"session\":\"abc\",\"client_id\":\"cid\"," + far + "}";
    const std::string lone = "{\"session\":\"abc\"}";
    const std::string base64Valid = [&] {
        char out[256];
        uint32_t length = sizeof out;
        Base64Encode(out, &length, reinterpret_cast<const uint8_t*>(valid.data()),
                     static_cast<uint32_t>(valid.size()));
        return std::string(out, length);
    }();
    const std::string nothing = "session=\nclient_id=\nbase64=\n";
    const struct {
        const char* name;
        const char* payload;  // null: signed without embedded data
        std::string printed;
    } cases[] = {
        {"valid", valid.c_str(), "session=abc\nclient_id=cid\nbase64=" + base64Valid + "\n"},
        {"expires at 0", "{\"session\":\"abc\",\"expires_at\":\"0\"}", nothing},
        {"expired long ago", "{\"session\":\"abc\",\"expires_at\":\"-5\"}", nothing},
        {"no expiry", lone.c_str(), "session=abc\nclient_id=\nbase64=eyJzZXNzaW9uIjoiYWJjIn0=\n"},
        {"a number as expiry", "{\"session\":\"abc\",\"expires_at\":0}",
         "session=abc\nclient_id=\nbase64=eyJzZXNzaW9uIjoiYWJjIiwiZXhwaXJlc19hdCI6MH0=\n"},
        {"expiry beyond the clock's range",
         "{\"session\":\"abc\",\"expires_at\":\"9223372036854775807\"}",
         "session=abc\nclient_id=\nbase64="
         "eyJzZXNzaW9uIjoiYWJjIiwiZXhwaXJlc19hdCI6IjkyMjMzNzIwMzY4NTQ3NzU4MDcifQ==\n"},
        {"ill-formed expiry", "{\"session\":\"abc\",\"expires_at\":\"12x\"}",
         nothing + "D Embedded data ignored: its \"expires_at\" is not a number\n"},
        {"not JSON", "session=abc", nothing},
        {"signature only", nullptr, nothing},
    };
    const std::string self = platform::ExecutablePath();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy = root.str() + "/copy";
        fs::remove(copy);
        fs::copy_file(self, copy);
        std::vector<std::string> arguments = {"--cert", signer.cert_path, "--key", signer.key_path};
        if (c.payload) {
            WriteFile(root.str() + "/payload", c.payload);
            arguments.insert(arguments.end(), {"--embed", root.str() + "/payload"});
        }
        arguments.push_back(copy);
        ASSERT_EQ(testing::RunProgram(sign.string(), arguments), 0);
        fs::remove(root.str() + "/embedded.txt");
        ASSERT_EQ(testing::RunProgram(copy, {"--gtest_filter=HelperMode.PrintEmbeddedData"}), 0);
        EXPECT_EQ(ReadFile(root.str() + "/embedded.txt"), c.printed);
    }
}

}  // namespace
}  // namespace Bootstrapper
