#pragma once
// The transfers the command line describes, each through a TOstrel of its own, with curl's
// exit statuses.

#include <cstdint>
#include <functional>

#include "options.h"

namespace ostrel_tool {

/// Exit statuses, curl's numbers.
enum : int {
    ExitOk = 0,
    ExitUnsupportedProtocol = 1,
    ExitUsage = 2,
    ExitMalformedUrl = 3,
    ExitNameNotResolved = 6,
    ExitCannotConnect = 7,
    ExitWeirdReply = 8,
    ExitPartialFile = 18,
    ExitHttpError = 22,
    ExitWriteError = 23,
    ExitReadError = 26,
    ExitTimeout = 28,
    ExitRangeError = 33,
    ExitTlsConnect = 35,
    ExitTooManyRedirects = 47,
    ExitEmptyReply = 52,
    ExitReceiveError = 56,
    ExitClientCertificate = 58,
    ExitPeerVerification = 60,
    ExitBadEncoding = 61,
    ExitCaCertFile = 77,
};

/// What the demo changes about a run; the command line uses the defaults.
struct TRunHooks {
    /// Stop the request once this many body bytes have arrived (0: never).
    uint64_t StopAfterBytes = 0;
    /// Print a line after a stop by StopAfterBytes.
    std::function<void(uint64_t ABytes)> OnStopped;
};

/// Runs every transfer and returns curl's exit status for the results. Prints -v lines, the
/// progress meter and failure lines on stderr, and bodies (with -i their headers first) on
/// stdout or in files. Needs InstallInterruptHandler for Ctrl-C, after which it dies by SIGINT.
/// Raises EUsage for settings the component refuses.
int RunRequest(const TOptions& AOptions, const TRunHooks& AHooks = {});

}  // namespace ostrel_tool
