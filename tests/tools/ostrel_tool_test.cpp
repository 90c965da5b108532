// The ostrel tool as a user runs it: a child process against nginx, squid, the raw scripted
// server and cpp-httplib on loopback.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "../../tools/ostrel/options.h"
#include "peers/http_server.h"
#include "peers/nginx.h"
#include "peers/process.h"
#include "peers/raw_server.h"
#include "peers/squid.h"
#include "tool_runner.h"

namespace {

using peers::TRawStep;
using tooltest::RunTool;
using tooltest::TToolProcess;
using tooltest::TToolResult;

bool Contains(const std::string& AText, const std::string& APart) { return AText.find(APart) != std::string::npos; }

std::string Describe(const TToolResult& R) {
    return "status " + std::to_string(R.Status) + "\n--- stderr\n" + R.Err + "\n--- stdout (" +
           std::to_string(R.Out.size()) + " bytes)\n" + R.Out.substr(0, 400);
}

TEST(ToolExitStatus, FollowsTheResponseAndTheTransport) {
    PEERS_REQUIRE_NGINX();
    peers::TNginx& Nginx = peers::TNginx::Instance();
    const peers::TClosedPort Closed;   // held until the last case: no other test's server can take it
    struct TCase {
        const char* Name;
        std::vector<std::string> Args;
        int Status;
        const char* ErrPrefix;   // what the failure line starts with, or nullptr
    };
    const TCase Cases[] = {
        {"200", {Nginx.HttpUrl("/static/hello.txt")}, 0, nullptr},
        {"204", {Nginx.HttpUrl("/status/204")}, 0, nullptr},
        {"redirect followed", {"-L", Nginx.HttpUrl("/redirect/302")}, 0, nullptr},
        {"redirect not followed is the response", {Nginx.HttpUrl("/redirect/302")}, 0, nullptr},
        {"404 is printed", {Nginx.HttpUrl("/status/404")}, 0, nullptr},
        {"404 with -f", {"-f", Nginx.HttpUrl("/status/404")}, 22, "ostrel: (22) The requested URL returned error: 404\n"},
        {"500 with -f", {"-f", Nginx.HttpUrl("/status/500")}, 22, "ostrel: (22) "},
        {"401 without credentials", {Nginx.HttpUrl("/basic/hello.txt")}, 0, nullptr},
        {"401 without credentials, -f", {"-f", Nginx.HttpUrl("/basic/hello.txt")}, 22, "ostrel: (22) "},
        {"wrong credentials are the 401", {"-u", "alice:wrong", Nginx.HttpUrl("/basic/hello.txt")}, 0, nullptr},
        {"wrong credentials, -f", {"-f", "-u", "alice:wrong", Nginx.HttpUrl("/basic/hello.txt")}, 22, "ostrel: (22) "},
        {"refused", {Closed.Url()}, 7, "ostrel: (7) "},
        {"refused, -s", {"-s", Closed.Url()}, 7, nullptr},
        {"refused, -sS", {"-sS", Closed.Url()}, 7, "ostrel: (7) "},
        {"untrusted certificate", {Nginx.HttpsUrl(peers::TCertKind::SelfSigned, "/static/hello.txt")}, 60, "ostrel: (60) "},
        {"unknown option", {"--frobnicate", Nginx.HttpUrl("/")}, 2, "ostrel: option --frobnicate: is unknown\n"},
        {"unknown short option", {"-sQ", Nginx.HttpUrl("/")}, 2, "ostrel: option -Q: is unknown\n"},
        {"no URL", {"-v"}, 2, "ostrel: no URL specified\n"},
        {"bad method", {"-X", "TRACE", Nginx.HttpUrl("/")}, 2, "ostrel: option -X: Invalid method"},
        {"bad scheme", {"ftp://127.0.0.1/x"}, 1, "ostrel: (1) "},
        {"header with a line break", {"-H", "X-A: 1\r\nX-B: 2", Nginx.HttpUrl("/echo")}, 2, "ostrel: option -H"},
        {"header without a name", {"-H", ": 1", Nginx.HttpUrl("/echo")}, 2, "ostrel: option -H"},
        {"agent with a line break", {"-A", "a\nX-Evil: 1", Nginx.HttpUrl("/echo")}, 2, "ostrel: option -A"},
        {"referer with a line break", {"-e", "a\r\nX-Evil: 1", Nginx.HttpUrl("/echo")}, 2, "ostrel: option -e"},
        {"negative timeout", {"--connect-timeout", "-1", Nginx.HttpUrl("/")}, 2, "ostrel: option --connect-timeout"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        // The meter aside: it is drawn on stderr here, as stdout is a pipe.
        std::vector<std::string> Args = {"--no-progress-meter"};
        Args.insert(Args.end(), C.Args.begin(), C.Args.end());
        const TToolResult R = RunTool(Args);
        EXPECT_EQ(C.Status, R.Status) << Describe(R);
        if (C.ErrPrefix) {
            EXPECT_EQ(0u, R.Err.rfind(C.ErrPrefix, 0)) << Describe(R);
        } else {
            EXPECT_FALSE(Contains(R.Err, "ostrel:")) << Describe(R);
        }
        // A failure is one line without CR.
        if (C.Status != 0 && C.ErrPrefix) {
            EXPECT_EQ(1, std::count(R.Err.begin(), R.Err.end(), '\n')) << Describe(R);
            EXPECT_FALSE(Contains(R.Err, "\r")) << Describe(R);
        }
    }
}

TEST(ToolExitStatus, VersionAndHelpPrintAndSucceed) {
    // The version line names the library's version and the libcurl under it.
    const TToolResult Version = RunTool({"--version"});
    EXPECT_EQ(0, Version.Status) << Describe(Version);
    EXPECT_EQ(0u, Version.Out.rfind("ostrel " OSTREL_TOOL_VERSION " ", 0)) << Version.Out;
    EXPECT_TRUE(Contains(Version.Out, "libostrel/" OSTREL_TOOL_VERSION " libcurl/")) << Version.Out;
    EXPECT_EQ(Version.Out, RunTool({"-V"}).Out);
    const TToolResult Help = RunTool({"--help"});
    EXPECT_EQ(0, Help.Status) << Describe(Help);
    EXPECT_EQ(0u, Help.Out.rfind("Usage: ostrel [options...] <url>...\n", 0)) << Describe(Help);
    EXPECT_EQ(Help.Out, RunTool({"-h"}).Out);
    // Every option the man page lists is in the help, and the other way round.
    std::ifstream Page(OSTREL_SOURCE_DIR "/docs/ostrel.1.in");
    std::string Man((std::istreambuf_iterator<char>(Page)), std::istreambuf_iterator<char>());
    for (size_t P; (P = Man.find("\\-")) != std::string::npos;) Man.replace(P, 2, "-");
    ASSERT_FALSE(Man.empty());
    const std::regex ManOption(R"(\\fB--([a-z0-9-]+)\\fR)"), HelpOption(R"(--([a-z0-9-]+))");
    std::set<std::string> InMan, InHelp;
    for (auto It = std::sregex_iterator(Man.begin(), Man.end(), ManOption); It != std::sregex_iterator(); ++It)
        InMan.insert((*It)[1]);
    for (auto It = std::sregex_iterator(Help.Out.begin(), Help.Out.end(), HelpOption); It != std::sregex_iterator(); ++It)
        InHelp.insert((*It)[1]);
    InMan.erase("serve");   // "ostrel demo --serve"
    InHelp.erase("serve");
    EXPECT_EQ(InMan, InHelp);
}

TEST(ToolExitStatus, CertificateFailuresAre60AndInsecureChecksNothing) {
    PEERS_REQUIRE_NGINX();
    peers::TNginx& Nginx = peers::TNginx::Instance();
    // As curl, CURL_CA_BUNDLE goes before SSL_CERT_FILE: both name the test's authority.
    const std::string Ca = "SSL_CERT_FILE=" + peers::Certificates().CaFile;
    const std::string Bundle = "CURL_CA_BUNDLE=" + peers::Certificates().CaFile;
    for (peers::TCertKind Kind : {peers::TCertKind::WrongName, peers::TCertKind::Expired}) {
        SCOPED_TRACE(peers::CertKindName(Kind));
        const std::string Url = Nginx.HttpsUrl(Kind, "/static/hello.txt");
        EXPECT_EQ(60, RunTool({Url}, "", {Ca, Bundle}).Status);
        const TToolResult R = RunTool({"-sk", Url}, "", {Ca, Bundle});
        EXPECT_EQ(0, R.Status) << Describe(R);
        EXPECT_EQ(peers::NginxHelloBody, R.Out);
    }
    EXPECT_EQ(0, RunTool({Nginx.HttpsUrl(peers::TCertKind::Valid, "/static/hello.txt")}, "", {Ca, Bundle}).Status);
    EXPECT_EQ(0, RunTool({Nginx.HttpsUrl(peers::TCertKind::Valid, "/static/hello.txt")}, "", {Ca, "CURL_CA_BUNDLE="}).Status);
}

TEST(ToolVerbose, CurlsLinesForTheConnectionTheRequestAndTheResponse) {
    PEERS_REQUIRE_NGINX();
    peers::TNginx& Nginx = peers::TNginx::Instance();
    const std::string Port = std::to_string(Nginx.HttpPort());
    const TToolResult R = RunTool({"-v", "-L", Nginx.HttpUrl("/redirect/302")});
    ASSERT_EQ(0, R.Status) << Describe(R);
    EXPECT_EQ(peers::NginxHelloBody, R.Out);
    for (const std::string& Line : std::vector<std::string>{
             "*   Trying 127.0.0.1:" + Port + "...\n", "* Connected to 127.0.0.1 (127.0.0.1) port " + Port + " (#0)\n",
             "> GET /redirect/302 HTTP/1.1\n", "> Host: 127.0.0.1:" + Port + "\n", "> Accept: */*\n", "> \n",
             "< HTTP/1.1 302 Moved Temporarily\n",
             "* Issue another request to this URL: 'http://127.0.0.1:" + Port + "/static/hello.txt'\n",
             "> GET /static/hello.txt HTTP/1.1\n", "< HTTP/1.1 200 OK\n", "< Content-Length: 17\n"}) {
        EXPECT_TRUE(Contains(R.Err, Line)) << Line << Describe(R);
    }
}

TEST(ToolVerbose, SilentPrintsNothingButTheBody) {
    PEERS_REQUIRE_NGINX();
    const TToolResult R = RunTool({"-s", peers::TNginx::Instance().HttpUrl("/static/hello.txt")});
    EXPECT_EQ(0, R.Status);
    EXPECT_EQ("", R.Err);
    EXPECT_EQ(peers::NginxHelloBody, R.Out);
}

TEST(ToolVerbose, IncludeWritesTheHeadersBeforeTheBody) {
    PEERS_REQUIRE_NGINX();
    const TToolResult R = RunTool({"-i", peers::TNginx::Instance().HttpUrl("/static/hello.txt")});
    ASSERT_EQ(0, R.Status) << Describe(R);
    EXPECT_EQ(0u, R.Out.rfind("HTTP/1.1 200", 0)) << R.Out;
    const size_t End = R.Out.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, End) << R.Out;
    EXPECT_EQ(peers::NginxHelloBody, R.Out.substr(End + 4));
    EXPECT_TRUE(Contains(R.Out.substr(0, End), "Content-Length: 17")) << R.Out;
}

TEST(ToolCredentials, AnswersTheChallengeAndNeverShowsThePassword) {
    PEERS_REQUIRE_NGINX();
    peers::TNginx& Nginx = peers::TNginx::Instance();
    const std::string Url = Nginx.HttpUrl("/basic/hello.txt");
    const std::string Pair = std::string(peers::NginxBasicUser) + ":" + peers::NginxBasicPassword;
    const TToolResult R = RunTool({"-v", "-u", Pair, Url});
    ASSERT_EQ(0, R.Status) << Describe(R);
    EXPECT_EQ(peers::NginxHelloBody, R.Out);
    EXPECT_TRUE(Contains(R.Err, "> Authorization: Basic *****\n")) << Describe(R);
    EXPECT_FALSE(Contains(R.Err, peers::NginxBasicPassword)) << Describe(R);

    // A user name alone: the password is asked for (stdin here, as there is no terminal).
    const TToolResult Asked = RunTool({"-u", peers::NginxBasicUser, Url}, std::string(peers::NginxBasicPassword) + "\n");
    EXPECT_EQ(0, Asked.Status) << Describe(Asked);
    EXPECT_EQ(peers::NginxHelloBody, Asked.Out);

    // A password in the URL is masked in the -v lines.
    const std::string Embedded = "http://alice:wonder%20land@127.0.0.1:" + std::to_string(Nginx.HttpPort()) + "/basic/hello.txt";
    const TToolResult Masked = RunTool({"-v", Embedded});
    EXPECT_EQ(0, Masked.Status) << Describe(Masked);
    EXPECT_FALSE(Contains(Masked.Err, "wonder")) << Describe(Masked);
}

TEST(ToolProxy, GoesThroughSquidAndAnswersItsChallenge) {
    PEERS_REQUIRE_NGINX();
    PEERS_REQUIRE_SQUID();
    peers::TNginx& Nginx = peers::TNginx::Instance();
    peers::TSquid& Squid = peers::TSquid::Instance();
    const std::string Url = Nginx.HttpUrl("/static/hello.txt?via=open");
    const TToolResult Open = RunTool({"-x", Squid.OpenProxy(), Url});
    ASSERT_EQ(0, Open.Status) << Describe(Open);
    EXPECT_EQ(peers::NginxHelloBody, Open.Out);
    // squid logs the URL without its query.
    EXPECT_TRUE(Squid.WaitForAccessLog("TCP_MISS/200 ")) << Squid.AccessLog();
    EXPECT_TRUE(Squid.WaitForAccessLog("GET " + Nginx.HttpUrl("/static/hello.txt"))) << Squid.AccessLog();

    const std::string AuthUrl = Nginx.HttpUrl("/static/hello.txt?via=auth");
    // The 407 that remains is the response: 0, or 22 with -f.
    EXPECT_EQ(0, RunTool({"-x", Squid.AuthProxy(), AuthUrl}).Status);
    EXPECT_EQ(22, RunTool({"-f", "-x", Squid.AuthProxy(), AuthUrl}).Status);
    const TToolResult Auth = RunTool(
        {"-v", "-x", Squid.AuthProxy(), "-U", std::string(peers::SquidUser) + ":" + peers::SquidPassword, AuthUrl});
    ASSERT_EQ(0, Auth.Status) << Describe(Auth);
    EXPECT_EQ(peers::NginxHelloBody, Auth.Out);
    EXPECT_TRUE(Contains(Auth.Err, "> Proxy-Authorization: Basic *****\n")) << Describe(Auth);
    EXPECT_FALSE(Contains(Auth.Err, peers::SquidPassword)) << Describe(Auth);
}

TEST(ToolOutput, StreamsALargeBodyToAFileInConstantMemory) {
    PEERS_REQUIRE_NGINX();
    peers::TNginx& Nginx = peers::TNginx::Instance();
    constexpr uint64_t Small = 1 << 20, Large = uint64_t{192} << 20;
    const std::string SmallPath = Nginx.EnsureStaticFile(Small), LargePath = Nginx.EnsureStaticFile(Large);
    const std::string Dir = tooltest::FreshDir("output");
    // The sanitizer's quarantine of freed blocks would be counted as the tool's own memory.
    const std::vector<std::string> Env = {std::string("ASAN_OPTIONS=") + (std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") +
                                          ":quarantine_size_mb=1"};
    const TToolResult A = RunTool({"-s", "-o", Dir + "/small.bin", Nginx.HttpUrl(SmallPath)}, "", Env);
    const TToolResult B = RunTool({"-s", "-o", Dir + "/large.bin", Nginx.HttpUrl(LargePath)}, "", Env);
    ASSERT_EQ(0, A.Status) << Describe(A);
    ASSERT_EQ(0, B.Status) << Describe(B);
    EXPECT_EQ("", B.Out);
    // 191 MiB more body must not cost more than a few buffers more memory.
    EXPECT_LT(B.MaxRssKiB - A.MaxRssKiB, 32 * 1024) << A.MaxRssKiB << " KiB vs " << B.MaxRssKiB << " KiB";

    std::ifstream In(Dir + "/large.bin", std::ios::binary);
    uint64_t Offset = 0;
    std::string Block(1 << 20, '\0');
    for (int I = 0; I < 1000 && In.read(Block.data(), static_cast<std::streamsize>(Block.size())); ++I) {
        ASSERT_EQ(peers::PatternData(Offset, Block.size()), Block) << "at " << Offset;
        Offset += Block.size();
    }
    EXPECT_EQ(Large, Offset);
}

TEST(ToolOutput, RemoteNameTakesTheLastSegment) {
    PEERS_REQUIRE_NGINX();
    const std::string Dir = tooltest::FreshDir("remote");
    const TToolResult R = RunTool({"-O", peers::TNginx::Instance().HttpUrl("/static/hello.txt?x=1")}, "", {}, Dir);
    ASSERT_EQ(0, R.Status) << Describe(R);
    EXPECT_EQ(peers::NginxHelloBody, peers::detail::ReadFile(Dir + "/hello.txt"));

    struct TCase { const char* Url; const char* Name; };
    const TCase Cases[] = {
        {"http://h/a/b.txt", "b.txt"}, {"http://h/a/b.txt?q=1#f", "b.txt"}, {"http://h/", ""},
        {"http://h", ""}, {"http://h/a/..", ""}, {"http://h/%2E%2E", "%2E%2E"},
    };
    for (const TCase& C : Cases) EXPECT_EQ(C.Name, ostrel_tool::RemoteFileName(C.Url)) << C.Url;
}

TEST(ToolOutput, PostsTheBodyAndTheHeaders) {
    PEERS_REQUIRE_NGINX();
    peers::TNginx& Nginx = peers::TNginx::Instance();
    const std::string Dir = tooltest::FreshDir("post");
    peers::detail::WriteFile(Dir + "/body.bin", std::string("a\0b", 3));
    peers::THttpServer Server([](httplib::Server& S) {
        S.Post("/echo", [](const httplib::Request& Q, httplib::Response& R) {
            R.set_content(Q.get_header_value("Content-Type") + "|" + Q.get_header_value("X-Test") + "|" + Q.body,
                          "text/plain");
        });
    });
    const TToolResult D = RunTool({"-d", "k=v", "-H", "X-Test: 1", Server.Url("/echo")});
    EXPECT_EQ(0, D.Status) << Describe(D);
    EXPECT_EQ("application/x-www-form-urlencoded|1|k=v", D.Out);
    const TToolResult B = RunTool({"--data-binary", "@" + Dir + "/body.bin", "-H", "Content-Type: application/octet-stream",
                                   Server.Url("/echo")});
    EXPECT_EQ(0, B.Status) << Describe(B);
    EXPECT_EQ(std::string("application/octet-stream||a\0b", 29), B.Out);
    const TToolResult A = RunTool({"-H", "Accept: text/x-one", "-A", "agent 7", Nginx.HttpUrl("/echo")});
    EXPECT_TRUE(Contains(A.Out, "accept: text/x-one\n")) << A.Out;
    EXPECT_TRUE(Contains(A.Out, "user-agent: agent 7\n")) << A.Out;
}

TEST(ToolSettings, SavesTheSettingsAndRunsFromThem) {
    PEERS_REQUIRE_NGINX();
    peers::TNginx& Nginx = peers::TNginx::Instance();
    const std::string Dir = tooltest::FreshDir("settings");
    const std::string Form = Dir + "/request.txt";
    const TToolResult Saved = RunTool({"--save-settings", Form, "-A", "from a form", "-H", "X-Test: stored", "-u",
                                       "alice:never stored", "--connect-timeout", "2.5", "-d", "kept=body", Nginx.HttpUrl("/echo")});
    ASSERT_EQ(0, Saved.Status) << Describe(Saved);
    EXPECT_EQ("", Saved.Out);
    const std::string Text = peers::detail::ReadFile(Form);
    EXPECT_EQ(0u, Text.rfind("object Request: TOstrel", 0)) << Text;
    EXPECT_TRUE(Contains(Text, "UserAgent = 'from a form'")) << Text;
    EXPECT_TRUE(Contains(Text, "UserName = 'alice'")) << Text;
    EXPECT_TRUE(Contains(Text, "ConnectTimeout = 2500")) << Text;
    EXPECT_TRUE(Contains(Text, "kept=body")) << Text;
    // Neither the password nor anything made from it.
    EXPECT_FALSE(Contains(Text, "never stored")) << Text;
    EXPECT_FALSE(Contains(Text, "Authorization")) << Text;

    const TToolResult Run = RunTool({"--settings", Form});
    ASSERT_EQ(0, Run.Status) << Describe(Run);
    EXPECT_TRUE(Contains(Run.Out, "user-agent: from a form\n")) << Run.Out;
    EXPECT_TRUE(Contains(Run.Out, "x-test: stored\n")) << Run.Out;
    // The command line wins over the form.
    const TToolResult Over = RunTool({"--settings", Form, "-A", "from the line"});
    EXPECT_TRUE(Contains(Over.Out, "user-agent: from the line\n")) << Over.Out;

    // A form that ostrel-designer wrote: the component inside the designer's form.
    const std::string Designed = Dir + "/designed.txt";
    peers::detail::WriteFile(Designed, "object Form1: TComponent\n  object Get1: TOstrel\n    UserAgent = 'designed'\n    URL = '" +
                                           Nginx.HttpUrl("/echo") + "'\n    OnRequestComplete = Get1Done\n  end\nend\n");
    const TToolResult FromDesigner = RunTool({"--settings", Designed});
    EXPECT_EQ(0, FromDesigner.Status) << Describe(FromDesigner);
    EXPECT_TRUE(Contains(FromDesigner.Out, "user-agent: designed\n")) << FromDesigner.Out;

    peers::detail::WriteFile(Form, "object Request: TOstrel\n  Nonsense = 1\nend\n");
    const TToolResult Bad = RunTool({"--settings", Form});
    EXPECT_EQ(2, Bad.Status);
    EXPECT_EQ(1, std::count(Bad.Err.begin(), Bad.Err.end(), '\n')) << Bad.Err;
}

TEST(ToolInterrupt, CtrlCMidBodyStopsAndDiesBySigint) {
    peers::TRawServer Server({{TRawStep::Read(),
                               TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(5000, 'x')),
                               TRawStep::Sleep(30000)}});
    TToolProcess Tool({"-s", Server.Url("/slow")});
    ASSERT_TRUE(Tool.WaitForOut(1));
    Tool.Signal(SIGINT);
    const TToolResult R = Tool.Finish();
    EXPECT_EQ(SIGINT, R.Signal) << Describe(R);
    EXPECT_EQ(std::string(5000, 'x'), R.Out);
}

TEST(ToolInterrupt, CtrlCBeforeTheResponseDiesAtOnce) {
    peers::TRawServer Server({{TRawStep::Read(), TRawStep::Sleep(30000)}});
    TToolProcess Tool({"-s", Server.Url("/silent")});
    ASSERT_TRUE(Server.WaitForRequests(1, std::chrono::seconds(60)));
    Tool.Signal(SIGINT);
    const TToolResult R = Tool.Finish();
    EXPECT_EQ(SIGINT, R.Signal) << Describe(R);
}

TEST(ToolTimeouts, AStallPastMaxTimeEndsWith28) {
    const std::string Head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    struct TCase { const char* Name; peers::TRawScript Script; };
    const TCase Cases[] = {
        {"before the headers", {TRawStep::Read(), TRawStep::Sleep(30000)}},
        {"after the headers", {TRawStep::Read(), TRawStep::Send(Head), TRawStep::Sleep(30000)}},
        {"mid-body", {TRawStep::Read(), TRawStep::Send(Head + std::string(40, 'b')), TRawStep::Sleep(30000)}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        peers::TRawServer Server({C.Script});
        const TToolResult R = RunTool({"-sS", "-m", "0.3", Server.Url("/stall")});
        EXPECT_EQ(28, R.Status) << Describe(R);
        EXPECT_EQ(0u, R.Err.rfind("ostrel: (28) Operation timed out after ", 0)) << Describe(R);
    }
}

TEST(ToolTimeouts, AConnectThatIsNeverAcceptedEndsWith28) {
    // A listener whose queue is full: the kernel drops further SYNs, so a connect hangs.
    const int Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(Listener, 0);
    sockaddr_in Address {};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(Listener, reinterpret_cast<sockaddr*>(&Address), sizeof Address));
    ASSERT_EQ(0, listen(Listener, 0));
    socklen_t Length = sizeof Address;
    getsockname(Listener, reinterpret_cast<sockaddr*>(&Address), &Length);
    std::vector<int> Fillers;
    for (int I = 0; I < 8; ++I) {
        const int Filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(Filler, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
        Fillers.push_back(Filler);
    }
    const std::string Url = "http://127.0.0.1:" + std::to_string(ntohs(Address.sin_port)) + "/";
    const TToolResult R = RunTool({"-sS", "--connect-timeout", "0.3", Url});
    EXPECT_EQ(28, R.Status) << Describe(R);
    EXPECT_EQ(0u, R.Err.rfind("ostrel: (28) ", 0)) << Describe(R);
    EXPECT_TRUE(Contains(R.Err, " [12002]\n")) << Describe(R);
    for (const int Filler : Fillers) close(Filler);
    close(Listener);
}

}  // namespace

namespace {

TEST(ToolOutput, AClosedPipeIs23AndNoDeathBySigpipe) {
    PEERS_REQUIRE_NGINX();
    peers::TNginx& Nginx = peers::TNginx::Instance();
    const std::string Url = Nginx.HttpUrl(Nginx.EnsureStaticFile(uint64_t{64} << 20));
    // The reader goes away after ten bytes; ostrel's status is the first of the pipeline's.
    const TToolResult Piped = tooltest::RunProgram(
        "/bin/bash", {"-c", "\"$0\" -sS \"$1\" | head -c 10 >/dev/null; echo \"${PIPESTATUS[0]}\"", OSTREL_TOOL_PATH, Url});
    EXPECT_EQ("ostrel: (23) Failure writing output to destination\n23\n", Piped.Err + Piped.Out) << Describe(Piped);
}

}  // namespace
