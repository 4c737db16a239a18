#include "agent/agent_path.h"

#include <gtest/gtest.h>

namespace Agent {
namespace {

TEST(AgentPath, OnlyPathsOnTheAgentPass) {
    struct Case {
        const char* path;
        bool passes;
    } cases[] = {
        {"/", true},
        {"/game/wow", true},
        {"/operation/install/wow?x=1&y=/z", true},
        {nullptr, false},
        {"", false},
        {"game/wow", false},
        {"http://x/game/wow", false},
        {"//x/game/wow", false},
        {"/\\x/game", false},
        {"/operation//x", false},
        {"/operation/x//", false},
        {"/a b", false},
        {"/a\tb", false},
        {"/a\r\nX: y", false},
        {"/a\x7f", false},
        {"/a\\b", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsAgentPath(c.path), c.passes) << (c.path ? c.path : "(null)");
}

}  // namespace
}  // namespace Agent
