#pragma once

#include <cstdint>

// The build of the setup program that the telemetry reports about itself.
namespace qpa::analytics {

inline constexpr int32_t kBootstrapperBuild = 4232;
inline constexpr char kBootstrapperVersion[] = "2.0.0.4232";
// The program code sent in every envelope.
inline constexpr char kProgramCode[] = "bts";

}  // namespace qpa::analytics
