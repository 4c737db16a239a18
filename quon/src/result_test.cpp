/*
 * Pins the numeric contract of the result functions. Expected results are written as bare numbers
 * instead of enumerators, so renumbering an enumerator fails here even when the code stays
 * consistent with itself. Each table conversion is run over its whole table and at least one
 * number beyond it, where the answer must be unknown failure.
 */
#include "quon/src/result.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The setup application prints these texts after its own prefixes, so each
// one is checked byte for byte at its code.
TEST(QuonResultTest, TextsAreIndexedByCode) {
    const char* const expected[kQuonResultCount] = {
        "success",
        "unknown failure",
        "operation cancelled",
        "invalid parameter",
        "buffer too small",
        "not supported",
        "not found",
        "not available",
        "data error",
        "already exists",
        "disk full",
        "needs repair",
        "operation would block",
        "missing encryption key",
        "results are truncated",
        "invalid drive type",
        "container locked",
        "cdn hosts exhausted",
        "needs update",
        "would not pipeline",
        "bad ostrevin key",
        "insufficient quality",
        "path too long",
        "critical failure",
        "in page error",
    };
    for (unsigned code = 0; code < kQuonResultCount; ++code) {
        EXPECT_STREQ(quonResultText[code], expected[code]) << code;
    }
}

TEST(QuonResultTest, MergeFollowsPrecedenceThenCancellationThenSecond) {
    struct Case {
        quonResult first, second, merged;
    };
    // {1, 2, 1} has unknown failure, the last ranked code, beat a cancellation; {2, 8, 2} keeps a
    // cancellation that came first; {8, 2, 2} and {3, 9, 9} are plain cases of the second result
    // winning.
    const Case cases[] = {
        {0, 0, 0},    {0, 8, 8},    {8, 0, 0},    {2, 8, 2},    {8, 2, 2},
        {2, 17, 17},  {24, 0, 24},  {0, 24, 24},  {24, 11, 24}, {11, 10, 11},
        {10, 17, 10}, {17, 13, 17}, {13, 23, 13}, {23, 1, 23},  {1, 2, 1},
        {2, 1, 1},    {3, 9, 9},    {22, 21, 21}, {2, 2, 2},    {0, 2, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quonMergeResults(c.first, c.second), c.merged)
            << int(c.first) << " merged with " << int(c.second);
    }
    // In page error heads the precedence, so it must win on either side against all 25 codes,
    // itself included.
    for (unsigned code = 0; code < kQuonResultCount; ++code) {
        EXPECT_EQ(quonMergeResults(24, code), 24);
        EXPECT_EQ(quonMergeResults(code, 24), 24);
    }
}

TEST(QuonResultTest, CriticalSetIsExact) {
    // Spaces around both the list and the number make the search match whole numbers; without them
    // 1 would be found inside 10.
    const std::string critical = "10 11 13 15 16 20 22 23 24";
    // Runs over every byte value, since a result can hold numbers that no enumerator has.
    for (unsigned code = 0; code < 256; ++code) {
        bool expected =
            code <= 24 &&
            (" " + critical + " ").find(" " + std::to_string(code) + " ") != std::string::npos;
        EXPECT_EQ(quonIsCriticalResult(static_cast<quonResult>(code)), expected) << code;
    }
}

TEST(QuonResultTest, StorageResults) {
    const quonResult expected[] = {0, 1, 6, 7, 3, 5, 1, 10, 1, 11, 3, 16, 9, 15,
                                   1, 2, 1, 1, 1, 1, 1, 12, 1, 19, 1, 1,  24};
    for (uint32_t code = 0; code < 27; ++code) {
        EXPECT_EQ(quonResultFromVskResult(code), expected[code]) << code;
    }
    EXPECT_EQ(quonResultFromVskResult(19), 1) << "PathTooLong is not the instance's path check";
    EXPECT_EQ(quonResultFromVskResult(27), 1);
    EXPECT_EQ(quonResultFromVskResult(0xFFFFFFFF), 1);
}

TEST(QuonResultTest, FileIoResults) {
    const quonResult expected[] = {0, 3, 5, 2, 7, 1, 14, 1, 1, 10};
    for (uint32_t code = 0; code < 10; ++code) {
        EXPECT_EQ(quonResultFromWyxError(code), expected[code]) << code;
    }
    EXPECT_EQ(quonResultFromWyxError(10), 1);
}

TEST(QuonResultTest, FileErrorKinds) {
    // Kinds 1, 2 and 6 reach the default branch from inside the table, 99 from far outside.
    const quonResult expected[] = {0, 1, 1, 9, 10, 6, 1};
    for (uint32_t kind = 0; kind < 7; ++kind) {
        EXPECT_EQ(quonResultFromFileError(kind), expected[kind]) << kind;
    }
    EXPECT_EQ(quonResultFromFileError(99), 1);
}

TEST(QuonResultTest, DownloadStatuses) {
    struct Case {
        int32_t status;
        quonResult result;
    };
    // 201 checks that success is not the whole 2xx range, and -1 that it is not taken for one of
    // its special neighbours 0 and -2.
    const Case cases[] = {{200, 0}, {204, 0}, {206, 0}, {404, 6}, {416, 6}, {0, 2},
                          {-2, 17}, {-3, 23}, {-1, 1},  {500, 1}, {201, 1}, {403, 1}};
    for (const Case& c : cases) EXPECT_EQ(quonResultFromHttpStatus(c.status), c.result) << c.status;
}

TEST(QuonResultTest, SystemErrorTexts) {
    struct Case {
        uint32_t code;
        const char* text;
    };
    const Case cases[] = {{0, "Success"},
                          {1, "Operation not supported"},
                          {87, "Invalid argument"},
                          {122, "Result too large"}};
    char buffer[kQuonSystemErrorTextSize];
    for (const Case& c : cases) {
        // Wipes the text and terminator of the previous case, so a copy without its own terminator
        // cannot pass by luck.
        memset(buffer, 'x', sizeof(buffer));
        EXPECT_EQ(quonGetSystemErrorText(buffer, c.code), strlen(c.text));
        EXPECT_STREQ(buffer, c.text);
    }
    // Code 2 has no fixed text and goes to the system formatter, so the length is checked but not
    // the wording.
    size_t length = quonGetSystemErrorText(buffer, 2);
    EXPECT_GT(length, 0u);
    EXPECT_EQ(strlen(buffer), length);
}

}  // namespace
