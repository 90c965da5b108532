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
        {"redirect followed", {Nginx.HttpUrl("/redirect/302")}, 0, nullptr},
        {"redirect not followed is 3xx", {"--no-redirect", Nginx.HttpUrl("/redirect/302")}, 0, nullptr},
        {"404", {Nginx.HttpUrl("/status/404")}, 22, nullptr},
        {"500", {Nginx.HttpUrl("/status/500")}, 22, nullptr},
        {"401 without credentials", {Nginx.HttpUrl("/basic/hello.txt")}, 22, nullptr},
        {"wrong credentials given up", {"-u", "alice:wrong", Nginx.HttpUrl("/basic/hello.txt")}, 1, "ostrel: 12017 "},
        {"refused", {Closed.Url()}, 1, "ostrel: 12029 "},
        {"untrusted certificate", {Nginx.HttpsUrl(peers::TCertKind::SelfSigned, "/static/hello.txt")}, 1, "ostrel: "},
        {"unknown option", {"--frobnicate", Nginx.HttpUrl("/")}, 2, "ostrel: unknown option"},
        {"no URL", {"-v"}, 2, "ostrel: no URL"},
        {"bad method", {"-X", "DELETE", Nginx.HttpUrl("/")}, 2, "ostrel: Invalid method"},
        {"bad scheme", {"ftp://127.0.0.1/x"}, 2, "ostrel: Invalid protocol"},
        {"header with a line break", {"-H", "X-A: 1\r\nX-B: 2", Nginx.HttpUrl("/echo")}, 2, "ostrel: -H"},
        {"header without a name", {"-H", ": 1", Nginx.HttpUrl("/echo")}, 2, "ostrel: -H"},
        {"agent with a line break", {"-A", "a\nX-Evil: 1", Nginx.HttpUrl("/echo")}, 2, "ostrel: -A"},
        {"negative timeout", {"--idle-timeout", "-1", Nginx.HttpUrl("/")}, 2, "ostrel: --idle-timeout"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        const TToolResult R = RunTool(C.Args);
        EXPECT_EQ(C.Status, R.Status) << Describe(R);
        if (C.ErrPrefix) {
            EXPECT_EQ(0u, R.Err.rfind(C.ErrPrefix, 0)) << Describe(R);
        }
        if (C.Status == 1) {   // a transport failure is one line, as the tool promises
            EXPECT_EQ(1, std::count(R.Err.begin(), R.Err.end(), '\n')) << Describe(R);
        }
        if (C.Status == 2) {
            EXPECT_TRUE(Contains(R.Err, "usage: ostrel")) << Describe(R);
        }
    }
}

TEST(ToolExitStatus, VersionAndHelpPrintAndSucceed) {
    const TToolResult Version = RunTool({"--version"});
    EXPECT_EQ(0, Version.Status) << Describe(Version);
    EXPECT_EQ("ostrel " OSTREL_TOOL_VERSION "\n", Version.Out);
    const TToolResult Help = RunTool({"--help"});
    EXPECT_EQ(0, Help.Status) << Describe(Help);
    EXPECT_TRUE(Contains(Help.Out, "ostrel --help | --version")) << Describe(Help);
}

TEST(ToolExitStatus, InsecureAcceptsTheWrongNameAndDate) {
    PEERS_REQUIRE_NGINX();
    peers::TNginx& Nginx = peers::TNginx::Instance();
    const std::string Ca = "SSL_CERT_FILE=" + peers::Certificates().CaFile;
    for (peers::TCertKind Kind : {peers::TCertKind::WrongName, peers::TCertKind::Expired}) {
        SCOPED_TRACE(peers::CertKindName(Kind));
        const std::string Url = Nginx.HttpsUrl(Kind, "/static/hello.txt");
        EXPECT_EQ(1, RunTool({Url}, "", {Ca}).Status);
        const TToolResult R = RunTool({"-k", Url}, "", {Ca});
        EXPECT_EQ(0, R.Status) << Describe(R);
        EXPECT_EQ(peers::NginxHelloBody, R.Out);
    }
    EXPECT_EQ(0, RunTool({Nginx.HttpsUrl(peers::TCertKind::Valid, "/static/hello.txt")}, "", {Ca}).Status);
}

