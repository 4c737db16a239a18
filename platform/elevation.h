#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <vector>

// Administrator rights, elevation and de-elevation. The administrator is the
// effective user 0. Elevation ("runas") goes through pkexec where it exists.
// A test chooses another answer through the machine root's settings: the file
// <root>/Settings/elevation holding "decline" makes every elevation answer
// declined, "record" appends the request to <root>/Settings/elevation-requests
// and then starts the program without elevation, "unavailable" makes the
// machine one without a way to elevate. The Secondary Logon service has no
// counterpart here: it counts as enabled unless <root>/Settings/seclogon
// holds "disabled". De-elevation starts a child
// as the user who started the elevated process through sudo or pkexec.
namespace platform {

// True when the process runs with the effective user id 0, or when its
// effective user id is one of the machine root's further administrators: the
// whitespace-separated user ids of <root>/Settings/administrators (so a demo
// root or a test can make a plain user one; the file counts only when other
// users cannot change it). Such an administrator has no further rights.
bool IsAdministrator();

struct InvokingUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
};

// The user who started this root process through sudo (SUDO_UID, SUDO_GID) or
// pkexec (PKEXEC_UID); false when the effective user is not root or the
// process was started otherwise.
bool FindInvokingUser(InvokingUser* user);

// The text form of a user's security identifier: "S-1-22-1-<uid>".
std::string UserSidText(uid_t uid);

enum class ElevationHook {
    kNone,         // elevate for real
    kDecline,      // answer that the user declined
    kRecord,       // record the request, then start without elevation
    kUnavailable,  // there is no way to elevate, as without pkexec
};

// The answer the machine root's settings choose (kNone without a root).
ElevationHook ElevationTestHook();

// Appends one request (the program and its arguments) to the request record.
// 0 or a Win32 code.
uint32_t RecordElevationRequest(const std::string& path, const std::vector<std::string>& arguments);

// The recorded requests, oldest first, each the program followed by its arguments.
std::vector<std::vector<std::string>> ReadElevationRequests();

// The path of pkexec when it is installed, else empty.
std::string FindElevationHelper();

// Whether a process can ask for elevation at all: pkexec is installed, or the
// root's hook declines or records the requests.
bool ElevationAvailable();

// Whether the Secondary Logon service counts as enabled (see above).
bool SecondaryLogonEnabled();

}  // namespace platform
