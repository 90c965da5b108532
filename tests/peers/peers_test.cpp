// The shared test peers, checked through libcurl's easy interface so that a fault in a peer is not
// mistaken for one in the transport.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "peers/certs.h"
#include "peers/http_server.h"
#include "peers/nginx.h"
#include "peers/process.h"
#include "peers/raw_server.h"
#include "peers/squid.h"

namespace {

// Makes TEasy close the handle on each way out of a test, a failed ASSERT included. Cleaning up a
// handle also closes the connections it kept open, which RunsScriptsAndRecordsRequests uses to end
// its script.
struct TEasyDeleter {
    void operator()(CURL* AHandle) const noexcept { curl_easy_cleanup(AHandle); }
};
using TEasy = std::unique_ptr<CURL, TEasyDeleter>;

// What one transfer left behind. Status stays 0 when no response arrived, so read it together with
// Code. Headers joins the raw header lines of each response in the transfer, so a followed
// redirect or a proxy's CONNECT answer appears there too.
struct TFetch {
    CURLcode Code = CURLE_OK;
    long Status = 0;
    long VerifyResult = 0;
    // New connections the transfer had to open: 0 means it ran on one the handle already had.
    long Connects = 0;
    std::string Body;
    std::string Headers;
};

// Serves as both write and header callback, with a std::string as target. libcurl's data has no
// terminating zero, so the length is passed on. Returning a number other than the one received
// would make libcurl abort the transfer with a write error.
size_t Append(char* AData, size_t ASize, size_t ACount, void* ATarget) {
    static_cast<std::string*>(ATarget)->append(AData, ASize * ACount);
    return ASize * ACount;
}

// Defaults give a plain GET that trusts the test CA, follows no redirect and uses no proxy. An
// empty string means "not set" for the proxy, the credentials and the header.
struct TOptions {
    bool TrustCa = true;
    bool Follow = false;
    std::string Proxy;
    std::string ProxyUserPwd;
    std::string UserPwd;
    // One whole header line, "Name: value"; Fetch adds it to the ones libcurl sends itself.
    std::string Header;
    std::string PostBody;
    // Kept apart from PostBody so that a POST with an empty body can be asked for.
    bool Post = false;
};

// One transfer on AEasy (new handle when null); bounded by a 20 s overall timeout.
TFetch Fetch(const std::string& AUrl, const TOptions& AOptions = {}, CURL* AEasy = nullptr) {
    // Owns a handle only when the caller gave none. A caller's handle survives the call with its
    // connection cache, which is what lets a second Fetch reuse the connection.
    TEasy Owned;
    if (AEasy == nullptr) {
        Owned.reset(curl_easy_init());
        AEasy = Owned.get();
    }
    // The handle is given pointers into this local object. On a caller's handle they are stale
    // once Fetch returns, so the next transfer on it must go through Fetch again or set its own
    // targets.
    TFetch Out;
    curl_slist* Headers = nullptr;
    if (!AOptions.Header.empty()) Headers = curl_slist_append(Headers, AOptions.Header.c_str());
    curl_easy_setopt(AEasy, CURLOPT_URL, AUrl.c_str());
    // Keeps libcurl from using signals for its timeouts, as signals affect the whole process and
    // not just this transfer.
    curl_easy_setopt(AEasy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(AEasy, CURLOPT_TIMEOUT, 20L);
    // Over https libcurl could otherwise negotiate HTTP/2, where header names are lower case. The
    // tests search for text such as "Location: " and "HTTP/1.1" exactly.
    curl_easy_setopt(AEasy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(AEasy, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(AEasy, CURLOPT_WRITEDATA, &Out.Body);
    curl_easy_setopt(AEasy, CURLOPT_HEADERFUNCTION, Append);
    curl_easy_setopt(AEasy, CURLOPT_HEADERDATA, &Out.Headers);
    curl_easy_setopt(AEasy, CURLOPT_FOLLOWLOCATION, AOptions.Follow ? 1L : 0L);
    curl_easy_setopt(AEasy, CURLOPT_PROXY, AOptions.Proxy.c_str());   // "" means none, not the environment
    // The settings made under a condition here and below are not undone afterwards. On a reused
    // handle, credentials, CA file and POST mode therefore carry over into the next call, so the
    // order of calls matters.
    if (!AOptions.ProxyUserPwd.empty()) curl_easy_setopt(AEasy, CURLOPT_PROXYUSERPWD, AOptions.ProxyUserPwd.c_str());
    if (!AOptions.UserPwd.empty()) curl_easy_setopt(AEasy, CURLOPT_USERPWD, AOptions.UserPwd.c_str());
    // Peer and host name checks stay at libcurl's default, which is on. With TrustCa false a new
    // handle falls back to libcurl's own CA store.
    if (AOptions.TrustCa) curl_easy_setopt(AEasy, CURLOPT_CAINFO, peers::Certificates().CaFile.c_str());
    curl_easy_setopt(AEasy, CURLOPT_HTTPHEADER, Headers);
    if (AOptions.Post) {
        curl_easy_setopt(AEasy, CURLOPT_POSTFIELDS, AOptions.PostBody.c_str());
        // The explicit size lets a body contain zero bytes; without it libcurl would measure the
        // text up to the first one. libcurl does not copy the body, so AOptions must outlive the
        // transfer, which it does here.
        curl_easy_setopt(AEasy, CURLOPT_POSTFIELDSIZE, static_cast<long>(AOptions.PostBody.size()));
    }
    Out.Code = curl_easy_perform(AEasy);
    // Read even after a failed transfer: the certificate tests need VerifyResult exactly when Code
    // is an error.
    curl_easy_getinfo(AEasy, CURLINFO_RESPONSE_CODE, &Out.Status);
    curl_easy_getinfo(AEasy, CURLINFO_SSL_VERIFYRESULT, &Out.VerifyResult);
    curl_easy_getinfo(AEasy, CURLINFO_NUM_CONNECTS, &Out.Connects);
    // libcurl keeps the pointer to the list, not a copy. It must be detached before the list is
    // freed, or a reused handle would hold freed memory.
    curl_easy_setopt(AEasy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(Headers);
    return Out;
}

}  // namespace

// ---- Certificates and nginx ----------------------------------------------------------------------

TEST(PeersNginx, ServesStaticFilesOverHttp) {
    PEERS_REQUIRE_NGINX();
    peers::TNginx& Nginx = peers::TNginx::Instance();
    struct TCase {
        const char* Path;
        std::string Body;
    };
    // The empty file checks that a response without body bytes still completes with 200; the 1 MiB
    // pattern would show a shifted or repeated block that a size check misses.
    const TCase Cases[] = {
        {"/static/hello.txt", peers::NginxHelloBody},
        {"/static/empty.txt", ""},
        {"/static/1m.bin", peers::PatternData(0, peers::NginxOneMiB)},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Path);
        TFetch R = Fetch(Nginx.HttpUrl(C.Path));
        ASSERT_EQ(CURLE_OK, R.Code) << curl_easy_strerror(R.Code);
        EXPECT_EQ(200, R.Status);
        // Compared with == inside EXPECT_TRUE, so a mismatch reports the size and does not print
        // up to 1 MiB of binary data.
        EXPECT_TRUE(R.Body == C.Body) << "body of " << R.Body.size() << " bytes";
    }
}

TEST(PeersNginx, GeneratesLargerFilesOnDemand) {
    PEERS_REQUIRE_NGINX();
    peers::TNginx& Nginx = peers::TNginx::Instance();
    // 3145745 bytes: the odd 17 at the end keep the size off a power-of-two block boundary, so a
    // lost last partial block would show.
    const uint64_t Size = 3 * 1024 * 1024 + 17;
    std::string Path = Nginx.EnsureStaticFile(Size);
    // The second call finds the file already there and must give the same path.
    EXPECT_EQ(Path, Nginx.EnsureStaticFile(Size));
    TFetch R = Fetch(Nginx.HttpUrl(Path));
    ASSERT_EQ(CURLE_OK, R.Code);
    // The size is asserted first, so a truncated body is reported by its length before the
    // contents are compared.
    ASSERT_EQ(Size, R.Body.size());
    EXPECT_TRUE(R.Body == peers::PatternData(0, Size));
}

TEST(PeersNginx, HttpsVerifiesOnlyTheValidCertificate) {
    PEERS_REQUIRE_NGINX();
    peers::TNginx& Nginx = peers::TNginx::Instance();
    struct TCase {
        peers::TCertKind Kind;
        const char* Host;
        CURLcode Code;
        // -1 means "do not compare". The WrongName row uses it because there the host name check
        // fails, not the chain check, so no chain error is expected.
        long VerifyResult;   // OpenSSL's X509_V_ERR_*, where the chain check is what fails
    };
    const TCase Cases[] = {
        {peers::TCertKind::Valid, "127.0.0.1", CURLE_OK, 0},
        {peers::TCertKind::Valid, "localhost", CURLE_OK, 0},
        {peers::TCertKind::Expired, "127.0.0.1", CURLE_PEER_FAILED_VERIFICATION, 10},      // CERT_HAS_EXPIRED
        {peers::TCertKind::NotYetValid, "127.0.0.1", CURLE_PEER_FAILED_VERIFICATION, 9},   // CERT_NOT_YET_VALID
        {peers::TCertKind::WrongName, "127.0.0.1", CURLE_PEER_FAILED_VERIFICATION, -1},
        {peers::TCertKind::SelfSigned, "127.0.0.1", CURLE_PEER_FAILED_VERIFICATION, 18},   // DEPTH_ZERO_SELF_SIGNED
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::string(peers::CertKindName(C.Kind)) + " via " + C.Host);
        // The kind selects the port, since each certificate has its own server. The two Valid rows
        // reach the same port and differ only in the name the certificate must match.
        TFetch R = Fetch(Nginx.HttpsUrl(C.Kind, "/static/hello.txt", C.Host));
        EXPECT_EQ(C.Code, R.Code) << curl_easy_strerror(R.Code);
        if (C.VerifyResult >= 0) {
            EXPECT_EQ(C.VerifyResult, R.VerifyResult);
        }
        if (C.Code == CURLE_OK) {
            EXPECT_EQ(peers::NginxHelloBody, R.Body);
        }
    }
}

TEST(PeersNginx, ValidCertificateFailsWithoutTheTestCa) {
    PEERS_REQUIRE_NGINX();
    TOptions NoCa;
    // The same URL succeeds with the CA in the test above, so the missing CA is the one thing that
    // can make this transfer fail.
    NoCa.TrustCa = false;
    TFetch R = Fetch(peers::TNginx::Instance().HttpsUrl(peers::TCertKind::Valid, "/static/hello.txt"), NoCa);
    EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, R.Code);
}

TEST(PeersNginx, BasicAuthProtectsTheBasicLocation) {
    PEERS_REQUIRE_NGINX();
    peers::TNginx& Nginx = peers::TNginx::Instance();
    TFetch Without = Fetch(Nginx.HttpUrl("/basic/hello.txt"));
    EXPECT_EQ(401, Without.Status);
    EXPECT_NE(std::string::npos, Without.Headers.find("WWW-Authenticate: Basic realm=\"ostrel-basic\""));

    TOptions Wrong;
    // A known user with a wrong password, so the password itself must be checked and not just the
    // user name.
    Wrong.UserPwd = std::string(peers::NginxBasicUser) + ":nope";
    EXPECT_EQ(401, Fetch(Nginx.HttpUrl("/basic/hello.txt"), Wrong).Status);

    TOptions Right;
    Right.UserPwd = std::string(peers::NginxBasicUser) + ":" + peers::NginxBasicPassword;
    TFetch With = Fetch(Nginx.HttpUrl("/basic/hello.txt"), Right);
    EXPECT_EQ(200, With.Status);
    EXPECT_EQ(peers::NginxHelloBody, With.Body);
}

TEST(PeersNginx, RedirectsLeadWhereTheyShould) {
    PEERS_REQUIRE_NGINX();
    peers::TNginx& Nginx = peers::TNginx::Instance();
    struct TCase {
        const char* Name;
        std::string Url;
        long Status;
        std::string Location;   // the Location header's value
    };
    // An empty path gives just scheme, host and port, to which the expected absolute locations are
    // appended.
    const std::string HttpBase = Nginx.HttpUrl("");
    const TCase Cases[] = {
        {"302", Nginx.HttpUrl("/redirect/302"), 302, HttpBase + "/static/hello.txt"},
        {"307", Nginx.HttpUrl("/redirect/307"), 307, HttpBase + "/static/hello.txt"},
        {"relative", Nginx.HttpUrl("/redirect/relative"), 302, "/static/hello.txt"},
        {"chain step", Nginx.HttpUrl("/redirect/chain/3"), 302, "/redirect/chain/2"},
        {"loop", Nginx.HttpUrl("/redirect/loop"), 302, "/redirect/loop"},
        {"to https", Nginx.HttpUrl("/redirect/to-https"), 302,
         Nginx.HttpsUrl(peers::TCertKind::Valid, "/static/hello.txt")},
        {"to http", Nginx.HttpsUrl(peers::TCertKind::Valid, "/redirect/to-http"), 302, HttpBase + "/static/hello.txt"},
        {"to file", Nginx.HttpUrl("/redirect/to-file"), 302, "file:///etc/hostname"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        // Redirects are not followed here, so the loop and the file: target are only read from the
        // header and never visited.
        TFetch R = Fetch(C.Url);
        ASSERT_EQ(CURLE_OK, R.Code) << curl_easy_strerror(R.Code);
        EXPECT_EQ(C.Status, R.Status);
        // Matching from the header name to the line end pins the whole value: "/redirect/chain/2"
        // does not pass for "/redirect/chain/20", nor a relative location for an absolute one.
        EXPECT_NE(std::string::npos, R.Headers.find("Location: " + C.Location + "\r\n")) << R.Headers;
    }

    TOptions Follow;
    Follow.Follow = true;
    // Takes five redirects, 5 to 4 and so on down to 0, which answers with the end text. libcurl
    // drops the bodies of redirects it follows, so Body holds the last one alone.
    TFetch Chain = Fetch(Nginx.HttpUrl("/redirect/chain/5"), Follow);
    EXPECT_EQ(200, Chain.Status);
    EXPECT_EQ(peers::NginxChainEndBody, Chain.Body);
    // The redirect changes scheme and port. The second request passes verification because Fetch
    // has already set the test CA on the handle.
    TFetch Across = Fetch(Nginx.HttpUrl("/redirect/to-https"), Follow);
    EXPECT_EQ(CURLE_OK, Across.Code) << curl_easy_strerror(Across.Code);
    EXPECT_EQ(peers::NginxHelloBody, Across.Body);
}

TEST(PeersNginx, StatusEchoAndHeaderLocations) {
    PEERS_REQUIRE_NGINX();
    peers::TNginx& Nginx = peers::TNginx::Instance();
    // Fetch does not ask libcurl to fail on HTTP errors, so a 404 or 500 comes back as a normal
    // result with its body.
    TFetch NotFound = Fetch(Nginx.HttpUrl("/status/404"));
    EXPECT_EQ(404, NotFound.Status);
    EXPECT_EQ("status 404\n", NotFound.Body);
    TFetch Failed = Fetch(Nginx.HttpUrl("/status/500"));
    EXPECT_EQ(500, Failed.Status);
    EXPECT_EQ("status 500\n", Failed.Body);
    EXPECT_EQ(204, Fetch(Nginx.HttpUrl("/status/204")).Status);

    // The echo location returns what it received as "name: value" lines, with header names in
    // lower case: "X-Test" comes back as "x-test". The expected content length of 3 is the size of
    // "abc", which libcurl fills in.
    TOptions Echo;
    Echo.Header = "X-Test: hello there";
    Echo.Post = true;
    Echo.PostBody = "abc";
    TFetch R = Fetch(Nginx.HttpUrl("/echo?q=1"), Echo);
    EXPECT_EQ(200, R.Status);
    EXPECT_NE(std::string::npos, R.Body.find("method: POST\n")) << R.Body;
    EXPECT_NE(std::string::npos, R.Body.find("uri: /echo?q=1\n"));
    EXPECT_NE(std::string::npos, R.Body.find("x-test: hello there\n"));
    EXPECT_NE(std::string::npos, R.Body.find("content-length: 3\n"));

    TFetch Cookie = Fetch(Nginx.HttpUrl("/cookie/set"));
    EXPECT_NE(std::string::npos, Cookie.Headers.find("Set-Cookie: ostrel=1; Path=/\r\n"));

    TFetch Large = Fetch(Nginx.HttpUrl("/headers/large"));
    EXPECT_EQ(200, Large.Status);
    // The size counts the status line and each header line with its line end, as Append joined
    // them.
    EXPECT_GT(Large.Headers.size(), 8192u);
}

// A port another process listens on (and never answers) must not pass for nginx's: a request to it
// would wait for a TLS handshake or a response that never comes.
TEST(PeersNginx, StartsOnlyOnPortsItHolds) {
    PEERS_REQUIRE_NGINX();
    struct TCase {
        const char* Name;
        size_t TakenPick;   // which of nginx's port choices is taken: 0 http, 1 the valid https
    };
    const TCase Cases[] = {{"http port taken", 0}, {"valid https port taken", 1}};
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        // Closes the socket at the end of each round and when an ASSERT leaves the test early. It
        // is declared before Nginx, so it is destroyed after it and the port stays taken for as
        // long as that server lives.
        struct TSocket {
            int Fd;
            ~TSocket() { if (Fd >= 0) close(Fd); }
        } Held{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        const int Holder = Held.Fd;
        ASSERT_GE(Holder, 0);
        // The port is left at 0, so the kernel picks a free one at bind; getsockname then tells
        // which.
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t Length = sizeof(Address);
        ASSERT_EQ(0, bind(Holder, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)));
        // Listening matters: the kernel completes connects into the backlog though nobody accepts.
        // A start-up check that merely connects would take this socket for nginx.
        ASSERT_EQ(0, listen(Holder, 16));
        ASSERT_EQ(0, getsockname(Holder, reinterpret_cast<sockaddr*>(&Address), &Length));
        const uint16_t Taken = ntohs(Address.sin_port);
        std::vector<uint16_t> Picks;
        // Puts free ports in front so that the taken one lands on the wanted pick. For TakenPick 1
        // the queue is a free port for http, then Taken for the valid https server; for 0 it is
        // Taken alone.
        for (size_t I = 0; I < C.TakenPick; ++I) Picks.push_back(peers::detail::FreePort());
        Picks.push_back(Taken);
        peers::detail::QueuePorts(Picks);

        // A server of its own is needed, because Instance() may already be running on ports chosen
        // earlier.
        std::unique_ptr<peers::TNginx> Nginx = peers::TNginx::StartSeparate();
        ASSERT_NE(Taken, Nginx->HttpPort());
        for (peers::TCertKind Kind : peers::AllCertKinds) ASSERT_NE(Taken, Nginx->HttpsPort(Kind));
        // Differing port numbers alone would not show that nginx answers there, so both kinds of
        // server must also deliver a file.
        TFetch Plain = Fetch(Nginx->HttpUrl("/static/hello.txt"));
        EXPECT_EQ(CURLE_OK, Plain.Code) << curl_easy_strerror(Plain.Code);
        EXPECT_EQ(peers::NginxHelloBody, Plain.Body);
        TFetch Secure = Fetch(Nginx->HttpsUrl(peers::TCertKind::Valid, "/static/hello.txt"));
        EXPECT_EQ(CURLE_OK, Secure.Code) << curl_easy_strerror(Secure.Code);
        EXPECT_EQ(peers::NginxHelloBody, Secure.Body);
    }
}

TEST(PeersClosedPort, RefusesConnectsAndNoServerCanTakeIt) {
    peers::TClosedPort Closed;
    TFetch Refused = Fetch(Closed.Url());
    EXPECT_EQ(CURLE_COULDNT_CONNECT, Refused.Code) << curl_easy_strerror(Refused.Code);
    // A listener that asks for address reuse, as nginx does, on the loopback address or on any.
    for (const uint32_t Host : {INADDR_LOOPBACK, INADDR_ANY}) {
        const int Taker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(Taker, 0);
        const int On = 1;
        setsockopt(Taker, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(Host);
        Address.sin_port = htons(Closed.Port());
        // Binding to any address overlaps the loopback address, so both attempts must fail while
        // Closed holds the port. Host is printed to tell the two apart.
        EXPECT_NE(0, bind(Taker, reinterpret_cast<sockaddr*>(&Address), sizeof Address)) << Host;
        close(Taker);
    }
    // A server handed exactly that port moves to another, and the port still refuses.
    PEERS_REQUIRE_NGINX();
    // The skip comes only here, so the checks above also run where nginx is not installed. The
    // single queued port meets the first pick, the http port.
    peers::detail::QueuePorts({Closed.Port()});
    std::unique_ptr<peers::TNginx> Nginx = peers::TNginx::StartSeparate();
    EXPECT_NE(Closed.Port(), Nginx->HttpPort());
    // Asks for a path nginx would serve, so if a server did hold the port, the failure message
    // would show its status.
    Refused = Fetch(Closed.Url("/static/hello.txt"));
    EXPECT_EQ(CURLE_COULDNT_CONNECT, Refused.Code) << curl_easy_strerror(Refused.Code) << ", status " << Refused.Status;
}

TEST(PeersNginx, KeepsConnectionsAlive) {
    PEERS_REQUIRE_NGINX();
    peers::TNginx& Nginx = peers::TNginx::Instance();
    // Both fetches must share this handle, as the open connection is kept in its cache; separate
    // handles would each connect anew.
    TEasy Easy(curl_easy_init());
    TFetch First = Fetch(Nginx.HttpUrl("/static/hello.txt"), {}, Easy.get());
    TFetch Second = Fetch(Nginx.HttpUrl("/static/hello.txt"), {}, Easy.get());
    EXPECT_EQ(1, First.Connects);
    EXPECT_EQ(0, Second.Connects);   // served on the first connection
    EXPECT_EQ(peers::NginxHelloBody, Second.Body);
}

// ---- squid ---------------------------------------------------------------------------------------

TEST(PeersSquid, ProxiesWithAndWithoutAuthentication) {
    PEERS_REQUIRE_NGINX();
    PEERS_REQUIRE_SQUID();
    peers::TNginx& Nginx = peers::TNginx::Instance();
    peers::TSquid& Squid = peers::TSquid::Instance();
    const std::string Url = Nginx.HttpUrl("/echo");

    TOptions Open;
    Open.Proxy = Squid.OpenProxy();
    TFetch ViaOpen = Fetch(Url, Open);
    ASSERT_EQ(CURLE_OK, ViaOpen.Code) << curl_easy_strerror(ViaOpen.Code);
    EXPECT_EQ(200, ViaOpen.Status);
    // The Via header is added by a proxy, so it shows that the request did not go to nginx
    // directly.
    EXPECT_NE(std::string::npos, ViaOpen.Headers.find("Via: ")) << ViaOpen.Headers;

    TOptions NoCredentials;
    // The 407 comes from squid itself, unlike the 401 of nginx's basic location.
    NoCredentials.Proxy = Squid.AuthProxy();
    TFetch Refused = Fetch(Url, NoCredentials);
    EXPECT_EQ(407, Refused.Status);
    EXPECT_NE(std::string::npos, Refused.Headers.find("Proxy-Authenticate: Basic realm=\"ostrel-proxy\""));

    // Copies the proxy setting, so the following attempts differ from the refused one in their
    // credentials alone.
    TOptions WrongCredentials = NoCredentials;
    WrongCredentials.ProxyUserPwd = std::string(peers::SquidUser) + ":nope";
    EXPECT_EQ(407, Fetch(Url, WrongCredentials).Status);

    TOptions Credentials = NoCredentials;
    Credentials.ProxyUserPwd = std::string(peers::SquidUser) + ":" + peers::SquidPassword;
    TFetch Allowed = Fetch(Url, Credentials);
    EXPECT_EQ(200, Allowed.Status);
    EXPECT_NE(std::string::npos, Allowed.Body.find("uri: /echo\n"));
    // squid uses the proxy credentials itself and does not pass them on.
    EXPECT_NE(std::string::npos, Allowed.Body.find("proxy-authorization: \n"));

    // Waits for the entry, since a log line may be written after the client already has its
    // response.
    EXPECT_TRUE(Squid.WaitForAccessLog(Url)) << Squid.AccessLog();
}

TEST(PeersSquid, TunnelsHttpsWithConnect) {
    PEERS_REQUIRE_NGINX();
    PEERS_REQUIRE_SQUID();
    peers::TNginx& Nginx = peers::TNginx::Instance();
    peers::TSquid& Squid = peers::TSquid::Instance();
    TOptions Options;
    Options.Proxy = Squid.AuthProxy();
    // The credentials go to squid with the CONNECT request. TLS then runs through the tunnel to
    // nginx, so the certificate verified is nginx's.
    Options.ProxyUserPwd = std::string(peers::SquidUser) + ":" + peers::SquidPassword;
    TFetch R = Fetch(Nginx.HttpsUrl(peers::TCertKind::Valid, "/static/hello.txt"), Options);
    ASSERT_EQ(CURLE_OK, R.Code) << curl_easy_strerror(R.Code);
    EXPECT_EQ(peers::NginxHelloBody, R.Body);
    // A tunnelled request is logged by host and port; squid cannot see the path inside the
    // encrypted connection.
    EXPECT_TRUE(Squid.WaitForAccessLog("CONNECT 127.0.0.1:" + std::to_string(Nginx.HttpsPort(peers::TCertKind::Valid))))
        << Squid.AccessLog();
}

// ---- Raw server ----------------------------------------------------------------------------------

TEST(PeersRawServer, RunsScriptsAndRecordsRequests) {
    using peers::TRawStep;
    // The outer list has one script, for one connection, and both requests are answered within it.
    // The second response is chunked, and "sec" and "ond" must arrive joined as "second".
    peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send(peers::HttpResponse(200, "first")), TRawStep::Read(),
                               TRawStep::Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                              peers::ChunkedBody({"sec", "ond"})),
                               TRawStep::WaitClosed(5000)}});
    TEasy Easy(curl_easy_init());
    // The GET has to come first: Fetch leaves POST mode set on a reused handle.
    TFetch First = Fetch(Server.Url("/one"), {}, Easy.get());
    TOptions Post;
    Post.Post = true;
    Post.PostBody = "payload";
    TFetch Second = Fetch(Server.Url("/two"), Post, Easy.get());
    EXPECT_EQ("first", First.Body);
    EXPECT_EQ("second", Second.Body);
    EXPECT_EQ(0, Second.Connects);
    Easy.reset();   // closes the connection, ending WaitClosed

    // Waits until the script has ended before the records are read and counted.
    ASSERT_TRUE(Server.WaitForFinished(1));
    std::vector<peers::TRawRequest> Requests = Server.Requests();
    ASSERT_EQ(2u, Requests.size());
    // Connections are numbered from 0, so the second request belongs to the first connection.
    EXPECT_EQ(0u, Requests[1].Connection);
    // rfind with position 0 tests for a prefix: it gives 0 only when the head starts with this
    // request line.
    EXPECT_EQ(0u, Requests[0].Head.rfind("GET /one HTTP/1.1\r\n", 0));
    EXPECT_EQ(0u, Requests[1].Head.rfind("POST /two HTTP/1.1\r\n", 0));
    EXPECT_EQ("payload", Requests[1].Body);
    EXPECT_EQ(1u, Server.Connections());
}

