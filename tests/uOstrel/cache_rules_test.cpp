// RFC 9111 rules of a private cache, each against the scripted server on loopback, which answers
// connection k with script k and records every request head: the Age field's form, the fields
// that are never stored, which stored response a 304 freshens, when a stored response may not
// stand in for an unreachable server, and Vary matched on the request as it was sent.
#include <gtest/gtest.h>

#include <ostrel/transport/wininet.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "peers/process.h"
#include "peers/raw_server.h"
#include "cache_test_helpers.h"
#include "test_access.h"

using namespace uOstrel;
using ostrel_test::Drain;
using ostrel_test::Cached;
using ostrel_test::PumpUntil;

namespace {

struct TGot {
    bool FromCache = false;
    uint32_t Status = 0;
    std::string Body;
    std::string Headers;   // ResponseHeaders as text
    std::vector<uint32_t> Errors;
};

TGot Get(const std::string& AUrl, TInternetFlags AFlags = Cached(), const std::function<void(TOstrel&)>& ASetup = {}) {
    TGot Out;
    TOstrel Http(nullptr);
    Http.SetURL(AUrl);
    Http.SetInternetFlags(AFlags);
    Http.SetRaiseExceptions(false);
    bool Ended = false;
    Http.SetOnError([&](vcl::TObject*) { Out.Errors.push_back(Http.LastError()); });
    Http.SetOnRequestComplete([&](vcl::TObject*) {
        Out.FromCache = Http.FromCache();
        Ended = true;
    });
    if (ASetup) ASetup(Http);
    if (Http.Start())
        PumpUntil([&] { return Ended || (!Out.Errors.empty() && !TOstrelTestAccess::RunActive(Http)); },
                  std::chrono::seconds(30));
    PumpUntil([&] { return !TOstrelTestAccess::RunActive(Http); }, std::chrono::seconds(10));
    Out.Status = Http.StatusCode();
    Out.Body = std::string(static_cast<const char*>(Http.ResponseStream()->Memory()),
                           static_cast<size_t>(Http.ResponseStream()->Size()));
    Out.Headers = Http.ResponseHeaders()->Text();
    return Out;
}

// One exchange on a connection of its own: a kept-alive connection would take the next request
// into the same script.
peers::TRawScript Answer(const std::string& AResponse) {
    return {peers::TRawStep::Read(), peers::TRawStep::Send(AResponse), peers::TRawStep::Close()};
}
std::string Response(int ACode, const std::string& ABody, const std::string& AFields) {
    return peers::HttpResponse(ACode, ABody, AFields + "Connection: close\r\n");
}

bool HasLine(const std::string& AHeaders, const std::string& ALine) {
    return AHeaders.find("\r\n" + ALine + "\r\n") != std::string::npos;
}

class CacheRules : public ::testing::Test {
protected:
    void SetUp() override {
        static int Count = 0;
        SetHttpCache(peers::detail::MakeDir("cache-rules-" + std::to_string(getpid()) + "-" + std::to_string(++Count)),
                     64 << 20);
    }
    void TearDown() override {
        SetHttpCache("", 0);
        Drain();
    }
};

// RFC 9111 §5.1: a list-valued Age counts by its first member; a value that is no delta-seconds
// is ignored. Response 2 comes from the store only while the first is fresh.
TEST_F(CacheRules, AgeCountsByItsFirstMemberAndAnInvalidOneIsIgnored) {
    struct TRow {
        const char* Name;
        const char* Fields;
        bool Fresh;
    };
    const TRow Rows[] = {
        {"young", "Age: 100\r\n", true},
        {"old then young, one line", "Age: 7200, 0\r\n", false},
        {"old then young, two lines", "Age: 7200\r\nAge: 0\r\n", false},
        {"as old as max-age, twice", "Age: 3600, 3600\r\n", false},
        {"young then old", "Age: 0, 7200\r\n", true},
        {"not a number", "Age: abc\r\n", true},
    };
    for (const TRow& Row : Rows) {
        SCOPED_TRACE(Row.Name);
        const std::string First = Response(200, "aged", std::string("Cache-Control: max-age=3600\r\n") + Row.Fields);
        peers::TRawServer Server({Answer(First), Answer(Response(200, "again", "Cache-Control: max-age=3600\r\n"))});
        ASSERT_EQ("aged", Get(Server.Url("/aged")).Body);
        const TGot Second = Get(Server.Url("/aged"));
        EXPECT_EQ(Row.Fresh, Second.FromCache);
        EXPECT_EQ(Row.Fresh ? "aged" : "again", Second.Body);
        EXPECT_EQ(Row.Fresh ? 1u : 2u, Server.Requests().size());
    }
}

// RFC 9111 §3.1 and RFC 9110 §7.6.1: the fields Connection lists and the hop-by-hop fields
// belong to the connection they came on, not to the stored response.
TEST_F(CacheRules, FieldsListedInConnectionAndHopByHopFieldsAreNotStored) {
    const std::string Chunked = "HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\nConnection: close, X-Hop\r\n"
                                "X-Hop: 1\r\nX-Kept: 3\r\nKeep-Alive: timeout=5\r\nProxy-Connection: keep-alive\r\n"
                                "Upgrade: h2c\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                peers::ChunkedBody({"stored ", "whole"});
    peers::TRawServer Server({Answer(Chunked)});
    const TGot First = Get(Server.Url("/hop"));
    ASSERT_EQ("stored whole", First.Body);
    EXPECT_TRUE(HasLine(First.Headers, "X-Hop: 1")) << "the program sees its own hop as it came";
    const TGot Hit = Get(Server.Url("/hop"));
    ASSERT_TRUE(Hit.FromCache);
    EXPECT_EQ("stored whole", Hit.Body);
    EXPECT_TRUE(HasLine(Hit.Headers, "X-Kept: 3")) << Hit.Headers;
    for (const char* Gone : {"X-Hop:", "Connection:", "Keep-Alive:", "Proxy-Connection:", "Upgrade:", "Transfer-Encoding:"})
        EXPECT_EQ(std::string::npos, Hit.Headers.find(std::string("\r\n") + Gone)) << Gone << " in\n" << Hit.Headers;
    EXPECT_EQ(1u, Server.Requests().size());
}

// RFC 9111 §4.3.4: a 304 freshens the stored response its validator identifies. One that names
// another strong ETag identifies none: the stored response answers as it was, and stays stale.
// The fields that describe the stored body (RFC 9111 §3.2) keep their stored values.
TEST_F(CacheRules, A304FreshensOnlyTheStoredResponseItsValidatorIdentifies) {
    struct TRow {
        const char* Name;
        const char* NotModified;   // the 304's fields
        bool Freshens;
    };
    const TRow Rows[] = {
        {"same ETag", "ETag: \"a\"\r\n", true},
        {"no validator", "", true},
        {"another ETag", "ETag: \"b\"\r\n", false},
    };
    for (const TRow& Row : Rows) {
        SCOPED_TRACE(Row.Name);
        const std::string Stored =
            Response(200, "stored", "Cache-Control: max-age=0\r\nETag: \"a\"\r\nX-Version: 1\r\nContent-MD5: m1\r\n");
        const std::string NotModified = "HTTP/1.1 304 Not Modified\r\nCache-Control: max-age=3600\r\nX-Version: 2\r\n"
                                        "Content-MD5: m2\r\nConnection: close\r\n" +
                                        std::string(Row.NotModified) + "\r\n";
        peers::TRawServer Server({Answer(Stored), Answer(NotModified), Answer(Response(200, "new", "ETag: \"c\"\r\n"))});
        ASSERT_EQ("stored", Get(Server.Url("/v")).Body);
        const TGot Validated = Get(Server.Url("/v"));
        ASSERT_EQ(2u, Server.Requests().size());
        EXPECT_NE(std::string::npos, Server.Requests()[1].Head.find("If-None-Match: \"a\"\r\n"));
        EXPECT_TRUE(Validated.FromCache);
        EXPECT_EQ(200u, Validated.Status);
        EXPECT_EQ("stored", Validated.Body);
        EXPECT_TRUE(HasLine(Validated.Headers, "ETag: \"a\"")) << Validated.Headers;
        EXPECT_TRUE(HasLine(Validated.Headers, "Content-MD5: m1")) << Validated.Headers;
        EXPECT_TRUE(HasLine(Validated.Headers, Row.Freshens ? "X-Version: 2" : "X-Version: 1")) << Validated.Headers;
        // Freshened, the 304's max-age holds; else the stored response is still stale.
        const TGot Third = Get(Server.Url("/v"));
        EXPECT_EQ(Row.Freshens, Third.FromCache);
        EXPECT_EQ(Row.Freshens ? 2u : 3u, Server.Requests().size());
    }
}

// RFC 9111 §4.2.4: no-cache forbids a stale answer as must-revalidate does, also when the server
// cannot be reached and the program asked for ifCacheIfNetFail.
TEST_F(CacheRules, ANoCacheResponseNeverStandsInForAnUnreachableServer) {
    std::string Url;
    {
        peers::TRawServer Server({Answer(Response(200, "validate me", "Cache-Control: no-cache\r\nETag: \"n\"\r\n"))});
        Url = Server.Url("/no-cache");
        ASSERT_EQ("validate me", Get(Url).Body);
    }   // the server is gone: connections are refused
    const TGot Offline = Get(Url, Cached({ifCacheIfNetFail}));
    EXPECT_EQ(std::vector<uint32_t>{transport::ERROR_INTERNET_CANNOT_CONNECT}, Offline.Errors);
    EXPECT_FALSE(Offline.FromCache);
}

// RFC 9111 §4.1: a stored response is chosen by the request's values of the fields its Vary
// names, as the request is sent, fields the component adds itself included. A cookie is one: a
// response stored for one cookie never answers a request with none, and a request whose cookie
// the cache cannot tell before it is sent has the server name the stored variant by its ETag.
TEST_F(CacheRules, VaryMatchesTheCookieTheRequestCarries) {
    const std::string Jar = "127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\tone\n";
    const auto WithCookie = [&Jar](TOstrel& AHttp) { AHttp.SetCookies(Jar); };
    const std::string Fields = "Cache-Control: max-age=3600\r\nVary: Cookie\r\n";
    peers::TRawServer Server({Answer(Response(200, "for session one", Fields + "ETag: \"one\"\r\n")),
                              Answer(Response(200, "for nobody", Fields + "ETag: \"nobody\"\r\n")),
                              Answer("HTTP/1.1 304 Not Modified\r\nETag: \"one\"\r\nConnection: close\r\n\r\n")});
    ASSERT_EQ("for session one", Get(Server.Url("/mine"), Cached(), WithCookie).Body);
    ASSERT_EQ(1u, Server.Requests().size());
    EXPECT_NE(std::string::npos, Server.Requests()[0].Head.find("Cookie: session=one\r\n"));

    const TGot NoCookie = Get(Server.Url("/mine"));
    EXPECT_FALSE(NoCookie.FromCache) << "stored for another cookie";
    EXPECT_EQ("for nobody", NoCookie.Body);
    ASSERT_EQ(2u, Server.Requests().size());
    EXPECT_EQ(std::string::npos, Server.Requests()[1].Head.find("If-None-Match")) << Server.Requests()[1].Head;

    const TGot Again = Get(Server.Url("/mine"), Cached(), WithCookie);
    ASSERT_EQ(3u, Server.Requests().size());
    const std::string Head = Server.Requests()[2].Head;
    EXPECT_NE(std::string::npos, Head.find("Cookie: session=one\r\n")) << Head;
    // Both stored variants may be the one: the server is asked about each by its entity tag.
    const size_t Asked = Head.find("If-None-Match: ");
    ASSERT_NE(std::string::npos, Asked) << Head;
    const std::string Tags = Head.substr(Asked, Head.find("\r\n", Asked) - Asked);
    EXPECT_NE(std::string::npos, Tags.find("\"one\"")) << Tags;
    EXPECT_NE(std::string::npos, Tags.find("\"nobody\"")) << Tags;
    EXPECT_TRUE(Again.FromCache);
    EXPECT_EQ("for session one", Again.Body);
}

// A variant the lookup could not tell is never confirmed when the server cannot be reached: it
// may be another cookie's, and ifCacheIfNetFail does not answer with it.
TEST_F(CacheRules, AVariantOfACookieIsNoStandInForAnUnreachableServer) {
    const auto WithCookie = [](TOstrel& AHttp) { AHttp.SetCookies("127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\tone\n"); };
    std::string Url, Plain;
    {
        peers::TRawServer Server({Answer(Response(200, "for a cookie", "Cache-Control: max-age=0\r\nVary: Cookie\r\nETag: \"c\"\r\n")),
                                  Answer(Response(200, "for anyone", "Cache-Control: max-age=0\r\nETag: \"p\"\r\n"))});
        Url = Server.Url("/cookie");
        Plain = Server.Url("/plain");
        ASSERT_EQ("for a cookie", Get(Url, Cached(), WithCookie).Body);
        ASSERT_EQ("for anyone", Get(Plain, Cached(), WithCookie).Body);
    }   // the server is gone: connections are refused
    const TGot Offline = Get(Url, Cached({ifCacheIfNetFail}), WithCookie);
    EXPECT_EQ(std::vector<uint32_t>{transport::ERROR_INTERNET_CANNOT_CONNECT}, Offline.Errors);
    EXPECT_FALSE(Offline.FromCache);
    const TGot NoVary = Get(Plain, Cached({ifCacheIfNetFail}), WithCookie);
    EXPECT_TRUE(NoVary.FromCache) << "without a Vary the cookie picks nothing";
    EXPECT_EQ("for anyone", NoVary.Body);
}

// The fields the cache can tell before the request goes out (the program's own request headers,
// the agent, the accepted types, the host) select the stored response without asking the server;
// another value of one of them is another variant.
TEST_F(CacheRules, VaryOnFieldsKnownBeforeTheSendAnswersFromTheStore) {
    const std::string Fields = "Cache-Control: max-age=3600\r\nVary: X-Lang, User-Agent, Accept, Host\r\n";
    peers::TRawServer Server({Answer(Response(200, "de", Fields)), Answer(Response(200, "fr", Fields))});
    const auto Lang = [](const char* AValue) {
        return [AValue](TOstrel& AHttp) {
            AHttp.RequestHeaders()->Add(std::string("X-Lang:") + AValue);
            AHttp.SetUserAgent("rules/1.0");
            AHttp.AcceptTypes()->Clear();
            AHttp.AcceptTypes()->Add("text/plain");
            AHttp.AcceptTypes()->Add("text/html");
        };
    };
    ASSERT_EQ("de", Get(Server.Url("/lang"), Cached(), Lang("de")).Body);
    const TGot Hit = Get(Server.Url("/lang"), Cached(), Lang("de"));
    EXPECT_TRUE(Hit.FromCache);
    EXPECT_EQ("de", Hit.Body);
    EXPECT_EQ(1u, Server.Requests().size());
    const TGot Other = Get(Server.Url("/lang"), Cached(), Lang(" fr"));
    EXPECT_FALSE(Other.FromCache);
    EXPECT_EQ("fr", Other.Body);
    EXPECT_EQ(2u, Server.Requests().size());
}

}  // namespace
