#pragma once

// What the Agent states keep beside the Bootstrap's handlers.
namespace Bootstrapper {

// The image execution options of Agent.exe under HKEY_LOCAL_MACHINE, whose
// "Debugger" value would start another program in the Agent's place.
inline constexpr char kAgentImageOptionsKey[] =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\Agent.exe";

// Removes the "Debugger" value of Agent.exe's image execution options. True
// when there is none (no key, no value) or it was removed; false when the key
// could not be read or the value could not be removed.
bool RemoveAgentDebuggerHook();

}  // namespace Bootstrapper