TEST(PeersRawServer, TruncatesResetsAndStalls) {
    using peers::TRawStep;
    struct TCase {
        const char* Name;
        peers::TRawScript Script;
        CURLcode Code;
    };
    // Lengths decide the outcome: 3 of 10 announced bytes and then a close is a partial file,
    // while "abc" and "def" after a pause fill the announced 6. The 103 response must not be taken
    // for the final one.
    const TCase Cases[] = {
        {"body cut short",
         {TRawStep::Read(), TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), TRawStep::Close()},
         CURLE_PARTIAL_FILE},
        {"reset after the head",
         {TRawStep::Read(), TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"), TRawStep::Sleep(50),
          TRawStep::Reset()},
         CURLE_RECV_ERROR},
        {"closed without a response", {TRawStep::Read(), TRawStep::Close()}, CURLE_GOT_NOTHING},
        {"pause inside the body",
         {TRawStep::Read(), TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabc"), TRawStep::Sleep(100),
          TRawStep::Send("def"), TRawStep::Close()},
         CURLE_OK},
        {"interim response first",
         {TRawStep::Read(), TRawStep::Send("HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n"),
          TRawStep::Send(peers::HttpResponse(200, "abcdef")), TRawStep::Close()},
         CURLE_OK},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        // Each case gets a fresh server with a single script, so its one connection cannot meet a
        // script of another case.
        peers::TRawServer Server({C.Script});
        TFetch R = Fetch(Server.Url("/"));
        EXPECT_EQ(C.Code, R.Code) << curl_easy_strerror(R.Code);
        // Both successful cases are built to yield the same six bytes, so one expected body serves
        // them.
        if (C.Code == CURLE_OK) {
            EXPECT_EQ("abcdef", R.Body);
        }
        EXPECT_TRUE(Server.WaitForFinished(1));
    }
}

