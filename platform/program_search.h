#pragma once

#include <string>

// Finding a program to start by its name, as a shell would, without a shell.
namespace platform {

// The absolute path of an executable regular file: `name` itself when it holds
// a '/' (then it must be absolute), else the first match in the folders of
// PATH. Only absolute folders of PATH are searched, so an empty entry or "."
// never starts a program of the current folder. Empty when none is found.
std::string FindProgramInPath(const std::string& name);

}  // namespace platform
