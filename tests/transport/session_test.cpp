// Sessions: proxy lists, the environment's proxy, proxies with authentication (squid), options.
#include <cstdlib>
#include <cstring>

#include "peers/nginx.h"
#include "peers/process.h"
#include "peers/squid.h"
#include "transport/harness.h"
#include "transport/session.h"

namespace transport_test {
namespace {

using transport::detail::ParseProxyList;
using transport::detail::TProxySettings;

// Each row feeds one list and one bypass string to ParseProxyList and compares the parsed fields.
// A bare entry serves every scheme that has no entry of its own: "c:3 https=b:2" gives c:3 for
// http and b:2 for https. A list that names neither scheme, such as "ftp=f:21", counts as no proxy
// at all and is refused.
TEST(ProxyList, EveryFormNamesItsProxies) {
    struct TCase {
        const char* Name;
        const char* List;
        const char* Bypass;
        bool Ok;
        const char* Http;
        const char* Https;
        const char* NoProxy;
        // Expected BypassLocal. The "<local>" token sets this flag and does not show up in
        // NoProxy, which is why "*.example.com; intra <local>" leaves just "example.com,intra"
        // there.
        bool Local;
    };
    const TCase Cases[] = {
        {"host:port", "proxy:3128", "", true, "proxy:3128", "proxy:3128", "", false},
        {"URL", "http://proxy:3128", "", true, "http://proxy:3128", "http://proxy:3128", "", false},
        {"per scheme", "http=a:1 https=b:2", "", true, "a:1", "b:2", "", false},
        {"per scheme with ;", "https=b:2;http=a:1", "", true, "a:1", "b:2", "", false},
        {"one scheme only", "http=a:1", "", true, "a:1", "", "", false},
        {"scheme entry wins over bare", "c:3 https=b:2", "", true, "c:3", "b:2", "", false},
        {"other schemes ignored", "ftp=f:21", "", false, "", "", "", false},
        {"empty", "", "", false, "", "", "", false},
        {"bypass list", "p:1", "*.example.com; intra <local>", true, "p:1", "p:1", "example.com,intra", true},
        {"line break", "p:1\r\nX: y", "", false, "", "", "", false},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        // A fresh object for each row, so a field left over from the row before cannot satisfy a
        // check.
        TProxySettings P;
        ASSERT_EQ(C.Ok, ParseProxyList(C.List, C.Bypass, P));
        // For a refused list only the return value matters; what P then holds is not checked.
        if (!C.Ok) continue;
        EXPECT_EQ(C.Http, P.Http);
        EXPECT_EQ(C.Https, P.Https);
        EXPECT_EQ(C.NoProxy, P.NoProxy);
        EXPECT_EQ(C.Local, P.BypassLocal);
    }
    // The same refusals have to reach a caller of the API: a null handle, with the reason in the
    // last error. That error is read straight after the call it belongs to, because a later call
    // may replace it.
    EXPECT_EQ(nullptr, InternetOpenA("a", INTERNET_OPEN_TYPE_PROXY, "", nullptr, INTERNET_FLAG_ASYNC));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, platform::GetLastError());
    EXPECT_EQ(nullptr, InternetOpenA("a", 7, nullptr, nullptr, INTERNET_FLAG_ASYNC));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, platform::GetLastError());
}

TEST(Options, UnknownOptionsAndShortBuffersAreRefused) {
    TSession Session;
    DWORD Value = 5;
    EXPECT_FALSE(InternetSetOptionA(Session.Handle, 9999, &Value, sizeof Value));
    EXPECT_EQ(ERROR_INTERNET_INVALID_OPTION, platform::GetLastError());
    // The option itself is valid here, but two bytes cannot hold the DWORD it takes, so the error
    // names the length and not the option.
    EXPECT_FALSE(InternetSetOptionA(Session.Handle, INTERNET_OPTION_RECEIVE_TIMEOUT, &Value, 2));
    EXPECT_EQ(ERROR_INTERNET_BAD_OPTION_LENGTH, platform::GetLastError());
    // A string option's length counts the characters without the terminating zero, so "u" goes in
    // as 1.
    EXPECT_TRUE(InternetSetOptionA(Session.Handle, INTERNET_OPTION_USERNAME, "u", 1));
    // Setting a callback returns the one it replaces, so null shows that nothing was installed
    // before.
    EXPECT_EQ(nullptr, InternetSetStatusCallback(InternetOpenA("b", 1, nullptr, nullptr, INTERNET_FLAG_ASYNC), Callback))
        << "a new session has no callback";
}

