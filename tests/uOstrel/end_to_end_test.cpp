// TOstrel end to end against real servers on loopback: nginx (with the run's certificates),
// squid, cpp-httplib and the scripted raw server.
#include <gtest/gtest.h>

#include <ostrel/transport/wininet.h>

#include <atomic>
#include <string>
#include <vector>

#include "peers/apache.h"
#include "peers/certs.h"
#include "peers/http_server.h"
#include "peers/nginx.h"
#include "peers/raw_server.h"
#include "peers/squid.h"
#include "test_access.h"

using namespace uOstrel;
using ostrel_test::Drain;
using ostrel_test::PumpUntil;

namespace {

// Runs one request to its end (OnRequestComplete after the body, or an error that ends it), with
// every event counted.
class TRun {
public:
    explicit TRun(TOstrel& AHttp) : FHttp(AHttp) {
        AHttp.SetOnRequestComplete([this](vcl::TObject* S) {
            auto* H = static_cast<TOstrel*>(S);
            ++Completes;
            CompleteErrors.push_back(H->LastError());
            CompleteCodes.push_back(H->StatusCode());
            if (H->LastError() != transport::ERROR_IO_PENDING) Ended = true;
        });
        AHttp.SetOnError([this](vcl::TObject* S) {
            ++Errors;
            ErrorCodes.push_back(static_cast<TOstrel*>(S)->LastError());
            if (static_cast<TOstrel*>(S)->LastError() == transport::ERROR_INTERNET_OPERATION_CANCELLED) Ended = true;
        });
        AHttp.SetOnRedirect([this](vcl::TObject* S) { Redirects.push_back(static_cast<TOstrel*>(S)->RedirectURL()); });
    }
    /// Starts and handles messages until the request has ended (bounded).
    bool StartAndWait() {
        if (!FHttp.Start()) return false;
        return Wait();
    }
    bool Wait() {
        const bool Done = PumpUntil([this] { return Ended || (Errors > 0 && Completes == 0 && !RunActive()); },
                                    std::chrono::seconds(30));
        PumpUntil([this] { return !RunActive(); }, std::chrono::seconds(10));
        return Done;
    }
    bool RunActive() { return TOstrelTestAccess::RunActive(FHttp); }

    int Completes = 0;
    int Errors = 0;
    bool Ended = false;
    std::vector<uint32_t> CompleteErrors, CompleteCodes, ErrorCodes;
    std::vector<std::string> Redirects;

private:
    TOstrel& FHttp;
};

class EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peers::TrustTestCa(); }
    void TearDown() override { Drain(); }
};

std::string EchoValue(const std::string& AEcho, const std::string& AName) {
    const std::string Key = AName + ": ";
    const size_t At = AEcho.find(Key);
    if (At == std::string::npos) return "(missing)";
    const size_t End = AEcho.find('\n', At);
    return AEcho.substr(At + Key.size(), End - At - Key.size());
}

TEST_F(EndToEnd, MethodsSendTheirHeadersAndBody) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    for (const char* Verb : {"GET", "POST", "PUT"}) {
        SCOPED_TRACE(Verb);
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetURL(Nginx.HttpUrl("/echo?x=1"));
        Http.SetMethod(Verb);
        Http.RequestHeaders()->Add("X-Test: hello there");
        Http.AcceptTypes()->Add("text/plain");
        Http.AcceptTypes()->Add("application/json");
        if (std::string(Verb) != "GET") Http.SetText("the body");
        ASSERT_TRUE(Run.StartAndWait());
        EXPECT_EQ(200u, Http.StatusCode());
        EXPECT_TRUE(Http.Success());
        const std::string Echo = Http.Text();
        EXPECT_EQ(Verb, EchoValue(Echo, "method"));
        EXPECT_EQ("/echo?x=1", EchoValue(Echo, "uri")) << "the query reaches the server";
        EXPECT_EQ("hello there", EchoValue(Echo, "x-test"));
        EXPECT_EQ("Vaskerin WinInet Component", EchoValue(Echo, "user-agent"));
        EXPECT_NE(std::string::npos, EchoValue(Echo, "accept").find("text/plain"));
        EXPECT_NE(std::string::npos, EchoValue(Echo, "accept").find("application/json"));
        if (std::string(Verb) != "GET") {
            EXPECT_EQ("8", EchoValue(Echo, "content-length"));
        }
        EXPECT_EQ(1, Run.Completes);
        EXPECT_EQ(0, Run.Errors);
        ASSERT_GE(Http.ResponseHeaders()->Count(), 2);
        EXPECT_EQ(0u, Http.ResponseHeaders()->Strings(0).rfind("HTTP/1.1 200", 0));
    }
}

