#pragma once

#include <cstdint>
#include <initializer_list>

// Orders the shut-down of the core library's modules at process exit. Static
// objects declare, while the static initialisers run, that they use a module
// (known by a name such as "Korvalen::File"), which module depends on which,
// and what a module does at shut-down. As they are destroyed at exit, each
// module's shut-down runs once nobody uses it any more: users before the
// modules they depend on.
//
// The tables have fixed sizes and no lock: the registry is used only while
// static initialisers and exit-time destructors run, on one thread.
namespace Korvalen::Using {

using ShutdownAction = void (*)();

// The action of a module whose own translation unit set none.
void NoShutdown();

// 32-bit FNV-1a of the name's bytes, started from the FNV prime 0x01000193
// instead of the offset basis; a result of 0 becomes 1.
uint32_t HashName(const char* name);

struct Module {
    const char* name = nullptr;  // in the registry's name pool
    uint16_t index = 0;
    int16_t useCount = 0;
    ShutdownAction shutdown = nullptr;  // cleared once the module was shut down
    uint16_t dependencyCount = 0;
    int16_t firstDependency = -1;  // dependency node, -1 when the list is empty
};

class Registry {
public:
    static constexpr int kSlots = 64;
    static constexpr int kModules = 32;
    static constexpr int kDependencies = 128;
    static constexpr int kNamePoolBytes = 1024;

    constexpr Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Looks the name up: true with the name's slot, or false with the empty
    // slot where it belongs. Names with equal hashes are told apart by their text.
    bool FindSlot(const char* name, int* slot) const;

    // The name's record, created (use count 0, the no-op action, no
    // dependencies) when the name is new. Null when the tables are full: a
    // 33rd module, or a name that no longer fits the name pool, is refused.
    Module* GetModule(const char* name);

    // Records that `user` uses `used` (once, however often it is declared).
    // False when a record cannot be created or the dependency table is full.
    bool AddDependency(const char* user, const char* used);

    // What a static registration does: counts one use of the module, sets its
    // shut-down action when one is given, and declares its dependencies.
    Module* Use(const char* name, ShutdownAction action = nullptr,
                std::initializer_list<const char*> dependencies = {});

    // Drops one use of the module, then runs every shut-down that became due.
    void ReleaseModule(const char* name);

private:
    struct Slot {
        uint32_t hash = 0;  // 0: empty
        uint16_t index = 0;
    };
    struct DependencyNode {
        uint16_t module = 0;
        int16_t next = -1;
    };

    // One pass over the slots in order; true when it shut a module down.
    bool RunDueShutdowns();

    Slot slots_[kSlots] = {};
    Module modules_[kModules] = {};
    DependencyNode nodes_[kDependencies] = {};
    char names_[kNamePoolBytes] = {};
    int nameEnd_ = 0;
    int moduleCount_ = 0;
    int nodeCount_ = 0;
    int hashCount_ = 0;
};

// The process's registry, ready before any static initialiser runs.
Registry& ProcessRegistry();

// The operations above on the process's registry.
bool FindSlot(const char* name, int* slot);
Module* GetModule(const char* name);
bool AddDependency(const char* user, const char* used);
void ReleaseModule(const char* name);

// A static object that counts one use of a module while it exists: its
// construction registers the use (and, in the module's own translation unit,
// the shut-down action and the dependencies); its destruction at exit
// releases it.
class ModuleUse {
public:
    explicit ModuleUse(const char* name, ShutdownAction action = nullptr,
                       std::initializer_list<const char*> dependencies = {});
    ~ModuleUse();

    ModuleUse(const ModuleUse&) = delete;
    ModuleUse& operator=(const ModuleUse&) = delete;

private:
    const char* name_;
};

}  // namespace Korvalen::Using
