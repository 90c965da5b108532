#pragma once
// One request made with TOstrel, the way the command line describes it, with curl's exit statuses.

#include <cstdint>
#include <cstdio>
#include <functional>

#include "options.h"

namespace ostrel_tool {

/// Exit statuses.
enum : int {
    ExitOk = 0,            // a 2xx or 3xx response
    ExitTransport = 1,     // LastError other than 0 and 997 at the end (printed as one line)
    ExitUsage = 2,
    ExitHttpError = 22,    // a 4xx or 5xx response
    ExitInterrupted = 130, // Ctrl-C
};

/// What the demo changes about a run; the command line uses the defaults.
struct TRunHooks {
    /// Stop the request once this many body bytes have arrived (0: never).
    uint64_t StopAfterBytes = 0;
    /// Show the progress bar even when -s is absent and stderr is not a terminal.
    bool ForceProgress = false;
    /// Print a line after a stop by StopAfterBytes.
    std::function<void(uint64_t ABytes)> OnStopped;
};

/// Runs the request and returns the exit status. Prints -v lines, the progress bar and the
/// failure line on stderr, and the body (with -i its headers first) on stdout or in the file.
/// Needs InstallInterruptHandler for Ctrl-C. Raises EUsage for settings the component refuses.
int RunRequest(const TOptions& AOptions, const TRunHooks& AHooks = {});

}  // namespace ostrel_tool
