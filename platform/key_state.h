#pragma once

#include <cstdint>

// The keyboard state as the window last saw it: the window back end records,
// with every input event it takes, which keys (virtual-key codes, 0 to 255)
// are down, and the widgets read that state while they handle the event.
namespace platform {

// Records one key as down or up. Codes outside 0..255 are ignored.
void SetKeyDown(int virtual_key, bool down);

// Negative while the key is down, 0 while it is up (the sign the system's key
// state query gives); 0 for codes outside 0..255.
int16_t GetKeyState(int virtual_key);

// Every key up.
void ResetKeyStates();

}  // namespace platform
