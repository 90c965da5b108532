// The demo's server is cpp-httplib on 127.0.0.1 and a port the system picks; nothing leaves the
// machine. Each step prints the command line it stands for, then runs it through the same code
// as the command line itself.
#include "demo.h"

#include <cstdio>
#include <string>
#include <vector>

#include "client.h"
#include "options.h"
#include "progress.h"

#ifdef OSTREL_DEMO_SERVER
#include <httplib.h>

#include <signal.h>

#include <chrono>
#include <thread>
#endif

namespace ostrel_tool {

#ifndef OSTREL_DEMO_SERVER

int RunDemo() {
    std::fprintf(stderr, "ostrel: this build has no demo server (cpp-httplib was not found when it was built)\n");
    return ExitUsage;
}

int RunDemoServer() { return RunDemo(); }

#else

namespace {

constexpr const char* DemoUser = "demo";
constexpr const char* DemoPassword = "secret";
constexpr size_t BigBytes = size_t{64} << 20;

void Serve(httplib::Server& S) {
    S.Get("/hello", [](const httplib::Request&, httplib::Response& R) {
        R.set_content("Hello from the ostrel demo server\n", "text/plain");
    });
    S.Get("/moved", [](const httplib::Request&, httplib::Response& R) { R.set_redirect("/hello", 302); });
    S.Get("/private", [](const httplib::Request& Q, httplib::Response& R) {
        const std::string Expected = "Basic ZGVtbzpzZWNyZXQ=";   // base64 of demo:secret
        if (Q.get_header_value("Authorization") != Expected) {
            R.status = 401;
            R.set_header("WWW-Authenticate", "Basic realm=\"ostrel demo\"");
            R.set_content("who are you?\n", "text/plain");
            return;
        }
        R.set_content("Welcome, demo user\n", "text/plain");
    });
    S.Post("/echo", [](const httplib::Request& Q, httplib::Response& R) {
        R.set_content("you sent: " + Q.body + "\n", "text/plain");
    });
    S.Get("/big", [](const httplib::Request&, httplib::Response& R) {
        R.set_content_provider(BigBytes, "application/octet-stream",
                               [](size_t AOffset, size_t ALength, httplib::DataSink& ASink) {
                                   static const std::string Block(size_t{64} << 10, 'o');
                                   const size_t Count = ALength < Block.size() ? ALength : Block.size();
                                   (void)AOffset;
                                   return ASink.write(Block.data(), Count);
                               });
    });
}

struct TStep {
    const char* Title;
    std::vector<std::string> Args;
    int Expected;
    TRunHooks Hooks;
};

/// Starts the demo's server on a free loopback port and returns the port; 0 when it cannot listen.
int StartServer(httplib::Server& AServer, std::thread& AListener) {
    Serve(AServer);
    const int Port = AServer.bind_to_any_port("127.0.0.1");
    if (Port <= 0) {
        std::fprintf(stderr, "ostrel: the demo server cannot listen on 127.0.0.1\n");
        return 0;
    }
    AListener = std::thread([&AServer] { AServer.listen_after_bind(); });
    // stop() is only safe once the loop runs; it starts at once, the wait is only bounded.
    for (int I = 0; I < 500 && !AServer.is_running(); ++I) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Port;
}

}  // namespace

int RunDemoServer() {
    // SIGINT and SIGTERM are waited for, not handled: blocked before any thread starts.
    sigset_t Stop;
    sigemptyset(&Stop);
    sigaddset(&Stop, SIGINT);
    sigaddset(&Stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &Stop, nullptr);
    httplib::Server Server;
    std::thread Listener;
    const int Port = StartServer(Server, Listener);
    if (Port == 0) return ExitUnsupportedProtocol;
    std::printf("http://127.0.0.1:%d\n", Port);
    std::fflush(stdout);
    int Signal = 0;
    sigwait(&Stop, &Signal);
    Server.stop();
    Listener.join();
    return ExitOk;
}

int RunDemo() {
    httplib::Server Server;
    std::thread Listener;
    const int Port = StartServer(Server, Listener);
    if (Port == 0) return ExitUnsupportedProtocol;
    const std::string Base = "http://127.0.0.1:" + std::to_string(Port);

    TRunHooks StopHalfway;
    StopHalfway.StopAfterBytes = BigBytes / 2;
    StopHalfway.OnStopped = [](uint64_t ABytes) {
        std::fprintf(stderr, "* Stop called after %s\n", FormatBytes(static_cast<double>(ABytes)).c_str());
    };
    const std::vector<TStep> Steps = {
        {"A GET, with every event shown", {"-v", Base + "/hello"}, ExitOk, {}},
        {"A redirect, followed", {"-v", "-L", Base + "/moved"}, ExitOk, {}},
        {"A 401, answered with credentials from OnNeedAuth",
         {"-v", "-u", std::string(DemoUser) + ":" + DemoPassword, Base + "/private"}, ExitOk, {}},
        {"A POST, echoed back", {"-d", "name=ostrel&lang=c++", Base + "/echo"}, ExitOk, {}},
        {"A 64 MiB download, streamed to a file chunk by chunk", {"-s", "-o", "/dev/null", Base + "/big"}, ExitOk, {}},
        {"The same download, stopped halfway with Stop", {"-o", "/dev/null", Base + "/big"}, ExitOk, StopHalfway},
    };

    int Failures = 0;
    for (const TStep& Step : Steps) {
        std::string Line = "$ ostrel";
        for (const std::string& Arg : Step.Args)
            Line += Arg.find_first_of(" &;|<>()$`\\\"'*?") == std::string::npos ? " " + Arg : " '" + Arg + "'";
        std::printf("\n== %s\n%s\n", Step.Title, Line.c_str());
        std::fflush(stdout);
        const int Status = RunRequest(ParseOptions(Step.Args), Step.Hooks);
        std::fflush(stdout);
        std::printf("(exit status %d)\n", Status);
        if (Status != Step.Expected) ++Failures;
    }
    Server.stop();
    Listener.join();
    std::printf("\n%s\n", Failures == 0 ? "The demo ran every step as expected." : "Some demo steps failed.");
    return Failures == 0 ? ExitOk : ExitUnsupportedProtocol;
}

#endif

}  // namespace ostrel_tool
