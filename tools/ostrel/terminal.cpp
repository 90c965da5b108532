#include "terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>

namespace ostrel_tool {

namespace {

int PipeFds[2] = {-1, -1};
std::atomic<int> Presses{0};

void OnInterrupt(int) {
    // Only async-signal-safe calls here.
    if (Presses.fetch_add(1) >= 1) {
        static const char Line[] = "\n";
        (void)!write(STDERR_FILENO, Line, 1);
        _exit(130);
    }
    const char Byte = 1;
    (void)!write(PipeFds[1], &Byte, 1);
}

}  // namespace

void InstallInterruptHandler() {
    if (PipeFds[0] >= 0) return;
    if (pipe2(PipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction Action {};
    Action.sa_handler = OnInterrupt;
    sigemptyset(&Action.sa_mask);
    Action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &Action, nullptr);
}

int InterruptFd() { return PipeFds[0]; }
bool Interrupted() { return Presses.load() > 0; }

std::string ReadPassword(const std::string& APrompt) {
    const int Tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    std::string Line;
    if (Tty < 0) {
        std::getline(std::cin, Line);
        return Line;
    }
    (void)!write(Tty, APrompt.data(), APrompt.size());
    termios Saved {};
    const bool HaveMode = tcgetattr(Tty, &Saved) == 0;
    if (HaveMode) {
        termios Quiet = Saved;
        Quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        Quiet.c_lflag |= ECHONL;
        tcsetattr(Tty, TCSAFLUSH, &Quiet);
    }
    char C;
    for (;;) {
        const ssize_t Got = read(Tty, &C, 1);
        if (Got <= 0 || C == '\n') break;
        Line += C;
    }
    if (HaveMode) tcsetattr(Tty, TCSAFLUSH, &Saved);
    close(Tty);
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    return Line;
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::string Printable(const std::string& AText) {
    std::string Result = AText;
    for (char& C : Result) {
        const auto U = static_cast<unsigned char>(C);
        if (U < 0x20 || U == 0x7F) C = '?';
    }
    return Result;
}

}  // namespace ostrel_tool