TEST(ToolVerbose, EveryEventIsOneLineWithItsValue) {
    PEERS_REQUIRE_NGINX();
    peers::TNginx& Nginx = peers::TNginx::Instance();
    const TToolResult R = RunTool({"-v", Nginx.HttpUrl("/redirect/302")});
    ASSERT_EQ(0, R.Status) << Describe(R);
    EXPECT_EQ(peers::NginxHelloBody, R.Out);
    for (const std::string& Line : std::vector<std::string>{"* resolving 127.0.0.1\n", "* connected to 127.0.0.1\n",
                                   "* redirect to http://127.0.0.1:" + std::to_string(Nginx.HttpPort()) + "/static/hello.txt\n",
                                   "< 17 body bytes, 17 in all\n", "* request complete, status 200\n"}) {
        EXPECT_TRUE(Contains(R.Err, Line)) << Line << Describe(R);
    }
    // The counted lines carry the counters' values.
    EXPECT_TRUE(Contains(R.Err, " bytes sent\n") && Contains(R.Err, " bytes received\n")) << Describe(R);
    EXPECT_FALSE(Contains(R.Err, "> 0 bytes sent")) << Describe(R);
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
    EXPECT_TRUE(Contains(R.Err, "* 401, answering with credentials\n")) << Describe(R);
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
    EXPECT_EQ(22, RunTool({"-x", Squid.AuthProxy(), AuthUrl}).Status);
    const TToolResult Auth = RunTool(
        {"-v", "-x", Squid.AuthProxy(), "-U", std::string(peers::SquidUser) + ":" + peers::SquidPassword, AuthUrl});
    ASSERT_EQ(0, Auth.Status) << Describe(Auth);
    EXPECT_EQ(peers::NginxHelloBody, Auth.Out);
    EXPECT_TRUE(Contains(Auth.Err, "* 407, answering with proxy credentials\n")) << Describe(Auth);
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
    const TToolResult A = RunTool({"--accept", "text/x-one", "-A", "agent 7", Nginx.HttpUrl("/echo")});
    EXPECT_TRUE(Contains(A.Out, "accept: text/x-one\n")) << A.Out;
    EXPECT_TRUE(Contains(A.Out, "user-agent: agent 7\n")) << A.Out;
}

TEST(ToolForm, SavesTheSettingsAndRunsFromThem) {
    PEERS_REQUIRE_NGINX();
    peers::TNginx& Nginx = peers::TNginx::Instance();
    const std::string Form = tooltest::FreshDir("form") + "/request.txt";
    const TToolResult Saved = RunTool({"--save-form", Form, "-A", "from a form", "-H", "X-Test: stored", "-u",
                                       "alice:never stored", "--connect-timeout", "2.5", Nginx.HttpUrl("/echo")});
    ASSERT_EQ(0, Saved.Status) << Describe(Saved);
    EXPECT_EQ("", Saved.Out);
    const std::string Text = peers::detail::ReadFile(Form);
    EXPECT_EQ(0u, Text.rfind("object Request: TOstrel", 0)) << Text;
    EXPECT_TRUE(Contains(Text, "UserAgent = 'from a form'")) << Text;
    EXPECT_TRUE(Contains(Text, "ConnectTimeout = 2500")) << Text;
    EXPECT_FALSE(Contains(Text, "never stored")) << Text;

    const TToolResult Run = RunTool({"--form", Form});
    ASSERT_EQ(0, Run.Status) << Describe(Run);
    EXPECT_TRUE(Contains(Run.Out, "user-agent: from a form\n")) << Run.Out;
    EXPECT_TRUE(Contains(Run.Out, "x-test: stored\n")) << Run.Out;
    // The command line wins over the form.
    const TToolResult Over = RunTool({"--form", Form, "-A", "from the line"});
    EXPECT_TRUE(Contains(Over.Out, "user-agent: from the line\n")) << Over.Out;

    peers::detail::WriteFile(Form, "object Request: TOstrel\n  Nonsense = 1\nend\n");
    EXPECT_EQ(2, RunTool({"--form", Form}).Status);
}

TEST(ToolInterrupt, CtrlCMidBodyStopsAndExits130) {
    peers::TRawServer Server({{TRawStep::Read(),
                               TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(5000, 'x')),
                               TRawStep::Sleep(30000)}});
    TToolProcess Tool({"-s", Server.Url("/slow")});
    ASSERT_TRUE(Tool.WaitForOut(1));
    Tool.Signal(SIGINT);
    const TToolResult R = Tool.Finish();
    EXPECT_EQ(130, R.Status) << Describe(R);
    EXPECT_EQ(std::string(5000, 'x'), R.Out);
}

TEST(ToolInterrupt, CtrlCBeforeTheResponseExitsAtOnce) {
    peers::TRawServer Server({{TRawStep::Read(), TRawStep::Sleep(30000)}});
    TToolProcess Tool({"-s", Server.Url("/silent")});
    ASSERT_TRUE(Server.WaitForRequests(1, std::chrono::seconds(60)));
    Tool.Signal(SIGINT);
    const TToolResult R = Tool.Finish();
    EXPECT_EQ(130, R.Status) << Describe(R);
}

TEST(ToolTimeouts, AStallPastTheLimitEndsWith12002) {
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
        const TToolResult R = RunTool({"-s", "--idle-timeout", "0.3", Server.Url("/stall")});
        EXPECT_EQ(1, R.Status) << Describe(R);
        EXPECT_EQ(0u, R.Err.rfind("ostrel: 12002 ", 0)) << Describe(R);
    }
}

TEST(ToolTimeouts, AConnectThatIsNeverAcceptedEndsWith12002) {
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
    const TToolResult R = RunTool({"-s", "--connect-timeout", "0.3", "--idle-timeout", "0", Url});
    EXPECT_EQ(1, R.Status) << Describe(R);
    EXPECT_EQ(0u, R.Err.rfind("ostrel: 12002 ", 0)) << Describe(R);
    for (const int Filler : Fillers) close(Filler);
    close(Listener);
}

}  // namespace
