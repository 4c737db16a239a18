/*
 * Checks the refusal of bad input, the family filter on callback answers and the system resolver.
 * The callback tests read both the appended addresses and the log, because a rejected address
 * shows up only as a log line.
 */
#include "quon/src/download/dns_resolver.h"

#include <gtest/gtest.h>

#include "core/log/log_capture_for_test.h"

namespace {

// The embedding program's resolver: answers the texts it was given.
struct Answer {
    // The struct travels as user data: texts and answer steer the callback, while lastReturn
    // brings back what the answer function returned.
    std::vector<const char*> texts;
    bool answer = true;
    bool lastReturn = false;
};

// Hands over all texts in one call, or none at all when answer is false.
void Resolve(void* userData, const char*, const char*, int32_t, quonHostAnswerFunction answer,
             void* context) {
    Answer* a = static_cast<Answer*>(userData);
    if (a->answer)
        a->lastReturn = answer(context, a->texts.data(), static_cast<uint32_t>(a->texts.size()));
}

TEST(HostResolution, RefusesWhatIsNoBareHostOrHasNoService) {
    tarn::log::LogCapture log;
    std::vector<std::string> out;
    EXPECT_EQ(quonResolveHost(&out, "http://cdn.example", "80", 1, nullptr, nullptr), 3);
    EXPECT_TRUE(log.Contains(
        "Invalid url specified while performing host resolution for 'http://cdn.example'. Error "
        "(3): "));
    // Parsing may find a host in this text, but it is not the whole text, so the result is 3
    // again.
    EXPECT_EQ(quonResolveHost(&out, "cdn.example/path", "80", 1, nullptr, nullptr), 3);
    EXPECT_EQ(quonResolveHost(&out, "cdn.example", "", 1, nullptr, nullptr), 3);
    EXPECT_TRUE(
        log.Contains("Service must be specified in order to perform host resolution for "
                     "'cdn.example'. Error (3): "));
    EXPECT_TRUE(out.empty());
}

TEST(HostResolution, CallbackAnswersAreFilteredByFamily) {
    struct Row {
        std::vector<const char*> texts;
        uint8_t family;
        bool answer;
        quonResult result;
        std::vector<std::string> addresses;
        bool badLine;
    } rows[] = {
        {{"10.0.0.1", "not-an-address"}, 1, true, 0, {"10.0.0.1"}, true},
        {{"::1"}, 1, true, 1, {}, true},
        {{"::1", "10.0.0.2"}, 0, true, 0, {"::1", "10.0.0.2"}, false},
        {{"10.0.0.2", "fe80::1"}, 2, true, 0, {"fe80::1"}, true},
        {{"10.0.0.1"}, 1, false, 1, {}, false},  // the program never answers
    };
    for (const Row& row : rows) {
        tarn::log::LogCapture log;
        Answer a{row.texts, row.answer};
        std::vector<std::string> out;
        EXPECT_EQ(quonResolveHost(&out, "cdn.example", "80", row.family, Resolve, &a), row.result);
        EXPECT_EQ(out, row.addresses);
        EXPECT_EQ(log.Contains("Improperly formatted socket address during DNS resolution: "),
                  row.badLine);
        if (row.answer) {
            // The answer function returns true when nothing was taken, which is the same as an
            // empty result here.
            EXPECT_EQ(a.lastReturn, row.addresses.empty());
        }
    }
}

// Only numeric hosts here, so that no name query leaves the machine.
TEST(HostResolution, TheSystemResolverAnswersNumericIpv4Addresses) {
    std::vector<std::string> out;
    EXPECT_EQ(quonResolveHost(&out, "127.0.0.1", "80", 1, nullptr, nullptr), 0);
    EXPECT_EQ(out, std::vector<std::string>{"127.0.0.1"});
}

}  // namespace
