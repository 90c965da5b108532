// The credential prompt behind InternetErrorDlg: the program's own (SetCredentialPrompt), or by
// default a question on the controlling terminal.
#include <fcntl.h>
#include <poll.h>
#include <cerrno>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include <ostrel/platform/windows.h>

#include "transport/request.h"

namespace transport::detail {

namespace {

std::mutex PromptMutex;   // guards the two below; the prompt is installed and called from any thread
TCredentialPrompt InstalledPrompt = nullptr;
void* InstalledData = nullptr;

/// One line from AFd without its line end; false at EOF or error before any line end, or once
/// ACancelFd polls readable (the request was closed: nobody waits for the answer any more).
bool ReadLine(int AFd, char* ABuffer, size_t ASize, int ACancelFd) {
    size_t Length = 0;
    for (;;) {
        pollfd Fds[2] = {{AFd, POLLIN, 0}, {ACancelFd, POLLIN, 0}};
        if (poll(Fds, ACancelFd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (ACancelFd >= 0 && (Fds[1].revents & POLLIN)) return false;
        char C;
        ssize_t Got = read(AFd, &C, 1);
        if (Got <= 0) return false;
        if (C == '\n' || C == '\r') break;
        if (Length + 1 < ASize) ABuffer[Length++] = C;
    }
    ABuffer[Length] = '\0';
    return true;
}

void WriteText(int AFd, const std::string& AText) {
    size_t Done = 0;
    while (Done < AText.size()) {
        ssize_t Put = write(AFd, AText.data() + Done, AText.size() - Done);
        if (Put <= 0) return;
        Done += static_cast<size_t>(Put);
    }
}

/// The default prompt: user name, then the password with echo off, on /dev/tty. Without a
/// controlling terminal there is nobody to ask.
bool TerminalPrompt(const TCredentialRequest& ARequest, void*, char* AUser, size_t AUserSize, char* APassword,
                    size_t APasswordSize) {
    int Tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (Tty < 0) return false;
    std::string Question = std::string(ARequest.Proxy ? "Proxy " : "") + "authentication for " + ARequest.Host;
    if (ARequest.Realm && *ARequest.Realm) Question += std::string(" (") + ARequest.Realm + ")";
    WriteText(Tty, Question + "\nUser name: ");
    bool Answered = ReadLine(Tty, AUser, AUserSize, ARequest.CancelFd);
    if (Answered) {
        WriteText(Tty, "Password: ");
        termios Saved{};
        bool Restore = tcgetattr(Tty, &Saved) == 0;
        if (Restore) {
            termios Quiet = Saved;
            Quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tcsetattr(Tty, TCSAFLUSH, &Quiet);
        }
        Answered = ReadLine(Tty, APassword, APasswordSize, ARequest.CancelFd);
        if (Restore) tcsetattr(Tty, TCSAFLUSH, &Saved);
        WriteText(Tty, "\n");
    }
    close(Tty);
    return Answered;
}

}  // namespace

}  // namespace transport::detail

namespace transport {

using namespace detail;

TCredentialPrompt SetCredentialPrompt(TCredentialPrompt APrompt, void* AData) {
    std::lock_guard Lock(PromptMutex);
    TCredentialPrompt Previous = InstalledPrompt;
    InstalledPrompt = APrompt;
    InstalledData = AData;
    return Previous;
}

DWORD InternetErrorDlg(HWND hWnd, HINTERNET hRequest, DWORD dwError, DWORD dwFlags, void** lppvData) {
    std::shared_ptr<TRequest> Request = FindAs<TRequest>(hRequest);
    // A request closed while its question waited to be shown is not asked about.
    if (!Request || Request->IsClosed()) return ERROR_INVALID_HANDLE;
    std::string Realm, Host;
    const DWORD Challenge = Request->ChallengeStatus(Realm, Host);
    // Only a standing challenge can be answered; with the filter flag anything else is no error.
    if (Challenge == 0) return (dwFlags & FLAGS_ERROR_UI_FILTER_FOR_ERRORS) ? ERROR_SUCCESS : ERROR_CANCELLED;
    if (dwFlags & FLAGS_ERROR_UI_FLAGS_NO_UI) return ERROR_CANCELLED;

    TCredentialPrompt Prompt;
    void* Data;
    {
        std::lock_guard Lock(PromptMutex);
        Prompt = InstalledPrompt ? InstalledPrompt : TerminalPrompt;
        Data = InstalledPrompt ? InstalledData : nullptr;
    }
    TCredentialRequest Question{Challenge == 407, Host.c_str(), Realm.c_str(), Request->PromptCancelFd()};
    char User[256] = {};
    char Password[256] = {};
    bool Answered = Prompt(Question, Data, User, sizeof User, Password, sizeof Password);
    User[sizeof User - 1] = Password[sizeof Password - 1] = '\0';
    if (Answered) Request->SetCredentials(Challenge == 407, User, Password);
    // The answer is not kept anywhere else.
    explicit_bzero(Password, sizeof Password);
    return Answered ? ERROR_INTERNET_FORCE_RETRY : ERROR_CANCELLED;
}

}  // namespace transport
