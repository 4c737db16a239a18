/*
 * Runs OpenInBrowser against small recording scripts that stand alone in PATH, so no real browser
 * starts, and compares what each script was given with the exact argument expected. A test makes
 * the scripts it needs, opens addresses and then reads the record file the scripts share. Starts
 * are appended to that file, so Forget has to run between cases that compare the whole record.
 */
#include "bootstrapper/gui/open_in_browser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "bootstrapper/gui/recording_programs_for_test.h"
#include "platform/test_root.h"

namespace {

using Bootstrapper::testing::RecordingPrograms;
using Starts = RecordingPrograms::Starts;

class OpenInBrowserTest : public ::testing::Test {
protected:
    platform::ScopedTestRoot root_{"open_in_browser"};
    // Declared after root_ because it is built from that folder's path; it is also destroyed
    // first, which puts PATH back before the folder's owner goes.
    RecordingPrograms programs_{root_.path()};
};

TEST_F(OpenInBrowserTest, TheOpenerGetsTheAddressAsItsOneArgument) {
    programs_.Make("xdg-open", 0);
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
        programs_.Forget();
        EXPECT_TRUE(Korvalen::URL::OpenInBrowser(c.url));
        // Comparing the whole list proves one start with one argument: had a shell split the first
        // address at its space, the record would hold an extra field. Web addresses keep their
        // escapes, file addresses arrive decoded.
        EXPECT_EQ(programs_.Recorded(), (Starts{{"xdg-open", c.argument}}));
    }
}

TEST_F(OpenInBrowserTest, HostileAddressesStartNothing) {
    programs_.Make("xdg-open", 0);
    programs_.Make("x-www-browser", 0);
    // The refusals come from different places: no accepted scheme, "file:" without "://", an
    // escape giving NUL, a non-hexadecimal digit, and escapes cut off by the end of the text.
    for (const char* url :
         {"", "-x", "--help", "$(touch /tmp/owned)", "javascript:alert(1)", "mailto:a@b",
          "file:/etc/passwd", "file:///tmp/a%00b", "file:///tmp/a%zzb", "file:///tmp/a%4",
          "file:///tmp/a%", "ftp://example.test/"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(Korvalen::URL::OpenInBrowser(url));
    }
    // Both programs exist and would succeed, so a missing record means that the address was
    // refused before a program was looked for.
    EXPECT_FALSE(programs_.AnyStarted());
}

TEST_F(OpenInBrowserTest, AFailingOpenerFallsBackToTheBrowserForWebAddressesOnly) {
    // Any exit code but 0 counts as a refusal, so the web address moves on to the browser list.
    programs_.Make("xdg-open", 4);
    programs_.Make("my-browser", 0);
    programs_.Make("x-www-browser", 0);
    ::setenv("BROWSER", "missing-browser:my-browser", 1);
    // "missing-browser" is not in PATH and leaves no record; "my-browser" ends with 0, which stops
    // the walk before "x-www-browser".
    EXPECT_TRUE(Korvalen::URL::OpenInBrowser("https://example.test/"));
    EXPECT_EQ(programs_.Recorded(), (Starts{{"xdg-open", "https://example.test/"},
                                            {"my-browser", "https://example.test/"}}));

    programs_.Forget();
    EXPECT_FALSE(Korvalen::URL::OpenInBrowser("file:///tmp/a%20b.html"));
    EXPECT_EQ(programs_.Recorded(), (Starts{{"xdg-open", "file:///tmp/a b.html"}}));

    // Without $BROWSER the system's browser; without any program, false.
    ::unsetenv("BROWSER");
    programs_.Forget();
    // With the script gone the opener already fails at the PATH lookup, so only the fallback shows
    // up in the record.
    programs_.Remove("xdg-open");
    EXPECT_TRUE(Korvalen::URL::OpenInBrowser("http://example.test/"));
    EXPECT_EQ(programs_.Recorded(), (Starts{{"x-www-browser", "http://example.test/"}}));
    programs_.Remove("x-www-browser");
    EXPECT_FALSE(Korvalen::URL::OpenInBrowser("http://example.test/"));
}

}  // namespace
