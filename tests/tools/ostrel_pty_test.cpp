// ostrel on a pseudo-terminal, as a person runs it: Ctrl-C typed at the terminal (the line
// discipline sends SIGINT to the whole foreground group, the shell included), the password
// prompt, and the progress meter that must stay off the screen the body is drawn on.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "peers/nginx.h"
#include "peers/raw_server.h"
#include "tool_runner.h"

namespace {

using peers::TRawStep;

class TPty {
public:
    /// Runs bash -c AScript with $0 the ostrel binary and $1... AArgs, on a new terminal.
    TPty(const std::string& AScript, const std::vector<std::string>& AArgs) {
        std::vector<std::string> Argv = {"/bin/bash", "-c", AScript, OSTREL_TOOL_PATH};
        Argv.insert(Argv.end(), AArgs.begin(), AArgs.end());
        std::vector<char*> Ptrs;
        for (std::string& A : Argv) Ptrs.push_back(A.data());
        Ptrs.push_back(nullptr);
        winsize Size {};
        Size.ws_row = 24;
        Size.ws_col = 100;
        FPid = forkpty(&FMaster, nullptr, nullptr, &Size);
        if (FPid == 0) {
            for (const char* Name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
                unsetenv(Name);
            setenv("TERM", "dumb", 1);
            signal(SIGINT, SIG_DFL);
            execv(Ptrs[0], Ptrs.data());
            _exit(127);
        }
    }
    ~TPty() {
        if (FPid > 0 && !FReaped) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
        if (FMaster >= 0) close(FMaster);
    }
    /// Reads until the screen has shown AText; false when the bound passed or the terminal closed.
    bool WaitFor(const std::string& AText, std::chrono::milliseconds ABound = std::chrono::seconds(30)) {
        const auto Deadline = std::chrono::steady_clock::now() + ABound;
        while (FOut.find(AText) == std::string::npos) {
            if (!Pump(Deadline)) return false;
        }
        return true;
    }
    void Type(const std::string& AKeys) { (void)!write(FMaster, AKeys.data(), AKeys.size()); }
    /// Reads to the end; returns the wait status (a bash still running after ABound is killed).
    int Finish(std::chrono::milliseconds ABound = std::chrono::seconds(30)) {
        const auto Deadline = std::chrono::steady_clock::now() + ABound;
        while (Pump(Deadline)) {
        }
        int Status = 0;
        if (waitpid(FPid, &Status, WNOHANG) == 0) {
            kill(FPid, SIGKILL);
            waitpid(FPid, &Status, 0);
        }
        FReaped = true;
        return Status;
    }
    const std::string& Screen() const { return FOut; }

private:
    bool Pump(std::chrono::steady_clock::time_point ADeadline) {
        const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - std::chrono::steady_clock::now());
        if (Left.count() <= 0) return false;
        pollfd Fd = {FMaster, POLLIN, 0};
        if (poll(&Fd, 1, static_cast<int>(Left.count())) <= 0) return false;
        char Buffer[4096];
        const ssize_t Got = read(FMaster, Buffer, sizeof Buffer);
        if (Got <= 0) return false;   // EIO once every holder of the terminal has closed it
        FOut.append(Buffer, static_cast<size_t>(Got));
        return true;
    }
    pid_t FPid = -1;
    int FMaster = -1;
    bool FReaped = false;
    std::string FOut;
};

TEST(ToolTerminal, CtrlCMidBodyStopsTheShellToo) {
    // With -o and with the body on the terminal; the shell goes on only if ostrel did not die
    // of the signal, which is how a shell loop or "ostrel ...; ls" learns of Ctrl-C.
    for (const char* Output : {"-o/dev/null", "-o-"}) {
        SCOPED_TRACE(Output);
        peers::TRawServer Server({{TRawStep::Read(),
                                   TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(5000, 'x')),
                                   TRawStep::Mark(), TRawStep::Sleep(30000)}});
        TPty Pty("\"$0\" \"$1\" \"$2\"; echo after-the-tool", {Output, Server.Url("/slow")});
        ASSERT_TRUE(Server.WaitForMarks(1, std::chrono::seconds(30)));
        if (std::string(Output) == "-o-") {
            ASSERT_TRUE(Pty.WaitFor("xxxxx"));
        }
        Pty.Type("\x03");
        const int Status = Pty.Finish();
        EXPECT_TRUE(WIFSIGNALED(Status) && WTERMSIG(Status) == SIGINT) << Status << "\n" << Pty.Screen();
        EXPECT_EQ(std::string::npos, Pty.Screen().find("after-the-tool")) << Pty.Screen();
    }
}

