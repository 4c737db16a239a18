#pragma once

// The setup program's process-wide objects, made in one fixed order on the
// main thread before the entry point does anything else.
namespace Bootstrapper {

// Makes each process-wide object of the setup application that the entry
// point and the flow use (each a function-local static of its owner) in its
// order: the window's default face and its text and asset resolvers, the
// command line, the registry of the error catalogues (empty: the Bootstrap
// loads them), the string table (loaded, the system language selected), the
// Agent adapter's log source, the settings (not read: they read themselves
// on first use), the thread library, the null stream and the telemetry's and
// the program's log sources with the main thread's log slot. The core
// library's module registrations are static objects of their own units and
// exist before this runs. Running it again changes nothing but reloads the
// string table.
void RunStaticStartup();

}  // namespace Bootstrapper
