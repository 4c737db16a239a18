#pragma once

#include <cstdint>

#include "build_number.h"

// The build of the setup program that the telemetry reports about itself: the
// build number of the executables' file version 2.0.0.<build>.
namespace qpa::analytics {

#define KORVALEN_BUILD_TEXT_(n) #n
#define KORVALEN_BUILD_TEXT(n) KORVALEN_BUILD_TEXT_(n)

inline constexpr int32_t kBootstrapperBuild = KORVALEN_BUILD_NUMBER;
inline constexpr char kBootstrapperVersion[] = "2.0.0." KORVALEN_BUILD_TEXT(KORVALEN_BUILD_NUMBER);
// The program code sent in every envelope.
inline constexpr char kProgramCode[] = "bts";

}  // namespace qpa::analytics
