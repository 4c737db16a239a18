/*
 * Holds the one telemetry context of the process and hands out copies of its parts, so no caller
 * keeps a reference into it. The plain accessors take the telemetry mutex for one read or write;
 * the Locked ones rely on the caller holding it already. Starting a session fills the context
 * first and sends its events afterwards, because the senders read the context back through the
 * same mutex.
 */
#include "telemetry/telemetry_context.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

#include "core/registry/registry.h"
#include "platform/uuid.h"
#include "telemetry/telemetry_events.h"

namespace qpa::analytics {
namespace {

constexpr size_t kUuidBufferSize = 64;
constexpr size_t kUuidLength = 36;

// What every send takes, and what only some events report.
struct TelemetryContext : TelemetryContextInfo {
    // True until a session stores its own flag, so earlier step names begin with "setup-".
    bool setup = true;
    std::string gameUid = "Unknown";
    std::string currentStep = "Unknown";
    std::string stateText;
};

TelemetryContext g_context;

// Standard extraction into a value that starts as all ones: blanks skipped, a
// text with nothing but blanks leaves all ones, a leading non-digit gives 0,
// a number beyond the range gives the maximum.
uint64_t ParseSessionId(const std::string& text) {
    // Extraction writes 0 on a non-digit, but a text that ends while blanks are skipped never
    // reaches the conversion, so this start value survives.
    uint64_t value = ~0ull;
    std::istringstream stream(text);
    stream >> value;
    return value;
}

}  // namespace

std::mutex& GetTelemetryMutex() {
    static std::mutex mutex;
    return mutex;
}

TelemetryContextInfo GetTelemetryContextInfoLocked() {
    // The cast slices: only the base part is copied, without the game uid, step or state text.
    return static_cast<const TelemetryContextInfo&>(g_context);
}

TelemetryContextInfo GetTelemetryContextInfo() {
    std::lock_guard<std::mutex> guard(GetTelemetryMutex());
    return GetTelemetryContextInfoLocked();
}

std::string GetUserUuid() {
    // The extra byte, together with the zero fill, leaves room for a terminator after 64
    // characters.
    char buffer[kUuidBufferSize + 1] = {};
    Korvalen::Registry::ReadUserUUID(buffer, kUuidBufferSize);
    // Only the length is judged: 35 characters are replaced, while 36 of any content are kept as
    // stored.
    if (std::strlen(buffer) < kUuidLength) {
        platform::Uuid uuid;
        if (platform::CreateUuid(&uuid)) {
            const std::string text = platform::UuidToString(uuid);
            std::memset(buffer, 0, sizeof buffer);
            std::memcpy(buffer, text.data(), std::min(text.size(), kUuidBufferSize));
            for (char* c = buffer; *c; ++c) *c = static_cast<char>(std::toupper(*c));
        }
        // A failed store is not reported: the next call makes another UUID.
        Korvalen::Registry::WriteUserUUID(buffer);
    }
    return buffer;
}

void InitTelemetryContext(const std::string& locale, const std::string& region,
                          const std::string& sessionHash, bool igr) {
    std::lock_guard<std::mutex> guard(GetTelemetryMutex());
    g_context.locale = locale;
    g_context.region = region;
    // This runs under the mutex, which works because GetUserUuid does not take it.
    g_context.userUuid = GetUserUuid();
    g_context.sessionId = ParseSessionId(sessionHash);
    g_context.igr = igr;
}

void StartSession(bool sessionGenerated, const std::string& locale, const std::string& region,
                  const std::string& sessionHash, bool igr, bool setup,
                  const std::string& gameUid) {
    // Takes and releases the mutex itself, so StartSession must be called without it.
    InitTelemetryContext(locale, region, sessionHash, igr);
    {
        std::lock_guard<std::mutex> guard(GetTelemetryMutex());
        g_context.gameUid = gameUid;
        g_context.setup = setup;
    }
    // The context is complete by now, and the setup flag has to be stored before MakeStepName
    // reads it: with setup false the step is "launcher-start".
    if (sessionGenerated) SendSessionGenerate(GetUserUuid());
    SendSessionUpdate(igr, setup, MakeStepName("start"), gameUid, locale);
}

void SetClientId(const std::string& clientId) {
    // Resolved before locking, which keeps the registry access outside the mutex.
    const std::string id = clientId.empty() ? GetUserUuid() : clientId;
    std::lock_guard<std::mutex> guard(GetTelemetryMutex());
    g_context.clientId = id;
}

std::string MakeStepName(const std::string& step) {
    // GetSetupFlag locks, so a caller holding the telemetry mutex must not call this.
    return (GetSetupFlag() ? "setup-" : "launcher-") + step;
}

std::string GetClientId() {
    std::lock_guard<std::mutex> guard(GetTelemetryMutex());
    return g_context.clientId;
}

std::string GetLocale() {
    std::lock_guard<std::mutex> guard(GetTelemetryMutex());
    return g_context.locale;
}

std::string GetGameUid() {
    std::lock_guard<std::mutex> guard(GetTelemetryMutex());
    return g_context.gameUid;
}

bool GetIgrFlag() {
    std::lock_guard<std::mutex> guard(GetTelemetryMutex());
    return g_context.igr;
}

bool GetSetupFlag() {
    std::lock_guard<std::mutex> guard(GetTelemetryMutex());
    return g_context.setup;
}

std::string GetCurrentStep() {
    std::lock_guard<std::mutex> guard(GetTelemetryMutex());
    return g_context.currentStep;
}

std::string GetCurrentStepLocked() {
    return g_context.currentStep;
}

void SetCurrentStep(const std::string& step) {
    std::lock_guard<std::mutex> guard(GetTelemetryMutex());
    g_context.currentStep = step;
}

std::string GetStateText() {
    std::lock_guard<std::mutex> guard(GetTelemetryMutex());
    return g_context.stateText;
}

std::string GetStateTextLocked() {
    return g_context.stateText;
}

void SetStateText(const std::string& state) {
    std::lock_guard<std::mutex> guard(GetTelemetryMutex());
    g_context.stateText = state;
}

void SetStateTextLocked(const std::string& state) {
    g_context.stateText = state;
}

void ResetTelemetryContext() {
    std::lock_guard<std::mutex> guard(GetTelemetryMutex());
    g_context = TelemetryContext{};
}

}  // namespace qpa::analytics
