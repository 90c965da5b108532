#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>

namespace ostrel_tool {

namespace {

int PipeFds[2] = {-1, -1};
std::atomic<int> Presses{0};
// The prompt's terminal and its mode while echo is off, for the handler to put back.
std::atomic<int> PromptTty{-1};
termios PromptMode {};

[[noreturn]] void Die() {
    // Only async-signal-safe calls: this also runs inside the handler.
    const int Tty = PromptTty.load();
    if (Tty >= 0) {
        tcsetattr(Tty, TCSANOW, &PromptMode);
        (void)!write(Tty, "\n", 1);
    }
    signal(SIGINT, SIG_DFL);
    sigset_t Set;
    sigemptyset(&Set);
    sigaddset(&Set, SIGINT);
    sigprocmask(SIG_UNBLOCK, &Set, nullptr);
    raise(SIGINT);
    _exit(128 + SIGINT);   // not reached: SIGINT's default action ends the process
}

void OnInterrupt(int) {
    if (Presses.fetch_add(1) >= 1) Die();
    const char Byte = 1;
    (void)!write(PipeFds[1], &Byte, 1);
}

}  // namespace

void InstallInterruptHandler() {
    if (PipeFds[0] >= 0) return;
    signal(SIGPIPE, SIG_IGN);
    if (pipe2(PipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction Action {};
    Action.sa_handler = OnInterrupt;
    sigemptyset(&Action.sa_mask);
    Action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &Action, nullptr);
}

int InterruptFd() { return PipeFds[0]; }
bool Interrupted() { return Presses.load() > 0; }

void DieByInterrupt() {
    if (StderrIsTerminal()) {
        static const char Show[] = "\033[?25h";   // the cursor, should anything have hidden it
        (void)!write(STDERR_FILENO, Show, sizeof Show - 1);
    }
    std::fflush(stdout);
    Die();
}

std::string ReadPassword(const std::string& APrompt) {
    const int Tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    std::string Line;
    if (Tty < 0) {
        std::getline(std::cin, Line);
        return Line;
    }
    termios Saved {};
    const bool HaveMode = tcgetattr(Tty, &Saved) == 0;
    if (HaveMode) {
        PromptMode = Saved;
        PromptTty.store(Tty);   // from here a Ctrl-C restores the echo and ends the process
        termios Quiet = Saved;
        Quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        Quiet.c_lflag |= ECHONL;
        // Echo goes off before the prompt shows, so that nothing typed after it is echoed or lost.
        tcsetattr(Tty, TCSAFLUSH, &Quiet);
    }
    (void)!write(Tty, APrompt.data(), APrompt.size());
    // The terminal and Ctrl-C are waited for together: a Ctrl-C cancels at once, with the echo back.
    pollfd Fds[2] = {{Tty, POLLIN, 0}, {PipeFds[0], POLLIN, 0}};
    char C;
    for (;;) {
        if (poll(Fds, PipeFds[0] >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (PipeFds[0] >= 0 && (Fds[1].revents & POLLIN)) DieByInterrupt();
        const ssize_t Got = read(Tty, &C, 1);
        if (Got < 0 && errno == EINTR) continue;
        if (Got <= 0 || C == '\n') break;
        Line += C;
    }
    if (HaveMode) {
        tcsetattr(Tty, TCSANOW, &Saved);
        PromptTty.store(-1);
    }
    close(Tty);
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    return Line;
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }
bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool StdoutIsStderrTerminal() {
    if (!StdoutIsTerminal() || !StderrIsTerminal()) return false;
    struct stat Out {}, Err {};
    if (fstat(STDOUT_FILENO, &Out) != 0 || fstat(STDERR_FILENO, &Err) != 0) return false;
    return Out.st_rdev == Err.st_rdev;
}

std::string Printable(const std::string& AText) {
    std::string Result = AText;
    for (char& C : Result) {
        const auto U = static_cast<unsigned char>(C);
        if (U < 0x20 || U == 0x7F) C = '?';
    }
    return Result;
}

}  // namespace ostrel_tool
