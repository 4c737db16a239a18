#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// The process-wide telemetry context: what every envelope says about the
// session, and the step and state texts the error events report. Every field
// is guarded by the telemetry mutex.
namespace qpa::analytics {

// What one send takes from the context, copied together under the mutex.
struct TelemetryContextInfo {
    bool igr = false;
    uint64_t sessionId = 0xFFFFFFFFull;
    std::string locale;
    std::string region;
    std::string clientId;
    std::string userUuid;
};

// The telemetry mutex (plain, not recursive). The setup application holds it
// while it writes the state text through SetStateTextLocked.
std::mutex& GetTelemetryMutex();

TelemetryContextInfo GetTelemetryContextInfo();
// The same for a caller that holds the telemetry mutex.
TelemetryContextInfo GetTelemetryContextInfoLocked();

// The per-user UUID ("UserUUID"), made, upper-cased and stored when none of
// at least 36 characters is stored. Reads the registry on every call.
std::string GetUserUuid();

// Sets locale, region and user UUID, the session id parsed from the session
// hash text (all ones when it holds no number), and the IGR flag.
void InitTelemetryContext(const std::string& locale, const std::string& region,
                          const std::string& sessionHash, bool igr);

// InitTelemetryContext, the game uid and setup flag stored; then a
// SessionGenerate when `sessionGenerated`, and the session update of the step
// MakeStepName("start").
void StartSession(bool sessionGenerated, const std::string& locale, const std::string& region,
                  const std::string& sessionHash, bool igr, bool setup, const std::string& gameUid);

// The client id becomes the text, or the user UUID when the text is empty.
void SetClientId(const std::string& clientId);

// "setup-<step>" or "launcher-<step>", by the setup flag.
std::string MakeStepName(const std::string& step);

std::string GetClientId();
std::string GetLocale();
std::string GetGameUid();
bool GetIgrFlag();
bool GetSetupFlag();
std::string GetCurrentStep();
std::string GetStateText();
void SetStateText(const std::string& state);
// For a caller that holds the telemetry mutex.
void SetStateTextLocked(const std::string& state);

// The current step (the step of the last session, install or self-patch event).
void SetCurrentStep(const std::string& step);
std::string GetCurrentStepLocked();
std::string GetStateTextLocked();

// Puts every field back to its start value, as in a process that has just
// started.
void ResetTelemetryContext();

}  // namespace qpa::analytics
