#pragma once
// What the tool needs of its terminal: Ctrl-C as something a poll loop can wait for, death by
// SIGINT once the work is stopped (so that a shell loop or "a; b" stops too), a password read
// without echo that Ctrl-C cancels with the echo restored, and whether stdout or stderr is a
// person's screen.

#include <string>

namespace ostrel_tool {

/// Installs the SIGINT handler and ignores SIGPIPE (a closed pipe is a write error, 23). The
/// first Ctrl-C makes InterruptFd() readable; a second one dies by SIGINT at once.
void InstallInterruptHandler();
/// Readable once Ctrl-C has been pressed; -1 before InstallInterruptHandler.
int InterruptFd();
/// True once Ctrl-C has been pressed.
bool Interrupted();
/// Puts the terminal back (the cursor shown) and dies by SIGINT: the handler is reset and the
/// signal raised again, so the parent sees a death by signal, as from curl.
[[noreturn]] void DieByInterrupt();

/// Asks APrompt on the controlling terminal and reads one line with echo off; the terminal's
/// mode is restored afterwards, and by Ctrl-C, which ends the process. Without a terminal,
/// reads the line from stdin.
std::string ReadPassword(const std::string& APrompt);

bool StderrIsTerminal();
bool StdoutIsTerminal();
/// stdout and stderr are the same terminal.
bool StdoutIsStderrTerminal();

/// AText with every control byte replaced by '?', so that text a server sent (an error
/// message, a redirect target) cannot move the cursor or recolour the user's terminal.
std::string Printable(const std::string& AText);

}  // namespace ostrel_tool