class Proxy : public ::testing::Test {
protected:
    void SetUp() override {
        PEERS_REQUIRE_NGINX();
        PEERS_REQUIRE_SQUID();
        peers::TrustTestCa();
        Nginx = &peers::TNginx::Instance();
        Squid = &peers::TSquid::Instance();
    }
    // Takes whichever handle the credentials should belong to. An ASSERT that fails in here leaves
    // only this helper; the calling test goes on and fails at its next check.
    static void SetProxyCredentials(HINTERNET AHandle) {
        ASSERT_TRUE(InternetSetOptionA(AHandle, INTERNET_OPTION_PROXY_USERNAME, peers::SquidUser,
                                       static_cast<DWORD>(std::strlen(peers::SquidUser))));
        ASSERT_TRUE(InternetSetOptionA(AHandle, INTERNET_OPTION_PROXY_PASSWORD, peers::SquidPassword,
                                       static_cast<DWORD>(std::strlen(peers::SquidPassword))));
    }
    // Both point at shared instances that the fixture does not own. They are null until SetUp has
    // passed its requirements.
    peers::TNginx* Nginx = nullptr;
    peers::TSquid* Squid = nullptr;
};

TEST_F(Proxy, PlainAndTunnelledRequestsGoThroughTheProxy) {
    struct TCase {
        const char* Name;
        bool Secure;
    };
    const TCase Cases[] = {{"http", false}, {"https through CONNECT", true}};
    const std::string List = Squid->OpenProxy();
    // Held by pointer so that the session can be ended before the log is read, while the test
    // still runs.
    auto Session = std::make_unique<TSession>(INTERNET_OPEN_TYPE_PROXY, List.c_str());
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TProbe Probe;
        const uint16_t Port = C.Secure ? Nginx->HttpsPort(peers::TCertKind::Valid) : Nginx->HttpPort();
        TRequest Request(Session->Handle, Probe, Port, "/static/hello.txt", C.Secure ? INTERNET_FLAG_SECURE : 0);
        // The server closes the connection after answering: squid logs a tunnel when it ends, and
        // pooled connections outlive the session.
        ASSERT_TRUE(SendAndWait(Request.Handle, Probe, "Connection: close\r\n").Succeeded);
        EXPECT_EQ(200u, StatusCode(Request.Handle));
        EXPECT_EQ(peers::NginxHelloBody, ReadAll(Request.Handle, Probe).Body);
        for (const TEvent& E : Probe.Events())
            if (E.Status == INTERNET_STATUS_CONNECTING_TO_SERVER) { EXPECT_EQ("127.0.0.1", E.Text); }
    }
    Session.reset();
    std::string Log;
    // Squid writes its log on its own schedule, so the test polls for up to 100 turns of 50 ms,
    // about five seconds. Both entries are needed to stop early: the path comes from the plain
    // request, while a tunnel is logged as CONNECT with just host and port.
    for (int Turn = 0; Turn < 100; ++Turn) {
        Log = Squid->AccessLog();
        if (Log.find("CONNECT") != std::string::npos && Log.find("/static/hello.txt") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    // Searched again after the loop, so that running out of turns reports which of the two entries
    // is absent.
    EXPECT_NE(std::string::npos, Log.find("/static/hello.txt"));
    EXPECT_NE(std::string::npos, Log.find("CONNECT"));
}

TEST_F(Proxy, A407IsAnsweredByResendingWithProxyCredentials) {
    struct TCase {
        const char* Name;
        bool Secure;
    };
    const TCase Cases[] = {{"http", false}, {"https through CONNECT", true}};
    const std::string List = Squid->AuthProxy();
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        // A new session for each case, so the https case has to meet its own 407 and cannot profit
        // from what the http case left behind.
        TSession Session(INTERNET_OPEN_TYPE_PROXY, List.c_str());
        TProbe Probe;
        const uint16_t Port = C.Secure ? Nginx->HttpsPort(peers::TCertKind::Valid) : Nginx->HttpPort();
        TRequest Request(Session.Handle, Probe, Port, "/static/hello.txt", C.Secure ? INTERNET_FLAG_SECURE : 0);
        TEvent First = SendAndWait(Request.Handle, Probe);
        // A 407 is a complete response, so the send succeeds and the refusal shows only in the
        // status code. In the https case it answers the CONNECT, before nginx has seen anything.
        ASSERT_TRUE(First.Succeeded) << First.Error;
        EXPECT_EQ(407u, StatusCode(Request.Handle));
        EXPECT_NE(std::string::npos, RawHeaders(Request.Handle).find("Proxy-Authenticate"));
        // The credentials go on the connection handle, and the same request handle is then sent
        // again. The second send must pick them up from its parent.
        SetProxyCredentials(Request.Connection);
        TEvent Second = SendAndWait(Request.Handle, Probe);
        ASSERT_TRUE(Second.Succeeded) << Second.Error;
        EXPECT_EQ(200u, StatusCode(Request.Handle));
        EXPECT_EQ(peers::NginxHelloBody, ReadAll(Request.Handle, Probe).Body);
    }
}

