#pragma once

#include <string>

namespace Bootstrapper {

// Marks a program that a product download wrote as runnable (the
// content-transfer install writes plain files); a failure is logged as a
// warning, and starting the program then fails where it is started.
void MarkDownloadedProgram(const std::string& path);

}  // namespace Bootstrapper
