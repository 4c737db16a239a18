#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/model.h"
#include "agent/operations.h"
#include "agent/policy.h"
#include "core/lock/critical_section.h"
#include "core/lock/ref_counted.h"

// One game on the Agent: its data, its operations (at most one per type) and
// the policies that keep it up to date (its version check and its state).
namespace Agent {

class GameResource : public Korvalen::Lock::RefCounted {
public:
    GameResource(const std::string& uid, PolicyHandler* handler, bool noAutoPoll);
    ~GameResource() override;

    // The game's operation of the type, or an empty reference; creates nothing.
    Scoped<Operation> GetOperation(uint32_t type);
    // The operation of the type, created with its policy when there is none.
    Scoped<Operation> GetOrCreateOperation(uint32_t type, bool started);
    // The factory of the operation classes; the new operation with one reference.
    Scoped<Operation> CreateOperation(uint32_t type, bool started);
    // Stores the policy of the game's state message.
    void AddGamePolicy();
    // Cancels the operations that are not exempt (install and register).
    void CancelOperations();
    // Merges install answers into the game's local request record and makes
    // the install operation post them when needed.
    void ApplyInstallAnswers(const ParsedData& answers);

    const std::string& GetUid() const { return uid_; }
    std::string GetLink();
    void SetLink(const std::string& link);
    const std::shared_ptr<GameData>& GetGameData() const { return gameData_; }
    bool IsNoAutoPoll() const { return noAutoPoll_; }
    // Answers the first-load mark and clears it.
    bool TakeLoadPending();
    PolicyHandler* GetPolicyHandler() const { return handler_.get(); }

private:
    std::string uid_;
    bool loadPending_ = true;
    Korvalen::Lock::CriticalSection lock_;
    std::string link_;
    std::vector<Scoped<Operation>> operations_;
    Scoped<PolicyHandler> handler_;
    std::shared_ptr<GameData> gameData_;
    bool noAutoPoll_;
};

}  // namespace Agent
