#include "bootstrapper/gui/open_in_browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/test_root.h"

namespace {

namespace fs = std::filesystem;
using Starts = std::vector<std::vector<std::string>>;

// A folder that stands first (and alone) in PATH, holding recording programs:
// each writes its name and then every argument it got, NUL-terminated, to the
// record file, and ends with the exit code it was made with.
class OpenInBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = root_.path() / "bin";
        fs::create_directories(bin_);
        record_ = root_.path() / "record";
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        ::setenv("PATH", bin_.c_str(), 1);
        ::unsetenv("BROWSER");
    }
    void TearDown() override {
        ::setenv("PATH", savedPath_.c_str(), 1);
        ::unsetenv("BROWSER");
    }

    void MakeProgram(const std::string& name, int exitCode) {
        const fs::path file = bin_ / name;
        std::ofstream out(file);
        out << "#!/bin/sh\nprintf '%s\\0' \"" << name << "\" \"$@\" >> '" << record_.string()
            << "'\nexit " << exitCode << "\n";
        out.close();
        ::chmod(file.c_str(), 0755);
    }

    // The recorded starts: each the program's name followed by its arguments.
    std::vector<std::vector<std::string>> Recorded() const {
        std::ifstream in(record_, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::vector<std::string> fields;
        size_t start = 0;
        for (size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
            fields.push_back(bytes.substr(start, end - start));
        std::vector<std::vector<std::string>> starts;
        const std::vector<std::string> programs = {"xdg-open", "my-browser", "x-www-browser"};
        for (const std::string& field : fields) {
            if (std::find(programs.begin(), programs.end(), field) != programs.end())
                starts.emplace_back();
            if (!starts.empty()) starts.back().push_back(field);
        }
        return starts;
    }

    platform::ScopedTestRoot root_{"open_in_browser"};
    fs::path bin_;
    fs::path record_;
    std::string savedPath_;
};

TEST_F(OpenInBrowserTest, TheOpenerGetsTheAddressAsItsOneArgument) {
    MakeProgram("xdg-open", 0);
    const struct {
        const char* url;
        const char* argument;
    } cases[] = {
        {"https://help.example.test/App/zhCN/setup/error/TWK?a=1&b=$(id) x",
         "https://help.example.test/App/zhCN/setup/error/TWK?a=1&b=$(id) x"},
        {"HTTP://example.test/%20kept", "HTTP://example.test/%20kept"},
        {"file:///tmp/My%20Games/read%2Fme.html", "file:///tmp/My Games/read/me.html"},
        {"file:///tmp/%e4%b8%ad.txt", "file:///tmp/\xe4\xb8\xad.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        fs::remove(record_);
        EXPECT_TRUE(Korvalen::URL::OpenInBrowser(c.url));
        EXPECT_EQ(Recorded(), (Starts{{"xdg-open", c.argument}}));
    }
}

TEST_F(OpenInBrowserTest, HostileAddressesStartNothing) {
    MakeProgram("xdg-open", 0);
    MakeProgram("x-www-browser", 0);
    for (const char* url :
         {"", "-x", "--help", "$(touch /tmp/owned)", "javascript:alert(1)", "mailto:a@b",
          "file:/etc/passwd", "file:///tmp/a%00b", "file:///tmp/a%zzb", "file:///tmp/a%4",
          "file:///tmp/a%", "ftp://example.test/"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(Korvalen::URL::OpenInBrowser(url));
    }
    EXPECT_FALSE(fs::exists(record_));
}

TEST_F(OpenInBrowserTest, AFailingOpenerFallsBackToTheBrowserForWebAddressesOnly) {
    MakeProgram("xdg-open", 4);
    MakeProgram("my-browser", 0);
    MakeProgram("x-www-browser", 0);
    ::setenv("BROWSER", "missing-browser:my-browser", 1);
    EXPECT_TRUE(Korvalen::URL::OpenInBrowser("https://example.test/"));
    EXPECT_EQ(Recorded(), (Starts{{"xdg-open", "https://example.test/"},
                                  {"my-browser", "https://example.test/"}}));

    fs::remove(record_);
    EXPECT_FALSE(Korvalen::URL::OpenInBrowser("file:///tmp/a%20b.html"));
    EXPECT_EQ(Recorded(), (Starts{{"xdg-open", "file:///tmp/a b.html"}}));

    // Without $BROWSER the system's browser; without any program, false.
    ::unsetenv("BROWSER");
    fs::remove(record_);
    fs::remove(bin_ / "xdg-open");
    EXPECT_TRUE(Korvalen::URL::OpenInBrowser("http://example.test/"));
    EXPECT_EQ(Recorded(), (Starts{{"x-www-browser", "http://example.test/"}}));
    fs::remove(bin_ / "x-www-browser");
    EXPECT_FALSE(Korvalen::URL::OpenInBrowser("http://example.test/"));
}

}  // namespace
