#pragma once
// Runs the ostrel binary as a child process, the way a user does: with its own arguments, an
// environment without proxy settings, no controlling terminal, and its output captured.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tooltest {

struct TToolResult {
    int Status = -1;          // exit status; 128 + n when killed by signal n
    int Signal = 0;           // n when killed by signal n, else 0
    std::string Out;          // stdout
    std::string Err;          // stderr
    long MaxRssKiB = 0;       // peak resident set of the child
};

class TToolProcess {
public:
    /// Starts ostrel with AArgs. AInput is written to its stdin, which is then closed. AEnv adds
    /// "NAME=value" entries; ADir is its working directory (empty: the test's). AProgram runs
    /// another program the same way (empty: ostrel).
    explicit TToolProcess(const std::vector<std::string>& AArgs, const std::string& AInput = "",
                          const std::vector<std::string>& AEnv = {}, const std::string& ADir = "",
                          const std::string& AProgram = "");
    ~TToolProcess();

    /// Reads output until stdout holds at least ABytes; false when the child ended first or the
    /// bound passed.
    bool WaitForOut(size_t ABytes, std::chrono::milliseconds ABound = std::chrono::seconds(60));
    void Signal(int ASignal);
    /// Reads everything to the end and reaps the child. A child still running after ABound is
    /// killed (its status then tells of SIGKILL): a hang shows as a failure, never as a wait.
    TToolResult Finish(std::chrono::milliseconds ABound = std::chrono::seconds(120));

    TToolProcess(const TToolProcess&) = delete;
    TToolProcess& operator=(const TToolProcess&) = delete;

private:
    bool Pump(std::chrono::steady_clock::time_point ADeadline);   // one poll round; false at EOF on both
    pid_t FPid = -1;
    int FOut = -1, FErr = -1;
    TToolResult FResult;
    bool FReaped = false;
};

/// Starts, finishes and returns.
TToolResult RunTool(const std::vector<std::string>& AArgs, const std::string& AInput = "",
                    const std::vector<std::string>& AEnv = {}, const std::string& ADir = "");

/// Runs AProgram with AArgs the way RunTool runs ostrel; one still running after ABound is killed.
TToolResult RunProgram(const std::string& AProgram, const std::vector<std::string>& AArgs,
                       std::chrono::milliseconds ABound = std::chrono::seconds(30));

/// A fresh empty directory for one test, under the process's temporary root.
std::string FreshDir(const std::string& AName);

}  // namespace tooltest