TEST_F(EndToEnd, ProgressEventsArriveOnTheMainThreadInOrder) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    TOstrel Http(nullptr);
    TRun Run(Http);
    std::vector<std::string> Order;
    const auto Main = std::this_thread::get_id();
    bool OffMain = false;
    auto Mark = [&](const char* AName) {
        return vcl::TNotifyEvent([&, AName](vcl::TObject*) {
            Order.push_back(AName);
            OffMain = OffMain || std::this_thread::get_id() != Main;
        });
    };
    Http.SetOnConnectingToServer(Mark("connecting"));
    Http.SetOnConnectedToServer(Mark("connected"));
    Http.SetOnSendingRequest(Mark("sending"));
    Http.SetOnRequestSent(Mark("sent"));
    Http.SetOnReceivingResponse(Mark("receiving"));
    Http.SetURL(Nginx.HttpUrl("/static/hello.txt"));
    ASSERT_TRUE(Run.StartAndWait());
    EXPECT_EQ(peers::NginxHelloBody, Http.Text());
    EXPECT_FALSE(OffMain);
    ASSERT_GE(Order.size(), 5u);
    EXPECT_EQ((std::vector<std::string>{"connecting", "connected", "sending", "sent", "receiving"}),
              std::vector<std::string>(Order.begin(), Order.begin() + 5));
    EXPECT_EQ("127.0.0.1", Http.ServerAddress());
    EXPECT_GT(Http.BytesSent(), 0u);
    EXPECT_GT(Http.TotalReceived(), 0u);
}

TEST_F(EndToEnd, StatusPagesAreReadLikeAnyOther) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    for (uint32_t Code : {404u, 500u}) {
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetURL(Nginx.HttpUrl("/status/" + std::to_string(Code)));
        ASSERT_TRUE(Run.StartAndWait());
        EXPECT_EQ(Code, Http.StatusCode());
        EXPECT_FALSE(Http.Success());
        EXPECT_EQ("status " + std::to_string(Code) + "\n", Http.Text());
        EXPECT_EQ(0, Run.Errors);
    }
}

TEST_F(EndToEnd, ALargeBodyArrivesIn16KiBChunks) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    const uint64_t Size = 5 * 1024 * 1024 + 123;
    TOstrel Http(nullptr);
    TRun Run(Http);
    Http.SetURL(Nginx.HttpUrl(Nginx.EnsureStaticFile(Size)));
    int64_t Expected = 0;
    int BadChunks = 0, Chunks = 0;
    Http.SetOnDataAvailable([&](vcl::TObject* S) {
        auto* H = static_cast<TOstrel*>(S);
        ++Chunks;
        if (H->ChunkPosition() != Expected || H->ChunkSize() == 0 || H->ChunkSize() > 16384) ++BadChunks;
        Expected += H->ChunkSize();
        if (H->TotalRead() != static_cast<uint64_t>(Expected)) ++BadChunks;
    });
    ASSERT_TRUE(Run.StartAndWait());
    EXPECT_EQ(0, BadChunks);
    EXPECT_GE(Chunks, static_cast<int>(Size / 16384));
    ASSERT_EQ(static_cast<int64_t>(Size), Http.ResponseStream()->Size());
    EXPECT_EQ(Size, Http.TotalRead());
    EXPECT_EQ(peers::PatternData(0, Size),
              std::string(static_cast<const char*>(Http.ResponseStream()->Memory()), Size));
}

TEST_F(EndToEnd, RedirectsAreFollowedOrReturned) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    {
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetURL(Nginx.HttpUrl("/redirect/302"));
        ASSERT_TRUE(Run.StartAndWait());
        EXPECT_EQ(200u, Http.StatusCode());
        EXPECT_EQ(peers::NginxHelloBody, Http.Text());
        EXPECT_EQ(std::vector<std::string>{Nginx.HttpUrl("/static/hello.txt")}, Run.Redirects);
    }
    {
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetURL(Nginx.HttpUrl("/redirect/302"));
        TInternetFlags Flags = Http.InternetFlags();
        Http.SetInternetFlags(Flags.Include(ifNoAutoRedirect));
        ASSERT_TRUE(Run.StartAndWait());
        EXPECT_EQ(302u, Http.StatusCode());
        EXPECT_TRUE(Run.Redirects.empty());
    }
}