TEST_F(Proxy, TheEnvironmentNamesTheProxyForPreconfiguredSessions) {
    // The proxy that asks for credentials: its 407 shows that the request went through it.
    const std::string Url = "http://" + Squid->AuthProxy();
    setenv("http_proxy", Url.c_str(), 1);
    HINTERNET Handle = InternetOpenA("env", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, INTERNET_FLAG_ASYNC);
    // The variable belongs to the whole process, so it is removed at once, before any ASSERT could
    // leave the test and let it affect others. The request below is sent after this, which means
    // the session must have read the proxy when it was opened.
    unsetenv("http_proxy");
    ASSERT_NE(nullptr, Handle);
    // This session is opened directly and not through TSession, so the callback that feeds the
    // probe has to be installed by hand.
    InternetSetStatusCallback(Handle, Callback);
    {
        TProbe Probe;
        TRequest Request(Handle, Probe, Nginx->HttpPort(), "/echo?via-env");
        ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
        EXPECT_EQ(407u, StatusCode(Request.Handle));
        ReadAll(Request.Handle, Probe);
    }
    InternetCloseHandle(Handle);
}

TEST_F(Proxy, LocalNamesBypassTheProxyWhenAsked) {
    // The proxy named here refuses every connect: only a bypassed request can succeed.
    const peers::TClosedPort NoProxy;
    const std::string ProxyName = "127.0.0.1:" + std::to_string(NoProxy.Port());
    HINTERNET Handle = InternetOpenA("bypass", INTERNET_OPEN_TYPE_PROXY, ProxyName.c_str(), "<local>", INTERNET_FLAG_ASYNC);
    ASSERT_NE(nullptr, Handle);
    InternetSetStatusCallback(Handle, Callback);
    {
        TProbe Probe;
        // "localhost" has no dot and so counts as local: the request goes straight to nginx.
        TRequest Local(Handle, Probe, Nginx->HttpPort(), "/static/hello.txt", 0, "GET", "localhost");
        EXPECT_TRUE(SendAndWait(Local.Handle, Probe).Succeeded);
        ReadAll(Local.Handle, Probe);
    }
    {
        TProbe Probe;
        // The same port and path without the local name. Had this request bypassed the proxy too,
        // it would have reached nginx and succeeded; the failed connect proves that "<local>" does
        // not switch the proxy off for every host.
        TRequest Proxied(Handle, Probe, Nginx->HttpPort(), "/static/hello.txt");
        TEvent Done = SendAndWait(Proxied.Handle, Probe);
        EXPECT_FALSE(Done.Succeeded);
        EXPECT_EQ(ERROR_INTERNET_CANNOT_CONNECT, Done.Error);
    }
    InternetCloseHandle(Handle);
}

}  // namespace
}  // namespace transport_test