TEST(ToolTerminal, CtrlCAtThePasswordPromptCancelsWithEchoRestored) {
    PEERS_REQUIRE_NGINX();
    // The shell traps INT to go on and show the terminal's mode after ostrel has died.
    TPty Pty("trap : INT; \"$0\" -u alice \"$1\"; echo \"status=$?\"; stty -a",
             {peers::TNginx::Instance().HttpUrl("/basic/hello.txt")});
    ASSERT_TRUE(Pty.WaitFor("Enter host password for user 'alice':")) << Pty.Screen();
    Pty.Type("half");
    Pty.Type("\x03");
    ASSERT_TRUE(Pty.WaitFor("status=130")) << Pty.Screen();
    Pty.Finish();
    const std::string After = Pty.Screen().substr(Pty.Screen().find("status=130"));
    EXPECT_NE(std::string::npos, After.find(" echo ")) << After;
    EXPECT_EQ(std::string::npos, After.find("-echo ")) << After;
    EXPECT_EQ(std::string::npos, Pty.Screen().find("half")) << Pty.Screen();   // typed without echo
}

TEST(ToolTerminal, ThePasswordIsReadWithoutEcho) {
    PEERS_REQUIRE_NGINX();
    TPty Pty("\"$0\" -s -u \"$1\" \"$2\"; echo \"status=$?\"",
             {peers::NginxBasicUser, peers::TNginx::Instance().HttpUrl("/basic/hello.txt")});
    ASSERT_TRUE(Pty.WaitFor("Enter host password for user")) << Pty.Screen();
    Pty.Type(std::string(peers::NginxBasicPassword) + "\r");
    ASSERT_TRUE(Pty.WaitFor("status=0")) << Pty.Screen();
    Pty.Finish();
    EXPECT_NE(std::string::npos, Pty.Screen().find("Hello from nginx")) << Pty.Screen();
    EXPECT_EQ(std::string::npos, Pty.Screen().find(peers::NginxBasicPassword)) << Pty.Screen();
}

TEST(ToolTerminal, TheMeterStaysOffTheScreenTheBodyIsOn) {
    PEERS_REQUIRE_NGINX();
    const std::string Url = peers::TNginx::Instance().HttpUrl("/static/hello.txt");
    const std::string Dir = tooltest::FreshDir("pty-meter");
    struct TCase {
        const char* Name;
        std::string Script;
        bool Meter;
    };
    const TCase Cases[] = {
        {"body on the terminal", "\"$0\" \"$1\"; echo done", false},
        {"body on the terminal, stderr to a file", "\"$0\" \"$1\" 2>" + Dir + "/err; cat " + Dir + "/err; echo done", false},
        {"body to a file", "\"$0\" -o " + Dir + "/body \"$1\"; echo done", true},
        {"body to a pipe", "\"$0\" \"$1\" | cat >/dev/null; echo done", true},
        {"body to a file, -s", "\"$0\" -s -o " + Dir + "/body \"$1\"; echo done", false},
        {"body to a file, -#", "\"$0\" -# -o " + Dir + "/body \"$1\"; echo done", true},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TPty Pty(C.Script, {Url});
        ASSERT_TRUE(Pty.WaitFor("done")) << Pty.Screen();
        Pty.Finish();
        const bool Drawn = Pty.Screen().find("% Total") != std::string::npos || Pty.Screen().find("100.0%") != std::string::npos;
        EXPECT_EQ(C.Meter, Drawn) << Pty.Screen();
    }
}

}  // namespace