TEST(PeersRawServer, DestructorCutsALongSleepShort) {
    using peers::TRawStep;
    // Held by pointer so the test can destroy it at a chosen moment. The vector type is spelled
    // out because make_unique cannot deduce it from a braced list.
    auto Server = std::make_unique<peers::TRawServer>(
        std::vector<peers::TRawScript>{{TRawStep::Read(), TRawStep::Sleep(60000)}});
    TEasy Easy(curl_easy_init());
    curl_easy_setopt(Easy.get(), CURLOPT_URL, Server->Url("/").c_str());
    curl_easy_setopt(Easy.get(), CURLOPT_NOSIGNAL, 1L);
    // Set directly on the handle, as Fetch would wait up to 20 s. After 300 ms the client gives up
    // while the script is still in its sleep.
    curl_easy_setopt(Easy.get(), CURLOPT_TIMEOUT_MS, 300L);
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, curl_easy_perform(Easy.get()));
    // Makes sure the request was read, so that the script is past its first step when the server
    // is destroyed.
    ASSERT_TRUE(Server->WaitForRequests(1));
    Server.reset();   // must return although the script still sleeps; the test's timeout bounds it
}

TEST(PeersRawServer, AGateHoldsTheScriptAndAMarkTellsWhereItIs) {
    using peers::TRawStep;
    // Neither script has a Read step, so a bare connection is enough to run them and the gate is
    // the first thing they meet.
    peers::TRawServer Server({{TRawStep::Gate(), TRawStep::Mark(), TRawStep::Close()}});
    peers::TRawServer Unopened({{TRawStep::Gate(), TRawStep::Mark()}});
    TEasy Easy(curl_easy_init());
    curl_easy_setopt(Easy.get(), CURLOPT_URL, Server.Url("/").c_str());
    curl_easy_setopt(Easy.get(), CURLOPT_NOSIGNAL, 1L);
    // perform returns once the connection stands and sends no request; the connection stays open
    // on the handle.
    curl_easy_setopt(Easy.get(), CURLOPT_CONNECT_ONLY, 1L);
    ASSERT_EQ(CURLE_OK, curl_easy_perform(Easy.get()));
    EXPECT_EQ(0u, Server.FinishedConnections());   // held at the gate
    Server.OpenGate();
    // The mark comes after the gate in the script, so reaching it shows that OpenGate let the
    // script through; the close then finishes the connection.
    EXPECT_TRUE(Server.WaitForMarks(1));
    EXPECT_TRUE(Server.WaitForFinished(1));
    // A script that waits at a gate nobody opens does not hold up the destructor.
    TEasy Other(curl_easy_init());
    curl_easy_setopt(Other.get(), CURLOPT_URL, Unopened.Url("/").c_str());
    curl_easy_setopt(Other.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(Other.get(), CURLOPT_CONNECT_ONLY, 1L);
    // The real check follows at the end of the scope: Other is destroyed first, then Unopened with
    // its gate still shut, and its destructor has to return.
    ASSERT_EQ(CURLE_OK, curl_easy_perform(Other.get()));
}

// ---- cpp-httplib server --------------------------------------------------------------------------

TEST(PeersHttpServer, ServesRegisteredHandlers) {
    // The callback receives the httplib server and registers the routes on it. The handler puts
    // the request's X-Test value into its answer, so "hi there" shows that the header reached it.
    peers::THttpServer Server([](httplib::Server& S) {
        S.Get("/hi", [](const httplib::Request& ARequest, httplib::Response& AResponse) {
            AResponse.set_content("hi " + ARequest.get_header_value("X-Test"), "text/plain");
        });
    });
    TOptions Options;
    Options.Header = "X-Test: there";
    TFetch R = Fetch(Server.Url("/hi"), Options);
    ASSERT_EQ(CURLE_OK, R.Code);
    EXPECT_EQ(200, R.Status);
    EXPECT_EQ("hi there", R.Body);
    // No handler is registered for this path, so httplib answers 404 by itself.
    EXPECT_EQ(404, Fetch(Server.Url("/missing")).Status);
}
