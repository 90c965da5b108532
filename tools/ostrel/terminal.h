#pragma once
// What the tool needs of its terminal: Ctrl-C as something a poll loop can wait for, a password
// read without echo, and a way to tell whether stderr is a person's screen.

#include <string>

namespace ostrel_tool {

/// Installs the SIGINT handler. The first Ctrl-C makes InterruptFd() readable; a second one ends
/// the process at once with status 130.
void InstallInterruptHandler();
/// Readable once Ctrl-C has been pressed; -1 before InstallInterruptHandler.
int InterruptFd();
/// True once Ctrl-C has been pressed.
bool Interrupted();

/// Asks APrompt on the controlling terminal and reads one line with echo off; the terminal's
/// mode is restored afterwards. Without a terminal, reads the line from stdin.
std::string ReadPassword(const std::string& APrompt);

bool StderrIsTerminal();

/// AText with every control byte replaced by '?', so that text a server sent (an error
/// message, a redirect target) cannot move the cursor or recolour the user's terminal.
std::string Printable(const std::string& AText);

}  // namespace ostrel_tool
