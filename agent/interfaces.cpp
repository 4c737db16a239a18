#include "agent/interfaces.h"

namespace Agent {
namespace {

struct OpName {
    const char* name;
    AgentOpType type;
};

constexpr OpName kOpNames[] = {
    {"install", AGENT_OP_INSTALL},
    {"update", AGENT_OP_INSTALL},
    {"version", AGENT_OP_VERSION},
    {"gamesession", AGENT_OP_GAMESESSION},
    {"repair", AGENT_OP_REPAIR},
    {"uninstall", AGENT_OP_UNINSTALL},
    {"delinstallres", AGENT_OP_DELINSTALLRES},
    {"backfill", AGENT_OP_BACKFILL},
    {"move", AGENT_OP_MOVE},
    {"modify", AGENT_OP_MODIFY},
    {"createshortcut", AGENT_OP_CREATESHORTCUT},
};

}  // namespace

AgentOpType AgentOpTypeFromString(const std::string& name) {
    for (const OpName& op : kOpNames)
        if (name == op.name) return op.type;
    return AGENT_OP_IGNORED;
}

void BaseMessage::HandleError(AgentEvents& events, const ParsedData& reply) {
    AgentErrorData error;
    if (ReadErrorBody(reply.value, false, error)) events.OnError(error);
}

}  // namespace Agent
