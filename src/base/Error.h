// The one place where the program reports a fatal error: the message goes to standard error
// and the process ends with the given exit code. Nothing is rolled back.
#pragma once

#include <string_view>

// Exit codes by family.
namespace ExitCode {
inline constexpr int kCannotOpen = 300;
inline constexpr int kCannotCreate = 301;
inline constexpr int kNoMemory = 302;
inline constexpr int kNoPartners = 400;
inline constexpr int kTooManyBasisSites = 401;
inline constexpr int kRareEventSetUp = 402;
inline constexpr int kHistogram3DWeight = 403;
inline constexpr int kTooManyAtoms = 404;
inline constexpr int kNoLayer = 405;
inline constexpr int kDoseStepSequence = 406;
inline constexpr int kBeyondTables = 407;
inline constexpr int kOrientation = 500;
inline constexpr int kDoseDistribution = 501;
inline constexpr int kStoppingModel = 502;
inline constexpr int kIonizationModel = 503;
inline constexpr int kIncompleteString = 600;
inline constexpr int kListEnd = 601;
inline constexpr int kBoolean = 602;
// Input that the data model cannot hold (refused before any work starts).
inline constexpr int kBadInput = 2;
}  // namespace ExitCode

// Writes `message` to standard error exactly as given (no line end is added), flushes both
// standard streams and ends the process with `code`.
[[noreturn]] void Fail(int code, std::string_view message);

// Code that starts threads beside the main one counts them in while they may run (+n when it
// starts them, -n once they are joined). Fail then ends the process at once, after flushing the
// standard streams, without the exit-time destructors and handlers those threads might still be
// using.
void CountThreadsBeside(int change);

// In a run of several processes, one of them reports the failures they all meet (the same
// parameter file refused by each); the others stay silent on their standard streams. A failure
// of such another process is then reported this way: it first leaves the reporting process
// `graceSeconds` to end the run (ending this process with it), and only then writes `header`
// and its message to the descriptor `fd` and ends with its code. A failure of its own, which
// the reporting process does not meet, so still reaches the user, once. A negative `fd`
// restores the default.
void ReportFailuresAfter(double graceSeconds, int fd, std::string_view header);

// Test and fuzzing builds may install a hook that runs before the process ends (it may throw
// to unwind instead of exiting). Passing nullptr restores the default.
using FailHook = void (*)(int code);
void SetFailHook(FailHook hook);