TEST_F(EndToEnd, CertificatesAreCheckedUnlessTheOptionsRelaxThem) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    using peers::TCertKind;
    struct TCase { const char* Name; TCertKind Kind; TInternetFlags Extra; uint32_t Error; };
    const TCase Cases[] = {
        {"valid", TCertKind::Valid, {}, 0},
        {"expired", TCertKind::Expired, {}, 12037},
        {"expired, date ignored", TCertKind::Expired, {ifIgnoreCertDateInvalid}, 0},
        {"wrong name", TCertKind::WrongName, {}, 12038},
        {"wrong name, name ignored", TCertKind::WrongName, {ifIgnoreCertCnInvalid}, 0},
        {"wrong name, date ignored", TCertKind::WrongName, {ifIgnoreCertDateInvalid}, 12038},
        {"unknown CA", TCertKind::SelfSigned, {}, 12045},
        {"unknown CA, both ignored", TCertKind::SelfSigned, {ifIgnoreCertCnInvalid, ifIgnoreCertDateInvalid}, 12045},
        {"expired again, strict", TCertKind::Expired, {}, 12037},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetRaiseExceptions(false);
        Http.SetURL(Nginx.HttpsUrl(C.Kind, "/static/hello.txt"));
        TInternetFlags Flags = Http.InternetFlags();
        for (unsigned I = 0; I < 17; ++I)
            if (C.Extra.Contains(static_cast<TInternetFlag>(I))) Flags.Include(static_cast<TInternetFlag>(I));
        Http.SetInternetFlags(Flags);
        ASSERT_TRUE(Http.Start());
        EXPECT_TRUE(Run.Wait());
        if (C.Error == 0) {
            EXPECT_EQ(1, Run.Completes);
            EXPECT_EQ(peers::NginxHelloBody, Http.Text());
            EXPECT_EQ(0, Run.Errors);
        } else {
            EXPECT_EQ(std::vector<uint32_t>{C.Error}, Run.ErrorCodes);
            EXPECT_EQ(C.Error, Http.LastError());
            EXPECT_EQ(0, Run.Completes) << "a failed send ends without OnRequestComplete";
        }
    }
}

TEST_F(EndToEnd, ServerAuthenticationThroughOnNeedAuth) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    TOstrel Http(nullptr);
    TRun Run(Http);
    Http.SetDefaultUi(false);
    Http.SetURL(Nginx.HttpUrl("/basic/hello.txt"));
    Http.SetUserName("not applied: no connection is open yet");
    int Challenges = 0;
    Http.SetOnNeedAuth([&](vcl::TObject* S) {
        ++Challenges;
        static_cast<TOstrel*>(S)->SetUserName(peers::NginxBasicUser);
        static_cast<TOstrel*>(S)->SetPassword(peers::NginxBasicPassword);
    });
    ASSERT_TRUE(Run.StartAndWait());
    EXPECT_EQ(1, Challenges);
    EXPECT_EQ(200u, Http.StatusCode());
    EXPECT_EQ(peers::NginxHelloBody, Http.Text());
    EXPECT_EQ((std::vector<uint32_t>{997, 0}), Run.CompleteErrors) << "one run per send";
}

TEST_F(EndToEnd, AuthRetriesBoundsTheResends) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    TOstrel Http(nullptr);
    TRun Run(Http);
    Http.SetDefaultUi(false);
    Http.SetURL(Nginx.HttpUrl("/basic/hello.txt"));
    int Challenges = 0;
    Http.SetOnNeedAuth([&](vcl::TObject* S) {
        ++Challenges;
        static_cast<TOstrel*>(S)->SetUserName("alice");
        static_cast<TOstrel*>(S)->SetPassword("wrong");
    });
    ASSERT_TRUE(Run.StartAndWait());
    EXPECT_EQ(4, Challenges);
    EXPECT_EQ(3, Run.Completes);
    EXPECT_EQ((std::vector<uint32_t>{401, 401, 401}), Run.CompleteCodes);
    EXPECT_EQ(std::vector<uint32_t>{12017}, Run.ErrorCodes);
    EXPECT_EQ(12017u, Http.LastError());
}

