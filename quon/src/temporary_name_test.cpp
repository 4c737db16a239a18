/*
 * Checks the name parser against a table of accepted and rejected names, then feeds freshly made
 * paths back through it to show that both directions agree on the pattern and the process id.
 */
#include "quon/src/temporary_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

TEST(TemporaryName, ThePatternAndItsProcess) {
    const struct {
        const char* name;
        bool temporary;
        uint32_t pid;
    } cases[] = {
        {"0123abcd.index.4321.0.tmp", true, 4321},
        {"x.1.22.tmp", true, 1},
        {"x.4294967295.7.tmp", true, 4294967295u},
        {"x.4294967296.7.tmp", false, 0},  // no such process id
        {"x.0.7.tmp", false, 0},
        {".1.2.tmp", false, 0},  // no final name
        {"x.tmp", false, 0},     // the fixed name of one writer
        {"x.12.tmp", false, 0},
        {"x.1.2.temp", false, 0},
        {"x.a1.2.tmp", false, 0},
        {"x.1..tmp", false, 0},
        {"x1.2.tmp", false, 0},
    };
    for (const auto& c : cases) {
        uint32_t pid = 0;
        EXPECT_EQ(quonParseTemporaryName(c.name, &pid), c.temporary) << c.name;
        // For a rejected name the table's pid is a filler and is not compared.
        if (c.temporary) {
            EXPECT_EQ(pid, c.pid) << c.name;
        }
    }
}

TEST(TemporaryName, EveryWriteOfOnePathHasItsOwnName) {
    const std::string a = quonMakeTemporaryPath("dir/key");
    const std::string b = quonMakeTemporaryPath("dir/key");
    EXPECT_NE(a, b);
    for (const std::string& path : {a, b}) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(path.rfind("dir/key." + std::to_string(::getpid()) + ".", 0), 0u) << path;
        uint32_t pid = 0;
        // Skips "dir/", since the sweep too parses bare entry names.
        EXPECT_TRUE(quonParseTemporaryName(path.c_str() + 4, &pid)) << path;
        EXPECT_EQ(pid, static_cast<uint32_t>(::getpid()));
    }
}

}  // namespace
