/*
 * Starts a program as a child process with its three standard streams on pipes, collects what it
 * prints, and turns its end into a result. The constructor does all the spawning and feeds stdin;
 * after that, the waiting calls read both output pipes through one poll loop that appends to a
 * shared result. Finish must come last, since it reaps the child and returns all the output
 * gathered so far, including what earlier waits read. The free functions wrap this sequence for a
 * single run.
 */
#include "tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "peers/process.h"

extern char** environ;

namespace tooltest {

namespace {

bool Dropped(const char* AEntry) {
    // The "=" is part of each prefix, so a variable whose name is merely longer, such as
    // "no_proxy_x=1", is kept.
    static const char* const Names[] = {"http_proxy=", "https_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=", "all_proxy=",
                                        "ALL_PROXY=", "no_proxy=", "NO_PROXY="};
    for (const char* Name : Names)
        if (std::strncmp(AEntry, Name, std::strlen(Name)) == 0) return true;
    return false;
}

}  // namespace

TToolProcess::TToolProcess(const std::vector<std::string>& AArgs, const std::string& AInput,
                           const std::vector<std::string>& AEnv, const std::string& ADir,
                           const std::string& AProgram) {
    std::vector<std::string> Argv = {AProgram.empty() ? std::string(OSTREL_TOOL_PATH) : AProgram};
    Argv.insert(Argv.end(), AArgs.begin(), AArgs.end());
    std::vector<char*> ArgPtrs;
    // These pointers refer into the strings of Argv, so Argv must not grow or change from here
    // until the spawn.
    for (std::string& A : Argv) ArgPtrs.push_back(A.data());
    ArgPtrs.push_back(nullptr);
    std::vector<std::string> Env;
    // Only inherited entries are filtered; a test can still set a proxy through AEnv.
    for (char** E = environ; *E; ++E)
        if (!Dropped(*E)) Env.emplace_back(*E);
    for (const std::string& E : AEnv) {
        // The name keeps its "=": "LANG=C" replaces an inherited "LANG=" entry but leaves
        // "LANGUAGE=" alone.
        const std::string Name = E.substr(0, E.find('=') + 1);
        std::erase_if(Env, [&](const std::string& Old) { return Old.rfind(Name, 0) == 0; });
        Env.push_back(E);
    }
    std::vector<char*> EnvPtrs;
    for (std::string& E : Env) EnvPtrs.push_back(E.data());
    EnvPtrs.push_back(nullptr);

    int InPipe[2], OutPipe[2], ErrPipe[2];
    // Close-on-exec keeps the pipes' original descriptors out of the child, which would otherwise
    // hold the write end of its own stdin and never see it end. The dup2 copies on 0, 1 and 2 do
    // not carry the flag.
    if (pipe2(InPipe, O_CLOEXEC) != 0 || pipe2(OutPipe, O_CLOEXEC) != 0 || pipe2(ErrPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, InPipe[0], 0);
    posix_spawn_file_actions_adddup2(&Actions, OutPipe[1], 1);
    posix_spawn_file_actions_adddup2(&Actions, ErrPipe[1], 2);
    // The directory changes before the program is executed, so a relative program path is resolved
    // against ADir.
    if (!ADir.empty()) posix_spawn_file_actions_addchdir_np(&Actions, ADir.c_str());
    posix_spawnattr_t Attr;
    posix_spawnattr_init(&Attr);
    // A session of its own: no controlling terminal, so a password prompt reads stdin, and the
    // test's Ctrl-C never reaches it.
    posix_spawnattr_setflags(&Attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t Empty, All;
    sigemptyset(&Empty);
    sigfillset(&All);
    // Blocked and ignored signals survive an exec, so both are reset; otherwise the child's
    // reaction to Signal would depend on the test process.
    posix_spawnattr_setsigmask(&Attr, &Empty);
    posix_spawnattr_setsigdefault(&Attr, &All);
    const int Rc = posix_spawn(&FPid, ArgPtrs[0], &Actions, &Attr, ArgPtrs.data(), EnvPtrs.data());
    posix_spawn_file_actions_destroy(&Actions);
    posix_spawnattr_destroy(&Attr);
    close(InPipe[0]);
    // While the parent held a write end, reading the child's output would never reach its end.
    close(OutPipe[1]);
    close(ErrPipe[1]);
    if (Rc != 0) {
        // A constructor that throws gets no destructor call, so the remaining ends are closed
        // here.
        close(InPipe[1]);
        close(OutPipe[0]);
        close(ErrPipe[0]);
        throw std::runtime_error(std::string("cannot start ostrel: ") + std::strerror(Rc));
    }
    // Small inputs only (a password, a line): they fit in the pipe.
    if (!AInput.empty()) (void)!write(InPipe[1], AInput.data(), AInput.size());
    close(InPipe[1]);
    FOut = OutPipe[0];
    FErr = ErrPipe[0];
}

// Covers a test that leaves before Finish: the child is killed and reaped, so neither a running
// process nor a zombie stays behind.
TToolProcess::~TToolProcess() {
    if (!FReaped && FPid > 0) {
        kill(FPid, SIGKILL);
        waitpid(FPid, nullptr, 0);
    }
    if (FOut >= 0) close(FOut);
    if (FErr >= 0) close(FErr);
}

// Also returns false once less than a millisecond is left before the deadline. True means only
// that a round took place, perhaps with no data, so callers check their own condition again.
bool TToolProcess::Pump(std::chrono::steady_clock::time_point ADeadline) {
    pollfd Fds[2];
    nfds_t Count = 0;
    if (FOut >= 0) Fds[Count++] = {FOut, POLLIN, 0};
    if (FErr >= 0) Fds[Count++] = {FErr, POLLIN, 0};
    if (Count == 0) return false;
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0) return false;
    if (poll(Fds, Count, static_cast<int>(Left.count())) <= 0) return true;
    for (nfds_t I = 0; I < Count; ++I) {
        // A hang-up can arrive with data still in the pipe, so it is read like any other; the
        // descriptor is closed only when read returns no more.
        if (!(Fds[I].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char Buffer[65536];
        const ssize_t Got = read(Fds[I].fd, Buffer, sizeof Buffer);
        std::string& Into = Fds[I].fd == FOut ? FResult.Out : FResult.Err;
        if (Got > 0) {
            Into.append(Buffer, static_cast<size_t>(Got));
        } else {
            int& Fd = Fds[I].fd == FOut ? FOut : FErr;
            close(Fd);
            // At -1 the stream is left out of later rounds, and the destructor does not close it
            // again.
            Fd = -1;
        }
    }
    return true;
}

// Stderr is drained as well, so a child that writes much there does not block on a full pipe
// before its stdout arrives.
bool TToolProcess::WaitForOut(size_t ABytes, std::chrono::milliseconds ABound) {
    const auto Deadline = std::chrono::steady_clock::now() + ABound;
    while (FResult.Out.size() < ABytes && std::chrono::steady_clock::now() < Deadline) {
        if (!Pump(Deadline)) break;
    }
    return FResult.Out.size() >= ABytes;
}

void TToolProcess::Signal(int ASignal) {
    if (FPid > 0 && !FReaped) kill(FPid, ASignal);
}

TToolResult TToolProcess::Finish(std::chrono::milliseconds ABound) {
    const auto Deadline = std::chrono::steady_clock::now() + ABound;
    while ((FOut >= 0 || FErr >= 0) && std::chrono::steady_clock::now() < Deadline) {
        if (!Pump(Deadline)) break;
    }
    if (FOut >= 0 || FErr >= 0) kill(FPid, SIGKILL);   // still running past the bound: a hang
    int WaitStatus = 0;
    rusage Usage {};
    wait4(FPid, &WaitStatus, 0, &Usage);
    // From here the pid may belong to another process, so Signal and the destructor leave it
    // alone.
    FReaped = true;
    // A child killed at the bound gives 128 + 9 = 137, with Signal 9.
    FResult.Status = WIFEXITED(WaitStatus) ? WEXITSTATUS(WaitStatus) : 128 + WTERMSIG(WaitStatus);
    FResult.Signal = WIFSIGNALED(WaitStatus) ? WTERMSIG(WaitStatus) : 0;
    FResult.MaxRssKiB = Usage.ru_maxrss;
    return FResult;
}

TToolResult RunTool(const std::vector<std::string>& AArgs, const std::string& AInput,
                    const std::vector<std::string>& AEnv, const std::string& ADir) {
    TToolProcess Process(AArgs, AInput, AEnv, ADir);
    return Process.Finish();
}

TToolResult RunProgram(const std::string& AProgram, const std::vector<std::string>& AArgs,
                       std::chrono::milliseconds ABound) {
    TToolProcess Process(AArgs, "", {}, "", AProgram);
    return Process.Finish(ABound);
}

std::string FreshDir(const std::string& AName) {
    // The counter keeps names distinct within the process: two calls with "x" ask for "tool-x-0"
    // and "tool-x-1" if they are the first.
    static std::atomic<int> Counter{0};
    const std::string Dir = peers::detail::MakeDir("tool-" + AName + "-" + std::to_string(Counter++));
    return Dir;
}

}  // namespace tooltest
