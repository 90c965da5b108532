// The demo's server is cpp-httplib on 127.0.0.1 and a port the system picks; nothing leaves the
// machine. Each step prints the lines of C++ that make its request with the component and the
// command line it stands for, then runs it through the same code as the command line itself,
// which shows the events it saw.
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
#include <sys/socket.h>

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
constexpr size_t ServerThreads = 128;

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
    std::vector<std::string> Code;   // what the step does, as a program does it with the component
    std::vector<std::string> Args;
    int Expected;
    TRunHooks Hooks;
};

/// Starts the demo's server on a free loopback port and returns the port; 0 when it cannot listen.
int StartServer(httplib::Server& AServer, std::thread& AListener) {
    // Each connection holds a pool thread for as long as it is kept alive (5 s idle), and libcurl
    // keeps every connection alive: with the default pool (one thread per CPU) the fiftieth of fifty
    // clients at once waits for three rounds of idle connections to time out. A thread for every
    // connection a demo or an example opens at once lets none wait.
    AServer.new_task_queue = [] { return new httplib::ThreadPool(ServerThreads); };
    Serve(AServer);
    socket_t Listening = -1;
    AServer.set_socket_options([&Listening](socket_t ASocket) {
        httplib::default_socket_options(ASocket);
        Listening = ASocket;
    });
    const int Port = AServer.bind_to_any_port("127.0.0.1");
    AServer.set_socket_options(httplib::default_socket_options);
    if (Port <= 0) {
        std::fprintf(stderr, "ostrel: the demo server cannot listen on 127.0.0.1\n");
        return 0;
    }
    // httplib listens with a queue of 5: of fifty clients connecting at once the kernel drops the
    // rest, and each of those connects again a second or more later. Listening again widens it.
    ::listen(Listening, static_cast<int>(ServerThreads));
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
        {"A GET, with every event shown",
         {"TOstrel Http(nullptr);",
          "Http.SetURL(\"" + Base + "/hello\");",
          "Http.SetOnRequestComplete([&](vcl::TObject*) {",
          "    std::printf(\"%u %s\", Http.StatusCode(), Http.Text().c_str());",
          "    vcl::Application->Terminate();",
          "});",
          "Http.Start();",
          "vcl::Application->Run();   // every event runs from here, on the main thread"},
         {"-v", Base + "/hello"}, ExitOk, {}},
        {"A redirect, followed",
         {"Http.SetURL(\"" + Base + "/moved\");   // followed unless InternetFlags has ifNoAutoRedirect",
          "Http.SetOnRedirect([&](vcl::TObject*) { std::puts(Http.RedirectURL().c_str()); });"},
         {"-v", "-L", Base + "/moved"}, ExitOk, {}},
        {"A 401, answered with credentials from OnNeedAuth",
         {"Http.SetOnNeedAuth([&](vcl::TObject*) {   // the request is sent again with them",
          std::string("    Http.SetUserName(\"") + DemoUser + "\");",
          std::string("    Http.SetPassword(\"") + DemoPassword + "\");",
          "});",
          "// OnRequestComplete fires for the challenge with LastError 997, then at the real end"},
         {"-v", "-u", std::string(DemoUser) + ":" + DemoPassword, Base + "/private"}, ExitOk, {}},
        {"A POST, echoed back",
         {"Http.SetMethod(\"POST\");",
          "Http.RequestHeaders()->Add(\"Content-Type: application/x-www-form-urlencoded\");",
          "Http.SetText(\"name=ostrel&lang=c++\");   // the body, into RequestStream"},
         {"-v", "-d", "name=ostrel&lang=c++", Base + "/echo"}, ExitOk, {}},
        {"A 64 MiB download, streamed to a file chunk by chunk",
         {"Http.SetOnDataAvailable([&](vcl::TObject*) {   // after each chunk of up to 16 KiB",
          "    vcl::TMemoryStream* Chunk = Http.ResponseStream();",
          "    std::fwrite(Chunk->Memory(), 1, Chunk->Size(), File);",
          "    Chunk->Clear();   // memory stays at one chunk, whatever the size",
          "});"},
         {"-o", "/dev/null", Base + "/big"}, ExitOk, {}},
        {"The same download, stopped halfway with Stop",
         {"// in OnDataAvailable; the run ends and OnRequestComplete follows",
          "if (Http.TotalRead() >= 32 << 20) Http.Stop();"},
         {"-o", "/dev/null", Base + "/big"}, ExitOk, StopHalfway},
    };

    int Failures = 0;
    for (const TStep& Step : Steps) {
        std::string Line = "$ ostrel";
        for (const std::string& Arg : Step.Args)
            Line += Arg.find_first_of(" &;|<>()$`\\\"'*?") == std::string::npos ? " " + Arg : " '" + Arg + "'";
        std::printf("\n== %s\n", Step.Title);
        for (const std::string& Code : Step.Code) std::printf("    %s\n", Code.c_str());
        std::printf("%s\n", Line.c_str());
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