// The give-up cycle as the server counts it: the challenge, then one request for each resend,
// each carrying the answer, on the one connection, for Basic as for Digest.
TEST_F(EndToEnd, TheGiveUpCycleCostsOneRequestPerResend) {
    PEERS_REQUIRE_APACHE();
    auto& Apache = peers::TApache::Instance();
    for (const char* Path : {"/basic/hello.txt", "/digest/hello.txt"}) {
        SCOPED_TRACE(Path);
        const size_t From = Apache.Hits().size();
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetDefaultUi(false);
        Http.SetURL(Apache.HttpUrl(Path));
        int Challenges = 0;
        Http.SetOnNeedAuth([&](vcl::TObject* S) {
            ++Challenges;
            static_cast<TOstrel*>(S)->SetUserName(peers::ApacheUser);
            static_cast<TOstrel*>(S)->SetPassword("wrong");
        });
        ASSERT_TRUE(Run.StartAndWait());
        EXPECT_EQ(Http.AuthRetries() + 1, Challenges);
        const std::vector<peers::TApacheHit> Hits = Apache.HitsAfter(From, static_cast<size_t>(Challenges));
        ASSERT_EQ(static_cast<size_t>(Challenges), Hits.size());
        for (size_t I = 0; I < Hits.size(); ++I) {
            EXPECT_EQ(401, Hits[I].Status);
            EXPECT_EQ(I > 0, Hits[I].Authorized) << "request " << I;
            EXPECT_EQ(Hits[0].ClientPort, Hits[I].ClientPort) << "request " << I;
        }
    }
}

// Every resend's connection closes at the end of its challenge, while the component resends: its
// closing is told as the pair, every time.
TEST_F(EndToEnd, AClosingConnectionIsAlwaysAPairAcrossResends) {
    const std::string Challenge =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nConnection: close\r\n"
        "Content-Length: 6\r\n\r\ndenied";
    peers::TRawServer Server({{peers::TRawStep::Read(), peers::TRawStep::Send(Challenge), peers::TRawStep::Close()}});
    TOstrel Http(nullptr);
    TRun Run(Http);
    Http.SetDefaultUi(false);
    Http.SetURL(Server.Url("/closing"));
    Http.SetAuthRetries(60);
    int Closing = 0, Closed = 0;
    Http.SetOnClosingConnection([&](vcl::TObject*) { ++Closing; });
    Http.SetOnConnectionClosed([&](vcl::TObject*) { ++Closed; });
    Http.SetOnNeedAuth([&](vcl::TObject* S) {
        static_cast<TOstrel*>(S)->SetUserName("alice");
        static_cast<TOstrel*>(S)->SetPassword("wrong");
    });
    ASSERT_TRUE(Run.StartAndWait());
    EXPECT_GE(Closing, 60);
    EXPECT_EQ(Closing, Closed);
}

struct TScriptedPrompt {
    bool Answer = false;
    int Asked = 0;
    static bool Prompt(const transport::TCredentialRequest& R, void* AData, char* User, size_t UserSize, char* Pass,
                       size_t PassSize) {
        auto* Self = static_cast<TScriptedPrompt*>(AData);
        ++Self->Asked;
        if (!Self->Answer) return false;
        std::snprintf(User, UserSize, "%s", R.Proxy ? peers::SquidUser : peers::NginxBasicUser);
        std::snprintf(Pass, PassSize, "%s", R.Proxy ? peers::SquidPassword : peers::NginxBasicPassword);
        return true;
    }
};

TEST_F(EndToEnd, TheDefaultPromptAnswersOrCancels) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    for (bool Answer : {false, true}) {
        SCOPED_TRACE(Answer ? "answered" : "cancelled");
        TScriptedPrompt Prompt{Answer};
        transport::SetCredentialPrompt(&TScriptedPrompt::Prompt, &Prompt);
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetURL(Nginx.HttpUrl("/basic/hello.txt"));
        ASSERT_TRUE(Run.StartAndWait());
        EXPECT_EQ(1, Prompt.Asked);
        if (Answer) {
            EXPECT_EQ(200u, Http.StatusCode());
            EXPECT_EQ(peers::NginxHelloBody, Http.Text());
        } else {
            EXPECT_EQ(12017u, Http.LastError());
            EXPECT_EQ(0, Run.Completes);
        }
        transport::SetCredentialPrompt(nullptr, nullptr);
    }
}

