/*
 * Keeps a table of named modules with use counts and runs a module's shut-down action once its
 * count has dropped to zero. Names are found through an open-addressed hash table whose slots
 * point into an array of records, and each record heads a linked list of the modules it depends
 * on. A dependency counts as a use of the other module, so that module has to wait until its user
 * has been shut down. ModuleUse objects drive all this, registering on construction and releasing
 * on destruction.
 */
#include "core/module/module_registry.h"

#include <cstring>

namespace Korvalen::Using {

// A real function rather than null, because a null action marks a module as already shut down.
void NoShutdown() {}

uint32_t HashName(const char* name) {
    constexpr uint32_t kPrime = 0x01000193u;
    uint32_t hash = kPrime;
    // Reading unsigned bytes gives the same hash whether or not char is signed.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
        hash = (hash ^ *p) * kPrime;
    }
    // 0 marks an empty slot, so it cannot stand for a name.
    return hash == 0 ? 1 : hash;
}

bool Registry::FindSlot(const char* name, int* slot) const {
    const uint32_t hash = HashName(name);
    // The mask works as a remainder because kSlots is a power of two. Probing wraps the same way,
    // from slot 63 to slot 0.
    int at = static_cast<int>(hash & (kSlots - 1));
    // The table holds at most kModules entries, so an empty slot is always found.
    while (slots_[at].hash != 0) {
        if (slots_[at].hash == hash && std::strcmp(modules_[slots_[at].index].name, name) == 0) {
            *slot = at;
            return true;
        }
        at = (at + 1) & (kSlots - 1);
    }
    *slot = at;
    return false;
}

Module* Registry::GetModule(const char* name) {
    int slot;
    if (FindSlot(name, &slot)) return &modules_[slots_[slot].index];

    const size_t bytes = std::strlen(name) + 1;
    // Both limits are checked before anything is written, so a refused name leaves the tables
    // unchanged.
    if (moduleCount_ == kModules || bytes > static_cast<size_t>(kNamePoolBytes - nameEnd_)) {
        return nullptr;
    }
    char* stored = names_ + nameEnd_;
    std::memcpy(stored, name, bytes);
    nameEnd_ += static_cast<int>(bytes);

    const uint16_t index = static_cast<uint16_t>(moduleCount_++);
    Module& module = modules_[index];
    module = Module{};
    module.name = stored;
    module.index = index;
    module.shutdown = &NoShutdown;

    // The slot from the failed lookup above is still the right one, since nothing was inserted in
    // between.
    slots_[slot].hash = HashName(name);
    slots_[slot].index = index;
    ++hashCount_;
    return &module;
}

bool Registry::AddDependency(const char* user, const char* used) {
    Module* from = GetModule(user);
    Module* to = GetModule(used);
    if (from == nullptr || to == nullptr) return false;

    // Points at the index to be overwritten, so appending to an empty list and to a longer one is
    // the same store.
    int16_t* link = &from->firstDependency;
    while (*link >= 0) {
        if (nodes_[*link].module == to->index) return true;  // already declared
        link = &nodes_[*link].next;
    }
    if (nodeCount_ == kDependencies) return false;
    const int16_t node = static_cast<int16_t>(nodeCount_++);
    nodes_[node] = DependencyNode{to->index, -1};
    *link = node;
    ++from->dependencyCount;
    ++to->useCount;
    return true;
}

Module* Registry::Use(const char* name, ShutdownAction action,
                      std::initializer_list<const char*> dependencies) {
    Module* module = GetModule(name);
    if (module == nullptr) return nullptr;
    // Counted on every call, whereas a repeated dependency is counted once.
    ++module->useCount;
    // A module that was shut down stays shut down.
    if (action != nullptr && module->shutdown != nullptr) module->shutdown = action;
    for (const char* used : dependencies) AddDependency(name, used);
    return module;
}

bool Registry::RunDueShutdowns() {
    bool ran = false;
    for (const Slot& slot : slots_) {
        if (slot.hash == 0) continue;
        Module& module = modules_[slot.index];
        if (module.shutdown == nullptr || module.useCount >= 1) continue;
        const ShutdownAction action = module.shutdown;
        // Cleared before the call, so the module already counts as shut down while its action
        // runs.
        module.shutdown = nullptr;
        action();
        // Gives back the uses this module held. A module that becomes due in a later slot runs in
        // this same pass; one in an earlier slot waits for the next.
        for (int16_t node = module.firstDependency; node >= 0; node = nodes_[node].next) {
            --modules_[nodes_[node].module].useCount;
        }
        module.dependencyCount = 0;
        module.firstDependency = -1;
        ran = true;
    }
    return ran;
}

void Registry::ReleaseModule(const char* name) {
    Module* module = GetModule(name);
    if (module != nullptr) --module->useCount;
    // Repeats until a pass finds nothing due, which carries the shut-down along chains of
    // dependencies.
    while (RunDueShutdowns()) {
    }
}

Registry& ProcessRegistry() {
    // Constant-initialised: usable by static initialisers of any translation
    // unit, and never destroyed.
    static constinit Registry registry;
    return registry;
}

bool FindSlot(const char* name, int* slot) {
    return ProcessRegistry().FindSlot(name, slot);
}
Module* GetModule(const char* name) {
    return ProcessRegistry().GetModule(name);
}
bool AddDependency(const char* user, const char* used) {
    return ProcessRegistry().AddDependency(user, used);
}
void ReleaseModule(const char* name) {
    ProcessRegistry().ReleaseModule(name);
}

ModuleUse::ModuleUse(const char* name, ShutdownAction action,
                     std::initializer_list<const char*> dependencies)
    : name_(name) {
    ProcessRegistry().Use(name, action, dependencies);
}

// Korvalen::Memory holds one use from its own ModuleUse and one from the global use below, so both
// must go before its shut-down runs. The name pointer is kept as given and must still be valid
// here.
ModuleUse::~ModuleUse() {
    ReleaseModule(name_);
}

namespace {
// The registry's own use of the modules every program of the library needs.
ModuleUse global_use("Korvalen::Using::GlobalUse", nullptr, {"Korvalen::File", "Korvalen::Memory"});
}  // namespace

}  // namespace Korvalen::Using
