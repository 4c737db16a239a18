#pragma once

#include <cstdint>

// The fatal-error report of the zc library: a failure that the library cannot
// continue from is described by a zcAssertionInfo and reported through
// zcAssertionInfo::Report. The report writes a debug line, shows the
// fatal-error dialog and answers the user's choice: "Exit" ends the process
// with exit code 1, "Ignore" answers false, "Debug" answers true (the caller
// then breaks into the debugger). Every caller in this system ends the
// process afterwards with zcTerminateProcess.
//
// This platform has no dialog: the report goes to stderr (and to the log),
// and the answer is "Exit" unless a prompt has been installed (tests do).

struct zcSourceLocation {
    // The empty location: file "" and line 0.
    zcSourceLocation() = default;
    zcSourceLocation(const char* file, uint32_t line) : file(file), line(line) {}

    const char* file = "";
    uint32_t line = 0;
};

struct zcAssertionInfo {
    zcAssertionInfo(const zcSourceLocation& location, const char* kind, const char* message)
        : file(location.file), line(location.line), kind(kind), message(message) {}

    // True when the caller is to break into the debugger.
    bool Report();

    const char* file;
    uint32_t line;
    // Set when the user chose "Do not show this message again"; the record is
    // then never reported again.
    bool suppressed = false;
    const char* detail = nullptr;  // not used by the report
    const char* kind;
    const char* message;
};

// Reports one fatal error (see above). Null texts count as empty; `suppressed`
// may be null. Answers true for "Debug", false for "Ignore", for a suppressed
// record and for a report made while this thread is already reporting.
bool zcAssertionHandler(const char* kind, const char* message, const char* detail, const char* file,
                        uint32_t line, bool* suppressed);

// Ends the process at once with exit code 1 (no exit-time handlers run).
[[noreturn]] void zcTerminateProcess();

// Writes at most the first 1023 bytes of `text` to the debug output (stderr on
// this platform).
void zcOutputDebugString(const char* text);

// True when a debugger (a tracer) is attached to the process.
bool zcIsDebuggerAttached();

// Stops in the attached debugger; does nothing when none is attached.
void zcDebugBreak();

// What the dialog shows, for a prompt.
struct zcAssertionDialog {
    const char* title;        // kind " - " executable name
    const char* instruction;  // the message
    const char* content;      // the location and the detail
    bool debugButton;         // "Debug" is offered (a debugger can be used)
    bool checkBox;            // "Do not show this message again" is offered
};

// Buttons of the dialog; 0 is a dialog closed without a choice.
enum zcAssertionButton : int {
    zcAssertionCancelled = 0,
    zcAssertionExit = 1,
    zcAssertionDebug = 4,
    zcAssertionIgnore = 5,
};

// Answers the dialog in place of a user: returns the button and sets *checked
// when the check box is ticked. The default (null) answers "Exit".
using zcAssertionPrompt = int (*)(const zcAssertionDialog& dialog, bool* checked);
void zcSetAssertionPrompt(zcAssertionPrompt prompt);