// What a program writes in the URL is what the server receives: reserved escapes stay escaped,
// a lower-case method goes out in upper case, and a port that is not the scheme's default stays.
TEST_F(EndToEnd, TheRequestLineIsTheOneTheUrlDescribes) {
    peers::TRawServer Server({{peers::TRawStep::Read(), peers::TRawStep::Send(peers::HttpResponse(200, "ok")),
                               peers::TRawStep::Close()}});
    struct TCase { const char* Name; const char* Method; std::string Url; const char* Line; };
    const TCase Cases[] = {
        {"reserved escapes", "get", Server.Url("/a%3Fb/c?x=a%26y%3D1&t=%23z&p=1%2B1"),
         "GET /a%3Fb/c?x=a%26y%3D1&t=%23z&p=1%2B1 HTTP/1.1"},
        {"decoded escapes go out escaped again", "post", Server.Url("/caf%C3%A9/a%20b?q=%7B%7D"),
         "POST /caf%C3%A9/a%20b?q=%7B%7D HTTP/1.1"},
        {"fragment is never sent", "put", Server.Url("/p?q=1#frag"), "PUT /p?q=1 HTTP/1.1"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetURL(C.Url);
        Http.SetMethod(C.Method);
        EXPECT_EQ(C.Method, Http.Method());
        const size_t Before = Server.Requests().size();
        ASSERT_TRUE(Run.StartAndWait());
        ASSERT_TRUE(Server.WaitForRequests(Before + 1));
        const std::string Head = Server.Requests().back().Head;
        EXPECT_EQ(C.Line, Head.substr(0, Head.find("\r\n")));
        if (std::string(C.Method) != "get") {
            EXPECT_NE(std::string::npos, Head.find("Content-Length: 0\r\n")) << Head;
        }
    }
}

TEST_F(EndToEnd, ABodyWhoseEndArrivesLateEndsItsRun) {
    // The last chunk comes after a pause, so the read that finds the end is still pending when it
    // is made and completes later: the run ends all the same, once, with LastError 0.
    peers::TRawServer Server({{peers::TRawStep::Read(),
                               peers::TRawStep::Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n"),
                               peers::TRawStep::Sleep(300), peers::TRawStep::Send("0\r\n\r\n")}});
    TOstrel Http(nullptr);
    TRun Run(Http);
    Http.SetURL(Server.Url("/late-end"));
    ASSERT_TRUE(Run.StartAndWait());
    EXPECT_EQ(1, Run.Completes);
    EXPECT_EQ(std::vector<uint32_t>{0}, Run.CompleteErrors);
    EXPECT_EQ(0, Run.Errors);
    EXPECT_EQ(200u, Http.StatusCode());
    EXPECT_EQ("first", Http.Text());
}

TEST_F(EndToEnd, AProxyChallengeIsAnsweredThroughOnNeedProxyAuth) {
    PEERS_REQUIRE_NGINX();
    PEERS_REQUIRE_SQUID();
    auto& Nginx = peers::TNginx::Instance();
    auto& Squid = peers::TSquid::Instance();
    TOstrel Http(nullptr);
    TRun Run(Http);
    Http.SetDefaultUi(false);
    Http.SetProxy(Squid.AuthProxy());
    Http.SetURL(Nginx.HttpUrl("/static/hello.txt"));
    int Challenges = 0;
    Http.SetOnNeedProxyAuth([&](vcl::TObject* S) {
        ++Challenges;
        static_cast<TOstrel*>(S)->SetProxyUserName(peers::SquidUser);
        static_cast<TOstrel*>(S)->SetProxyPassword(peers::SquidPassword);
    });
    ASSERT_TRUE(Run.StartAndWait());
    EXPECT_EQ(1, Challenges);
    EXPECT_EQ(200u, Http.StatusCode());
    EXPECT_EQ(peers::NginxHelloBody, Http.Text());
    EXPECT_TRUE(Squid.WaitForAccessLog("/static/hello.txt"));
}

TEST_F(EndToEnd, StopWhileWaitingForData) {
    peers::TRawServer Server({{peers::TRawStep::Read(),
                               peers::TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst"),
                               peers::TRawStep::WaitClosed(20000)}});
    TOstrel Http(nullptr);
    TRun Run(Http);
    Http.SetURL("http://127.0.0.1:" + std::to_string(Server.Port()) + "/stall");
    bool Stopped = false;
    Http.SetOnDataAvailable([&](vcl::TObject* S) {
        if (!Stopped) {
            Stopped = true;
            static_cast<TOstrel*>(S)->Stop();
        }
    });
    ASSERT_TRUE(Run.StartAndWait());
    EXPECT_TRUE(Stopped);
    EXPECT_EQ("first", Http.Text());
    EXPECT_EQ(1, Run.Completes);
}

TEST_F(EndToEnd, StopWhileTheServerSendsNothing) {
    peers::TRawServer Server({{peers::TRawStep::Read(),
                               peers::TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"),
                               peers::TRawStep::WaitClosed(20000)}});
    TOstrel Http(nullptr);
    TRun Run(Http);
    Http.SetURL("http://127.0.0.1:" + std::to_string(Server.Port()) + "/stall");
    ASSERT_TRUE(Http.Start());
    // The worker is waiting for the body's first byte.
    ASSERT_TRUE(PumpUntil([&] { return Run.RunActive(); }));
    PumpUntil([] { return false; }, std::chrono::milliseconds(100));
    Http.Stop();
    // The run ends with the read still pending: OnRequestComplete sees 997.
    ASSERT_TRUE(PumpUntil([&] { return Run.Completes == 1 && !Run.RunActive(); }));
    EXPECT_EQ(997u, Run.CompleteErrors[0]);
    EXPECT_EQ("", Http.Text());
}

TEST_F(EndToEnd, FailuresWithoutExceptionsGiveTheirCodes) {
    struct TCase { const char* Name; std::string Url; uint32_t Error; };
    const TCase Cases[] = {
        {"refused", "http://127.0.0.1:1/", 12029},
        // A label longer than 63 bytes fails in the resolver itself, without any query leaving the host.
        {"unresolvable", "http://" + std::string(64, 'a') + ".test/", 12007},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetRaiseExceptions(false);
        Http.SetURL(C.Url);
        ASSERT_TRUE(Http.Start()) << "the failure comes with the completion";
        EXPECT_TRUE(Run.Wait());
        EXPECT_EQ(std::vector<uint32_t>{C.Error}, Run.ErrorCodes);
        EXPECT_EQ(C.Error, Http.LastError());
        EXPECT_EQ(0, Run.Completes);
    }
    // The transport's reused handles come out of those failures fit for the next request.
    peers::THttpServer Server([](httplib::Server& S) {
        S.Get("/ok", [](const httplib::Request&, httplib::Response& R) { R.set_content("ok", "text/plain"); });
    });
    TOstrel Http(nullptr);
    TRun Run(Http);
    Http.SetURL(Server.Url("/ok"));
    ASSERT_TRUE(Run.StartAndWait());
    EXPECT_EQ("ok", Http.Text());
    EXPECT_EQ(0, Run.Errors);
}

TEST_F(EndToEnd, AComponentThatFreesItselfDeliversItsCompletionFirst) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    vcl::TComponent Owner(nullptr);
    auto* Http = new TOstrel(&Owner);
    int Completes = 0;
    std::string Body;
    Http->SetOnRequestComplete([&](vcl::TObject* S) {
        ++Completes;
        Body = static_cast<TOstrel*>(S)->Text();
    });
    std::vector<uint32_t> Errors;
    Http->SetOnError([&](vcl::TObject* S) { Errors.push_back(static_cast<TOstrel*>(S)->LastError()); });
    Http->SetFreeOnTerminate(true);
    Http->SetURL(Nginx.HttpUrl("/static/hello.txt"));
    ASSERT_TRUE(Http->Start());
    EXPECT_TRUE(PumpUntil([&] { return Owner.ComponentCount() == 0; }));
    EXPECT_EQ(1, Completes);
    EXPECT_EQ(peers::NginxHelloBody, Body);
    EXPECT_TRUE(Errors.empty());
}

}  // namespace
