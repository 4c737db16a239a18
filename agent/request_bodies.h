#pragma once

#include <string>

#include "agent/model.h"

// The bodies the Agent client sends, the install form the Agent sends back
// before an install, and the error body of a failed request. Every body is
// written by the JSON serializer (compact, members sorted by name, strings
// escaped), so no value can change a body's shape.
namespace Agent {

enum InstallType : uint32_t {
    INSTALL_TYPE_TORRENT = 0,
    INSTALL_TYPE_DISK = 1,
};

// Reads the form into `form` section by section; false when it stopped at a
// section (the sections before it keep their new values, those after it the
// values of the earlier form).
bool ReadInstallForm(const json& formValue, InstallForm& form);

// The answers to an install form.
void WriteInstallAnswers(std::string& body, const LocalRequestInfo& answers);

// The first request of an install of a game the Agent does not know yet.
void WriteInstallInstructions(std::string& body, const std::string& uid, uint32_t installType,
                              const std::string& instructions, const std::string& patchUrl,
                              const std::string& product);

// {"uid":<uid>}: the update and version requests.
void WriteUidBody(std::string& body, const std::string& uid);

// The create-shortcut request.
void WriteShortcutBody(std::string& body, const std::string& uid, const std::string& title);

// The backfill request: {"paused":false} when the progress holds an error,
// else the uid and the background-download flag.
void WriteBackfillBody(std::string& body, const std::string& uid, bool backgroundDownload,
                       uint32_t progressError);

// The game-session request for the first queued session.
void WriteGameSessionBody(std::string& body, const std::string& uid, const GameSession& session);

// The register request: {"instructions_url"} when a URL is given, else the
// stored instructions text (re-written compactly), with "uid" added when the
// instructions were given whole. False, with `body` empty, when the stored
// text is no JSON or (with the uid to add) no object.
bool WriteRegisterBody(std::string& body, const std::string& instructionsUrl,
                       const std::string& instructionsText, bool addUid, const std::string& uid);

// True for a 2xx reply whose "error" is a number in 2100..3003 or 1..3.
bool IsErrorReply(int status, const json& reply);

// The error record of a reply: target "__system__", the code, the details
// (empty when not read). With `operationMessage` and the code 2600, also the
// trimmed "error_message" as message and as the detail "error_message".
// False when "error" was not read.
bool ReadErrorBody(const json& reply, bool operationMessage, AgentErrorData& error);

}  // namespace Agent
