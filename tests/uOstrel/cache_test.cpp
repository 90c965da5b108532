// The HTTP cache against real servers on loopback: nginx locations with each kind of freshness
// and validator, the cpp-httplib server that sets Date, Age and ETags and counts what reaches it,
// and the scripted raw server for bodies that end short.
#include <gtest/gtest.h>

#include <ostrel/transport/wininet.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peers/http_server.h"
#include "peers/codings.h"
#include "peers/nginx.h"
#include "peers/process.h"
#include "peers/raw_server.h"
#include "cache_test_helpers.h"
#include "test_access.h"
#include "uOstrel/cache_policy.h"
#include "uOstrel/cache_store.h"

using namespace uOstrel;
using ostrel_test::Drain;
using ostrel_test::Cached;
using ostrel_test::HttpDate;
using ostrel_test::PumpUntil;

namespace {

// One request run to its end, with what a program sees of it.
struct TFetched {
    // What Start returned. When it is false, Fetch skips the wait for completion and still fills
    // in the other fields.
    bool Started = false;
    uint32_t Status = 0;
    std::string Body;
    bool FromCache = false;
    int NetworkEvents = 0;        // resolving, connecting, sending, receiving and their pairs
    int EventsBeforeStart = 0;    // events that fired before Start returned
    // LastError read as soon as Start has returned and before anything is pumped, so a test can
    // see what the program sees at that moment.
    uint32_t ErrorAfterStart = 0;
    int Completes = 0;
    // LastError at each OnError, in order. Empty means that OnError never fired.
    std::vector<uint32_t> Errors;
    uint32_t ErrorAtComplete = 0;
    // ChunkSize at each OnDataAvailable, in order. It stays empty when a test's ASetup sets its
    // own OnDataAvailable handler.
    std::vector<uint32_t> Chunks;
    std::string Headers;
};

// Runs one request to its end by pumping until it is done, and copies what the handlers saw, then
// the status, body and headers. The handlers capture locals of this function by reference, so the
// function waits for the run to end, not merely for the completion event.
TFetched Fetch(const std::string& AUrl, TInternetFlags AFlags = Cached(),
               const std::function<void(TOstrel&)>& ASetup = {}) {
    TFetched Out;
    TOstrel Http(nullptr);
    Http.SetURL(AUrl);
    Http.SetInternetFlags(AFlags);
    Http.SetRaiseExceptions(false);
    // Counts data, error and completion events as well as the network ones, so a zero right after
    // Start shows that no handler ran inside it.
    int Events = 0;
    bool Ended = false;
    // One handler serves the eight events from resolving the name to the response received. A hit
    // that needs no validation must leave the count at 0, while a validated one raises it although
    // its body comes from the store.
    const vcl::TNotifyEvent Network = [&](vcl::TObject*) {
        ++Out.NetworkEvents;
        ++Events;
    };
    Http.SetOnResolvingName(Network);
    Http.SetOnNameResolved(Network);
    Http.SetOnConnectingToServer(Network);
    Http.SetOnConnectedToServer(Network);
    Http.SetOnSendingRequest(Network);
    Http.SetOnRequestSent(Network);
    Http.SetOnReceivingResponse(Network);
    Http.SetOnResponseReceived(Network);
    Http.SetOnDataAvailable([&](vcl::TObject*) {
        ++Events;
        Out.Chunks.push_back(Http.ChunkSize());
    });
    Http.SetOnError([&](vcl::TObject*) {
        ++Events;
        Out.Errors.push_back(Http.LastError());
    });
    Http.SetOnRequestComplete([&](vcl::TObject*) {
        ++Events;
        ++Out.Completes;
        // LastError and FromCache are read inside the handler because the tests are about what a
        // program sees at completion.
        Out.ErrorAtComplete = Http.LastError();
        Out.FromCache = Http.FromCache();
        Ended = true;
    });
    // Runs after the handlers above are set and before Start, so a test can add headers, change
    // the method or put its own handler in place of one of these. A replaced OnDataAvailable no
    // longer fills Chunks or adds to the event count.
    if (ASetup) ASetup(Http);
    Out.Started = Http.Start();
    // Taken before the first pump, as later events would hide whether any had fired during Start.
    Out.EventsBeforeStart = Events;
    Out.ErrorAfterStart = Http.LastError();
    // Completion alone is not enough to wait for: a request that reported an error and is no
    // longer active ends the wait too, so a failure without a completion event does not cost the
    // full 30 seconds.
    if (Out.Started)
        PumpUntil([&] { return Ended || (!Out.Errors.empty() && !TOstrelTestAccess::RunActive(Http)); },
                  std::chrono::seconds(30));
    // The completion event can come while the run is still active. The results are read, and the
    // locals the handlers refer to go away, only after this second wait, which gives up after 10
    // seconds.
    PumpUntil([&] { return !TOstrelTestAccess::RunActive(Http); }, std::chrono::seconds(10));
    Out.Status = Http.StatusCode();
    // Built from pointer and size, so zero bytes inside a body are kept. If a handler cleared the
    // stream on the way, this holds only what was left in it.
    Out.Body = std::string(static_cast<const char*>(Http.ResponseStream()->Memory()),
                           static_cast<size_t>(Http.ResponseStream()->Size()));
    Out.Headers = Http.ResponseHeaders()->Text();
    return Out;
}

// Lines of nginx's cache log for APath ("METHOD URI STATUS inm=… ims=…").
std::vector<std::string> LogLines(const std::string& APath) {
    // Collects the lines from the whole log at each call, including those of earlier tests and
    // rows, so callers take a count beforehand and compare against it.
    std::vector<std::string> Lines;
    const std::string Log = peers::TNginx::Instance().CacheLog();
    size_t Start = 0;
    while (Start < Log.size()) {
        size_t End = Log.find('\n', Start);
        // A last line without its newline is taken up to the end of the text; Start then passes
        // the size and the loop ends.
        if (End == std::string::npos) End = Log.size();
        const std::string Line = Log.substr(Start, End - Start);
        // The spaces on both sides make the path match as a whole field: "/cache/vary" does not
        // pick up the lines of "/cache/vary-star".
        if (Line.find(" " + APath + " ") != std::string::npos) Lines.push_back(Line);
        Start = End + 1;
    }
    return Lines;
}

// nginx logs a request once its response is out: wait (bounded) for ACount lines.
std::vector<std::string> WaitForLogLines(const std::string& APath, size_t ACount) {
    // Polls every 5 ms for at most 5 seconds. On a timeout it returns the lines there are, so the
    // caller's check of the count fails with the real number instead of the test hanging.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<std::string> Lines = LogLines(APath);
    while (Lines.size() < ACount && std::chrono::steady_clock::now() < Deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Lines = LogLines(APath);
    }
    return Lines;
}

// Gives each test a store directory of its own, so that nothing stored by one test can turn a miss
// of another into a hit. Tests that need another limit call SetHttpCache again with the same Dir.
class Cache : public ::testing::Test {
protected:
    void SetUp() override {
        static int Count = 0;
        // The process id keeps apart test programs that run at the same time, and the counter
        // keeps apart the tests within one process.
        Dir = peers::detail::MakeDir("cache-" + std::to_string(getpid()) + "-" + std::to_string(++Count));
        // The limit is 64 MiB (67108864 bytes), far above what these tests store, so eviction
        // plays no part unless a test sets a smaller one.
        SetHttpCache(Dir, 64 << 20);
    }
    void TearDown() override {
        SetHttpCache("", 0);
        Drain();
    }
    // Waits until what the worker queued is on disk (for tests that look at the files).
    static void Flush() { cache::TStore::Instance().Flush(); }
    // Kept for the tests that reopen the store, remove files under its bodies directory or open
    // its index on a connection of their own.
    std::string Dir;
};

// ---- Each kind of freshness and validator, against nginx ----

struct TNginxRow {
    const char* Path;
    std::vector<TInternetFlag> First;    // added to Cached() for the first request
    std::vector<TInternetFlag> Second;   // and for the second
    // True also when the second request went out and a 304 confirmed the stored response. Whether
    // the network was used is told by Requests, not by this.
    bool SecondFromCache;
    // 1 means the second was answered from the store alone, 2 that both went out.
    size_t Requests;                     // that reach nginx for both
    const char* Conditional;             // what the second carries: "inm" (If-None-Match), "ims"
                                         // (If-Modified-Since), "both", "" (neither)
};

// Starts from the flags of Cached(), so a row names only what it adds to them.
TInternetFlags With(const std::vector<TInternetFlag>& AFlags) {
    TInternetFlags Flags = Cached();
    for (TInternetFlag Flag : AFlags) Flags.Include(Flag);
    return Flags;
}

// For each row, fetches the same URL twice and compares what the program saw with what nginx
// logged. The log is shared by all rows, so every expected count is relative to the number of
// lines before the row.
TEST_F(Cache, EachKindOfFreshnessAndValidatorAgainstNginx) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    const std::vector<TNginxRow> Rows = {
        {"/cache/max-age", {}, {}, true, 1, ""},
        {"/cache/expires", {}, {}, true, 1, ""},
        {"/cache/no-store", {}, {}, false, 2, ""},
        {"/cache/no-cache", {}, {}, true, 2, "both"},
        {"/cache/expired", {}, {}, true, 2, "both"},
        {"/cache/etag", {}, {}, true, 2, "inm"},
        {"/cache/must-revalidate", {}, {}, true, 2, "both"},
        {"/cache/last-modified", {}, {}, true, 1, ""},              // heuristic: a day of ten
        {"/cache/last-modified", {}, {ifHyperLink}, true, 2, "ims"},   // no heuristic: validated
        {"/cache/vary-star", {}, {}, false, 2, ""},
        {"/cache/fresh-file", {}, {}, true, 1, ""},
        {"/cache/fresh-file", {}, {ifResynchronize}, true, 2, "both"},
        {"/cache/fresh-file", {}, {ifPragmaNoCache}, true, 2, "both"},
        {"/cache/fresh-file", {}, {ifReload}, false, 2, ""},
        {"/cache/fresh-file", {ifDontCache}, {}, false, 2, ""},
        {"/cache/fresh-file", {ifNoCacheWrite}, {}, false, 2, ""},
        {"/cache/fresh-file", {ifNeedFile}, {ifNeedFile}, true, 1, ""},
        {"/cache/max-age", {ifReload}, {}, true, 1, ""},           // ifReload stores what it fetched
    };
    for (const TNginxRow& Row : Rows) {
        // The row's index comes from its address, which works only because the loop takes the rows
        // by reference; a copy would not lie inside the vector.
        SCOPED_TRACE(std::string(Row.Path) + " row " + std::to_string(&Row - Rows.data()));
        // Each row needs a store of its own because several use the same path: with a shared one,
        // the first fetch of the second "/cache/last-modified" row would find what the row before
        // it stored.
        SetHttpCache(peers::detail::MakeDir("cache-nginx-" + std::to_string(&Row - Rows.data())), 64 << 20);
        const size_t Before = LogLines(Row.Path).size();
        const TFetched First = Fetch(Nginx.HttpUrl(Row.Path), With(Row.First));
        ASSERT_EQ(1, First.Completes);
        EXPECT_EQ(200u, First.Status);
        EXPECT_FALSE(First.FromCache);
        // nginx writes its line after the response is out. Waiting for the first request's line
        // here keeps the two in order, so that the last line below belongs to the second request.
        WaitForLogLines(Row.Path, Before + 1);
        const TFetched Second = Fetch(Nginx.HttpUrl(Row.Path), With(Row.Second));
        ASSERT_EQ(1, Second.Completes);
        EXPECT_EQ(0u, Second.ErrorAtComplete);
        EXPECT_EQ(200u, Second.Status) << "a confirmed response is shown as stored";
        EXPECT_EQ(First.Body, Second.Body);
        EXPECT_EQ(Row.SecondFromCache, Second.FromCache);
        // For a one-request row the count is already reached and this returns at once. That the
        // hit stayed off the network is then checked by its event count.
        const std::vector<std::string> Lines = WaitForLogLines(Row.Path, Before + Row.Requests);
        ASSERT_EQ(Before + Row.Requests, Lines.size());
        // The last line of such a row is the first request's, so the checks of the conditional
        // fields below would look at the wrong request.
        if (Row.Requests == 1) {
            EXPECT_EQ(0, Second.NetworkEvents) << "a hit never touches the network";
            continue;
        }
        const std::string& Last = Lines.back();
        // The log shows a field the request did not carry as "-", so a line without "inm=-" means
        // that If-None-Match was sent, and the same holds for "ims=-" and If-Modified-Since.
        const bool Inm = Last.find("inm=-") == std::string::npos, Ims = Last.find("ims=-") == std::string::npos;
        const std::string Conditional = Row.Conditional;
        EXPECT_EQ(Conditional == "inm" || Conditional == "both", Inm) << Last;
        EXPECT_EQ(Conditional == "ims" || Conditional == "both", Ims) << Last;
        // A second response taken from the store after two requests must have been confirmed by a
        // 304; one not taken from the store must have come whole as a 200.
        EXPECT_NE(std::string::npos, Last.find(Row.SecondFromCache ? " 304 " : " 200 ")) << Last;
    }
}

TEST_F(Cache, VaryKeepsOneVariantPerRequestField) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    // Returns a setup for Fetch that adds the field. The inner lambda copies only the pointer,
    // which is enough for the string literals passed here.
    const auto Encoding = [](const char* AValue) {
        return [AValue](TOstrel& AHttp) { AHttp.RequestHeaders()->Add(std::string("Accept-Encoding: ") + AValue); };
    };
    const size_t Before = LogLines("/cache/vary").size();
    const TFetched Gzip = Fetch(Nginx.HttpUrl("/cache/vary"), Cached(), Encoding("gzip"));
    const TFetched Br = Fetch(Nginx.HttpUrl("/cache/vary"), Cached(), Encoding("br"));
    // Asked for again only after the br variant was stored, which shows that storing one variant
    // did not replace the other.
    const TFetched GzipAgain = Fetch(Nginx.HttpUrl("/cache/vary"), Cached(), Encoding("gzip"));
    const TFetched BrAgain = Fetch(Nginx.HttpUrl("/cache/vary"), Cached(), Encoding("br"));
    EXPECT_EQ("encoding: gzip\n", Gzip.Body);
    EXPECT_EQ("encoding: br\n", Br.Body);
    EXPECT_FALSE(Br.FromCache) << "another Accept-Encoding is another variant";
    EXPECT_TRUE(GzipAgain.FromCache);
    EXPECT_EQ("encoding: gzip\n", GzipAgain.Body);
    EXPECT_TRUE(BrAgain.FromCache);
    EXPECT_EQ("encoding: br\n", BrAgain.Body);
    // Four fetches, two requests: only the first of each encoding reached nginx.
    EXPECT_EQ(Before + 2, WaitForLogLines("/cache/vary", Before + 2).size());
}

// ---- What a hit looks like to a program ----

// A server that counts what reaches it and answers with the fields a test gives.
class TCounting {
public:
    // The handlers use this object from the server's side, so the mutex and the maps must exist
    // before the server is built and outlive it. The order of the members takes care of both.
    TCounting()
        : FServer([this](httplib::Server& S) {
              // One pattern takes every path, so requests for paths without a route are counted as
              // well and get their 404 from Answer.
              S.Get(".*", [this](const httplib::Request& Q, httplib::Response& R) { Answer(Q, R); });
              S.Post(".*", [this](const httplib::Request& Q, httplib::Response& R) { Answer(Q, R); });
          }) {}
    std::string Url(const std::string& APath) { return FServer.Url(APath); }
    /// How a path answers: fields, body and status; for If-None-Match equal to its ETag, a 304
    /// with the fields of ANotModified.
    void Set(const std::string& APath, std::vector<std::pair<std::string, std::string>> AFields, std::string ABody,
             int AStatus = 200, std::vector<std::pair<std::string, std::string>> ANotModified = {}) {
        // Requests may be answered while a test changes a route, so both sides take the lock.
        std::lock_guard<std::mutex> Lock(FMutex);
        // Replaces the whole route but leaves the counters alone: a test can change a resource
        // halfway and go on counting from where it was.
        FRoutes[APath] = {std::move(AFields), std::move(ABody), AStatus, std::move(ANotModified)};
    }
    /// The GET requests for APath that reached the server.
    int Count(const std::string& APath) {
        std::lock_guard<std::mutex> Lock(FMutex);
        // The method is part of the key, so a POST to the same path does not change this number. A
        // path never asked for gives 0.
        return FCounts["GET " + APath];
    }
    // The field as the latest request for the path carried it, whatever its method. Empty both
    // when that request had none and when there was no request.
    std::string LastIfNoneMatch(const std::string& APath) {
        std::lock_guard<std::mutex> Lock(FMutex);
        return FIfNoneMatch[APath];
    }

private:
    struct TRoute {
        std::vector<std::pair<std::string, std::string>> Fields;
        std::string Body;
        int Status = 200;
        // Sent in place of Fields when the route has an ETag and the request's If-None-Match
        // equals it. The 304 carries nothing else of the route, so a test decides here which
        // stored fields are freshened.
        std::vector<std::pair<std::string, std::string>> NotModified;
    };
    void Answer(const httplib::Request& Q, httplib::Response& R) {
        // Held to the end of the function because Route below refers into the map, where Set could
        // otherwise assign a new route in the middle of an answer.
        std::lock_guard<std::mutex> Lock(FMutex);
        ++FCounts[Q.method + " " + Q.path];   // counted before the answer leaves
        FIfNoneMatch[Q.path] = Q.get_header_value("If-None-Match");
        auto It = FRoutes.find(Q.path);
        if (It == FRoutes.end()) {
            R.status = 404;
            return;
        }
        const TRoute& Route = It->second;
        std::string ETag;
        for (const auto& [Name, Value] : Route.Fields)
            if (Name == "ETag") ETag = Value;
        // The whole field is compared as text, so a list of tags or a weak form would not match.
        // The check for an empty tag keeps a route without an ETag from answering 304 to a request
        // without the field.
        if (!ETag.empty() && Q.get_header_value("If-None-Match") == ETag) {
            R.status = 304;
            for (const auto& [Name, Value] : Route.NotModified) R.set_header(Name, Value);
            return;
        }
        R.status = Route.Status;
        for (const auto& [Name, Value] : Route.Fields) R.set_header(Name, Value);
        R.set_content(Route.Body, "application/octet-stream");
    }
    std::mutex FMutex;
    std::map<std::string, TRoute> FRoutes;
    std::map<std::string, int> FCounts;
    std::map<std::string, std::string> FIfNoneMatch;
    peers::THttpServer FServer;   // last: stopped before the maps go
};

TEST_F(Cache, AHitFiresNoNetworkEventAndTheBodyComesInChunksAfterStartReturns) {
    TCounting Server;
    // 102407 bytes, which is no multiple of 16384: six full chunks make 98304 and 4103 bytes
    // remain, so the last chunk of the hit has to be a short one.
    const std::string Body = peers::PatternData(0, 100 * 1024 + 7);
    Server.Set("/body", {{"Cache-Control", "max-age=3600"}, {"X-Mark", "stored"}}, Body);
    const TFetched First = Fetch(Server.Url("/body"));
    ASSERT_EQ(Body, First.Body);
    EXPECT_GT(First.NetworkEvents, 0);

    const TFetched Hit = Fetch(Server.Url("/body"));
    EXPECT_TRUE(Hit.Started);
    EXPECT_EQ(0, Hit.EventsBeforeStart) << "Start fires nothing before it returns";
    // A hit looks asynchronous like any other request: Start reports it as pending and the events
    // follow later.
    EXPECT_EQ(transport::ERROR_IO_PENDING, Hit.ErrorAfterStart);
    EXPECT_EQ(1, Server.Count("/body"));
    EXPECT_TRUE(Hit.FromCache);
    EXPECT_EQ(0, Hit.NetworkEvents);
    EXPECT_EQ(1, Hit.Completes);
    EXPECT_TRUE(Hit.Errors.empty());
    EXPECT_EQ(0u, Hit.ErrorAtComplete);
    EXPECT_EQ(200u, Hit.Status);
    EXPECT_EQ(Body, Hit.Body);
    uint64_t Sum = 0;
    // No chunk may pass 16 KiB, and together they must give the body exactly, so a lost or
    // repeated chunk shows in the sum.
    for (uint32_t Chunk : Hit.Chunks) {
        EXPECT_LE(Chunk, 16384u);
        Sum += Chunk;
    }
    EXPECT_EQ(Body.size(), Sum);
    EXPECT_NE(std::string::npos, Hit.Headers.find("X-Mark: stored")) << Hit.Headers;
    EXPECT_NE(std::string::npos, Hit.Headers.find("\r\nAge: ")) << "a stored response tells its age";
}

// A body kept decoded (Decompress) is not what a program that takes the bytes as sent may get
// under the same headers, which still say Content-Encoding: the two are stored apart.
TEST_F(Cache, ADecodedBodyIsAVariantOfItsOwn) {
    TCounting Server;
    const std::string Text = peers::SampleText(20000);
    const std::string Coded = peers::Encode(peers::TCoding::Gzip, Text);
    // The answer has no Vary field, so nothing from the server tells the two forms apart; the
    // separation has to come from the cache itself.
    Server.Set("/coded", {{"Cache-Control", "max-age=3600"}, {"Content-Encoding", "gzip"}}, Coded);
    const auto Decoding = [](TOstrel& H) { H.SetDecompress(true); };
    const TFetched Decoded = Fetch(Server.Url("/coded"), Cached(), Decoding);
    ASSERT_EQ(Text, Decoded.Body);
    // The same URL without Decompress. The decoded body is stored and fresh by now, yet this must
    // reach the server, which brings its count to 2.
    const TFetched AsSent = Fetch(Server.Url("/coded"));
    EXPECT_EQ(Coded, AsSent.Body) << "the decoded body under a Content-Encoding header";
    EXPECT_FALSE(AsSent.FromCache);
    EXPECT_EQ(2, Server.Count("/coded"));
    // Each form is then a hit of its own.
    const TFetched DecodedAgain = Fetch(Server.Url("/coded"), Cached(), Decoding);
    EXPECT_TRUE(DecodedAgain.FromCache);
    EXPECT_EQ(Text, DecodedAgain.Body);
    const TFetched AsSentAgain = Fetch(Server.Url("/coded"));
    EXPECT_TRUE(AsSentAgain.FromCache);
    EXPECT_EQ(Coded, AsSentAgain.Body);
    EXPECT_EQ(2, Server.Count("/coded"));
}

TEST_F(Cache, ABodyTheProgramEmptiesChunkByChunkIsStoredWhole) {
    TCounting Server;
    const std::string Body = peers::PatternData(0, 300 * 1024);
    Server.Set("/streamed", {{"Cache-Control", "max-age=3600"}}, Body);
    const auto Streaming = [](TOstrel& AHttp) {
        // Clearing the stream at every data event means the whole body is never in it at once, so
        // what is stored cannot be taken from the stream at the end.
        AHttp.SetOnDataAvailable([](vcl::TObject* S) { static_cast<TOstrel*>(S)->ResponseStream()->Clear(); });
    };
    Fetch(Server.Url("/streamed"), Cached(), Streaming);
    // Fetched without the clearing handler, so the body can be compared in full with what was
    // stored.
    const TFetched Hit = Fetch(Server.Url("/streamed"));
    EXPECT_TRUE(Hit.FromCache);
    EXPECT_EQ(Body, Hit.Body);
    EXPECT_EQ(1, Server.Count("/streamed"));
    // A body larger than a quarter of the cache is not stored.
    SetHttpCache(Dir, 4 * 100 * 1024);
    Server.Set("/large", {{"Cache-Control", "max-age=3600"}}, Body);
    Fetch(Server.Url("/large"), Cached(), Streaming);
    EXPECT_FALSE(Fetch(Server.Url("/large")).FromCache);
    EXPECT_EQ(2, Server.Count("/large"));
}

TEST_F(Cache, StopOnAHitEndsItLikeANetworkRead) {
    TCounting Server;
    // 4 MiB is 256 chunks of 16384 bytes, so a Stop in the first data event leaves nearly all of
    // it undelivered.
    const std::string Body = peers::PatternData(0, 4 << 20);
    Server.Set("/big", {{"Cache-Control", "max-age=3600"}}, Body);
    ASSERT_EQ(Body.size(), Fetch(Server.Url("/big")).Body.size());
    const TFetched Stopped = Fetch(Server.Url("/big"), Cached(), [](TOstrel& AHttp) {
        AHttp.SetOnDataAvailable([](vcl::TObject* S) { static_cast<TOstrel*>(S)->Stop(); });
    });
    EXPECT_TRUE(Stopped.FromCache);
    EXPECT_EQ(1, Stopped.Completes);
    EXPECT_EQ(0u, Stopped.ErrorAtComplete);
    EXPECT_LT(Stopped.Body.size(), Body.size());
    // Stop takes effect between chunks: what was delivered is a whole number of them, not a part
    // of one.
    EXPECT_EQ(0u, Stopped.Body.size() % 16384);
    // Stopping a hit must leave the stored entry as it was, so the next request is again served
    // whole and the server's count stays at 1.
    const TFetched Again = Fetch(Server.Url("/big"));
    EXPECT_TRUE(Again.FromCache);
    EXPECT_EQ(Body, Again.Body);
    EXPECT_EQ(1, Server.Count("/big"));
}

TEST_F(Cache, AComponentThatFreesItselfGoesAfterAHit) {
    TCounting Server;
    Server.Set("/free", {{"Cache-Control", "max-age=3600"}}, "free me");
    ASSERT_EQ("free me", Fetch(Server.Url("/free")).Body);
    bool Completed = false, FromCache = false;
    // A weak pointer watches the core without keeping it alive; that it expires is the proof that
    // the component really went.
    std::weak_ptr<detail::TOstrelCore> Core;
    {
        // Never deleted here: with FreeOnTerminate set the component frees itself. The pointer is
        // confined to this block because it may dangle once events are pumped.
        auto* Http = new TOstrel(nullptr);
        Http->SetURL(Server.Url("/free"));
        Http->SetInternetFlags(Cached());
        Http->SetFreeOnTerminate(true);
        Http->SetOnRequestComplete([&](vcl::TObject* S) {
            Completed = true;
            FromCache = static_cast<TOstrel*>(S)->FromCache();
        });
        // Taken before Start, while the component certainly still exists.
        Core = TOstrelTestAccess::Core(*Http);
        ASSERT_TRUE(Http->Start());
    }
    // Both conditions are needed: completion alone would not show the release, and the expiry
    // alone would not show that the request had completed.
    EXPECT_TRUE(PumpUntil([&] { return Completed && Core.expired(); }));
    EXPECT_TRUE(FromCache);
}

// ---- Age, Date and validation, against the counting server ----

TEST_F(Cache, AgeAndDateDecideFreshness) {
    TCounting Server;
    // Read once, so that the dates of all rows are relative to the same moment.
    const time_t Now = std::time(nullptr);
    struct TRow {
        const char* Path;
        std::vector<std::pair<std::string, std::string>> Fields;
        bool Fresh;
    };
    // A row is fresh while its age is below its lifetime. An Age of 100 is past max-age=60, and so
    // is the age of 3600 that follows from a Date an hour back. Without explicit freshness a tenth
    // of the time from Last-Modified to Date counts: ten days for the 100-day file, half a second
    // for the 5-second one.
    const std::vector<TRow> Rows = {
        {"/fresh", {{"Cache-Control", "max-age=3600"}, {"Date", HttpDate(Now)}}, true},
        {"/old-age", {{"Cache-Control", "max-age=60"}, {"Age", "100"}}, false},       // corrected age
        {"/old-date", {{"Cache-Control", "max-age=60"}, {"Date", HttpDate(Now - 3600)}}, false},   // apparent age
        {"/expires", {{"Expires", HttpDate(Now + 3600)}, {"Date", HttpDate(Now)}}, true},
        {"/expires-bad", {{"Expires", "0"}}, false},
        {"/heuristic", {{"Last-Modified", HttpDate(Now - 100 * 86400)}, {"Date", HttpDate(Now)}}, true},
        {"/heuristic-young", {{"Last-Modified", HttpDate(Now - 5)}, {"Date", HttpDate(Now)}}, false},
        {"/heuristic-500", {{"Last-Modified", HttpDate(Now - 100 * 86400)}}, false},   // not cacheable by default
    };
    // The one row with status 500 has the same old Last-Modified as "/heuristic", so only the
    // status can make the difference.
    for (const TRow& Row : Rows) Server.Set(Row.Path, Row.Fields, "aged", std::string(Row.Path) == "/heuristic-500" ? 500 : 200);
    for (const TRow& Row : Rows) {
        SCOPED_TRACE(Row.Path);
        Fetch(Server.Url(Row.Path));
        const TFetched Second = Fetch(Server.Url(Row.Path));
        // No route here has an ETag, so the server never answers 304: a stale entry always comes
        // back as a full 200, FromCache is false and the count goes to 2.
        EXPECT_EQ(Row.Fresh, Second.FromCache);
        EXPECT_EQ(Row.Fresh ? 1 : 2, Server.Count(Row.Path));
    }
}

TEST_F(Cache, A304FreshensTheStoredFieldsAndServesTheStoredBodyAs200) {
    TCounting Server;
    // With max-age=0 the response is stored but stale at once, so the second fetch must validate
    // it. The 304 brings a new max-age and X-Version, which is how the test sees that its fields
    // were taken over.
    Server.Set("/v", {{"Cache-Control", "max-age=0"}, {"ETag", "\"v1\""}, {"X-Version", "1"}}, "the stored body", 200,
               {{"Cache-Control", "max-age=3600"}, {"X-Version", "2"}, {"ETag", "\"v1\""}});
    ASSERT_EQ("the stored body", Fetch(Server.Url("/v")).Body);
    const TFetched Validated = Fetch(Server.Url("/v"));
    EXPECT_EQ(2, Server.Count("/v"));
    EXPECT_EQ("\"v1\"", Server.LastIfNoneMatch("/v"));
    EXPECT_TRUE(Validated.FromCache);
    EXPECT_GT(Validated.NetworkEvents, 0) << "the validation went out";
    EXPECT_EQ(200u, Validated.Status);
    EXPECT_EQ("the stored body", Validated.Body);
    EXPECT_NE(std::string::npos, Validated.Headers.find("X-Version: 2")) << Validated.Headers;
    // The old value must be gone as well; adding the new field beside it would leave two.
    EXPECT_EQ(std::string::npos, Validated.Headers.find("X-Version: 1")) << Validated.Headers;
    // A search backwards from position 0 can match only at the start, so this checks that the
    // headers begin with the stored status line and not with that of the 304.
    EXPECT_EQ(0u, Validated.Headers.rfind("HTTP/1.1 200", 0)) << Validated.Headers;
    // The 304's max-age now holds: the third is a hit.
    const TFetched Third = Fetch(Server.Url("/v"));
    EXPECT_TRUE(Third.FromCache);
    EXPECT_EQ(0, Third.NetworkEvents);
    EXPECT_EQ(2, Server.Count("/v"));
    // A changed resource answers 200, which replaces the stored one.
    Server.Set("/v", {{"Cache-Control", "max-age=3600"}, {"ETag", "\"v2\""}}, "a new body");
    // The 304 made the entry fresh for an hour, so the change would go unnoticed without
    // ifResynchronize. The request then carries "v1", which no longer matches, and the 200 takes
    // the place of the stored response.
    Fetch(Server.Url("/v"), Cached({ifResynchronize}));
    const TFetched Replaced = Fetch(Server.Url("/v"));
    EXPECT_TRUE(Replaced.FromCache);
    EXPECT_EQ("a new body", Replaced.Body);
    EXPECT_EQ(3, Server.Count("/v"));
}

TEST_F(Cache, RequestDirectivesAskForValidationOrForbidStorage) {
    TCounting Server;
    Server.Set("/r", {{"Cache-Control", "max-age=3600"}, {"ETag", "\"r\""}}, "directives");
    // Makes a setup that adds one header line to the request, so each case differs from a plain
    // fetch in that line alone.
    const auto Field = [](const char* ALine) { return [ALine](TOstrel& AHttp) { AHttp.RequestHeaders()->Add(ALine); }; };
    EXPECT_FALSE(Fetch(Server.Url("/r"), Cached(), Field("Cache-Control: no-store")).FromCache);
    // This fetch finds nothing stored, goes out as the second request and stores the response,
    // which makes the next plain fetch the first hit.
    EXPECT_FALSE(Fetch(Server.Url("/r")).FromCache) << "no-store in the request: nothing was stored";
    EXPECT_EQ(2, Server.Count("/r"));
    EXPECT_TRUE(Fetch(Server.Url("/r")).FromCache);
    EXPECT_EQ(2, Server.Count("/r"));
    // The stored response is fresh for an hour, so each of these lines alone must be what sends
    // the request. The server's 304 then lets the stored body be served.
    for (const char* Line : {"Cache-Control: no-cache", "Pragma: no-cache", "Cache-Control: max-age=0"}) {
        SCOPED_TRACE(Line);
        const int Before = Server.Count("/r");
        const TFetched Validated = Fetch(Server.Url("/r"), Cached(), Field(Line));
        EXPECT_EQ(Before + 1, Server.Count("/r"));
        EXPECT_EQ("\"r\"", Server.LastIfNoneMatch("/r"));
        EXPECT_TRUE(Validated.FromCache);
        EXPECT_EQ("directives", Validated.Body);
    }
    // A program that sends its own conditional makes the exchange its own.
    const TFetched Own = Fetch(Server.Url("/r"), Cached(), Field("If-None-Match: \"r\""));
    // The program sees the 304 as it came, not turned into a 200 with the stored body, although
    // the cache holds a matching entry.
    EXPECT_EQ(304u, Own.Status);
    EXPECT_FALSE(Own.FromCache);
}

// ---- What is never stored ----

TEST_F(Cache, AFailedStoppedOrShortBodyIsNeverStored) {
    // These fields would let the response be kept for an hour, so the body that never came whole
    // is the only reason left for not storing it.
    const std::string Fields = "Cache-Control: max-age=3600\r\n";
    // Content-Length 1000, 500 bytes, then the connection closes.
    peers::TRawServer Short({{peers::TRawStep::Read(),
                              peers::TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n" + Fields + "\r\n" +
                                                    std::string(500, 'x')),
                              peers::TRawStep::Close()}});
    // The server closes after 500 of the 1000 bytes announced, which must be reported as an error.
    // The second fetch shows by reaching the server that the half was not kept.
    const TFetched Cut = Fetch(Short.Url("/short"));
    EXPECT_FALSE(Cut.Errors.empty());
    Fetch(Short.Url("/short"));
    EXPECT_EQ(2u, Short.Requests().size()) << "a cut body was not stored";

    // A body stopped in the middle.
    peers::TRawServer Slow({{peers::TRawStep::Read(),
                             peers::TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n" + Fields + "\r\n" +
                                                   std::string(500, 'x')),
                             peers::TRawStep::Sleep(3000), peers::TRawStep::Send(std::string(500, 'x')),
                             peers::TRawStep::Close()}});
    // Stop comes with the first data, while the server sleeps for 3 seconds before the other half.
    // It ends in a completion and not a failure, and still nothing may be stored.
    const TFetched Stopped = Fetch(Slow.Url("/slow"), Cached(), [](TOstrel& AHttp) {
        AHttp.SetOnDataAvailable([](vcl::TObject* S) { static_cast<TOstrel*>(S)->Stop(); });
    });
    EXPECT_EQ(1, Stopped.Completes);
    // Only the arrival of this request matters, not its answer, so a receive timeout of 100 ms
    // saves waiting out the server's sleep.
    Fetch(Slow.Url("/slow"), Cached({ifNoUi}), [](TOstrel& AHttp) { AHttp.SetReceiveTimeout(100); });
    EXPECT_EQ(2u, Slow.Requests().size()) << "a stopped body was not stored";

    // A 206 and a whole body that is stored, on the same server.
    TCounting Server;
    // Whole as a message, and allowed to be kept by its max-age, but only a part of the resource:
    // bytes 0 to 3 of 10.
    Server.Set("/partial", {{"Cache-Control", "max-age=3600"}, {"Content-Range", "bytes 0-3/10"}}, "part", 206);
    Fetch(Server.Url("/partial"));
    Fetch(Server.Url("/partial"));
    EXPECT_EQ(2, Server.Count("/partial"));
}

// ---- Invalidation ----

TEST_F(Cache, ASuccessfulUnsafeRequestInvalidatesItsUrlAndLocationsOnTheSameHost) {
    TCounting Server;
    // Each path answers with itself as the body and is stored as fresh for an hour, so a later
    // miss can come only from an invalidation.
    for (const char* Path : {"/a", "/b", "/c", "/d"}) Server.Set(Path, {{"Cache-Control", "max-age=3600"}}, Path);
    for (const char* Path : {"/a", "/b", "/c", "/d"}) Fetch(Server.Url(Path));
    const auto Post = [](TOstrel& AHttp) {
        AHttp.SetMethod("POST");
        AHttp.SetText("x");
    };
    // /a itself; /b named by Location, /c by Content-Location; /d by a Location on another host.
    Server.Set("/post-b", {{"Location", "/b"}, {"Content-Location", "http://localhost:1/d"}}, "", 201);
    // A relative reference: "c" against "/post-c" gives "/c".
    Server.Set("/post-c", {{"Content-Location", "c"}}, "", 200);
    // Names "/a" but fails with 500, so it must leave "/a" alone.
    Server.Set("/post-fail", {{"Location", "/a"}}, "", 500);
    Fetch(Server.Url("/a"), Cached(), Post);
    Fetch(Server.Url("/post-b"), Cached(), Post);
    Fetch(Server.Url("/post-c"), Cached(), Post);
    for (const char* Path : {"/a", "/b", "/c"}) {
        SCOPED_TRACE(Path);
        // The miss also stores the response again, which the last check on "/a" needs. The count
        // of 2 holds for "/a" too, since its POST is counted under another key.
        EXPECT_FALSE(Fetch(Server.Url(Path)).FromCache);
        EXPECT_EQ(2, Server.Count(Path));
    }
    EXPECT_TRUE(Fetch(Server.Url("/d")).FromCache) << "another host's URL stays";
    // A failed unsafe request invalidates nothing.
    Fetch(Server.Url("/post-fail"), Cached(), Post);
    // "/a" was stored again by the loop above, so it would be a miss here had the failed POST
    // dropped it.
    EXPECT_TRUE(Fetch(Server.Url("/a")).FromCache);
}

// ---- When the server cannot be reached ----

TEST_F(Cache, IfCacheIfNetFailAnswersFromTheStoreWhenTheServerCannotBeReached) {
    // Kept outside the block because the URLs are still needed when the server that made them is
    // gone.
    std::string Url, Strict;
    {
        TCounting Server;
        // Stale as soon as it is stored, so every later use has to ask the server first, which
        // then cannot be reached.
        Server.Set("/offline", {{"Cache-Control", "max-age=0"}, {"ETag", "\"o\""}}, "stored for offline");
        Server.Set("/strict", {{"Cache-Control", "max-age=0, must-revalidate"}, {"ETag", "\"s\""}}, "strict");
        Url = Server.Url("/offline");
        Strict = Server.Url("/strict");
        Fetch(Url);
        Fetch(Strict);
    }   // the server is gone: connections are refused
    // ifReload by itself passes over the store; together with ifCacheIfNetFail the stored response
    // must still be used once the connection has failed.
    for (TInternetFlags Flags : {Cached({ifCacheIfNetFail}), Cached({ifCacheIfNetFail, ifReload})}) {
        const TFetched Offline = Fetch(Url, Flags);
        EXPECT_TRUE(Offline.FromCache);
        // The failed connection is not shown to the program: no error event, one completion and
        // status 200.
        EXPECT_TRUE(Offline.Errors.empty());
        EXPECT_EQ(1, Offline.Completes);
        EXPECT_EQ(0u, Offline.ErrorAtComplete);
        EXPECT_EQ(200u, Offline.Status);
        EXPECT_EQ("stored for offline", Offline.Body);
    }
    // The control case: without the flag the same stored entry is of no help and the connection
    // error is reported.
    const TFetched Plain = Fetch(Url);
    EXPECT_EQ(std::vector<uint32_t>{transport::ERROR_INTERNET_CANNOT_CONNECT}, Plain.Errors);
    EXPECT_FALSE(Plain.FromCache);
    const TFetched MustRevalidate = Fetch(Strict, Cached({ifCacheIfNetFail}));
    EXPECT_EQ(std::vector<uint32_t>{transport::ERROR_INTERNET_CANNOT_CONNECT}, MustRevalidate.Errors)
        << "must-revalidate: never served stale";
    EXPECT_FALSE(MustRevalidate.FromCache);
}

// ---- The store ----

TEST_F(Cache, ADamagedIndexOrAMissingBodyIsAMiss) {
    TCounting Server;
    Server.Set("/s", {{"Cache-Control", "max-age=3600"}}, "stored");
    Fetch(Server.Url("/s"));
    // Bodies are written by a worker. Without this wait the loop below could run before the file
    // is there and remove nothing.
    Flush();
    // The body files go: the next request is a miss, then stored again.
    for (const auto& File : std::filesystem::directory_iterator(Dir + "/bodies")) std::filesystem::remove(File);
    // The index still has its row, but the body it names is gone. That has to count as a miss and
    // fetch the body again, not give an error or an empty body.
    const TFetched Missing = Fetch(Server.Url("/s"));
    EXPECT_FALSE(Missing.FromCache);
    EXPECT_EQ("stored", Missing.Body);
    EXPECT_TRUE(Fetch(Server.Url("/s")).FromCache);

    // An index that is no database: a miss, never a failure; a new index is made.
    SetHttpCache("", 0);
    // The write-ahead log and shared-memory files go together with the database they belong to, so
    // that the file written next stands alone. Removing one that does not exist is no error.
    for (const char* Name : {"/index.db", "/index.db-wal", "/index.db-shm"}) std::filesystem::remove(Dir + Name);
    {
        FILE* File = std::fopen((Dir + "/index.db").c_str(), "wb");
        ASSERT_NE(nullptr, File);
        // 8192 equal bytes, which lack the header every SQLite database starts with.
        const std::string Junk(8192, '\x5a');
        std::fwrite(Junk.data(), 1, Junk.size(), File);
        std::fclose(File);
    }
    SetHttpCache(Dir, 64 << 20);
    const TFetched Damaged = Fetch(Server.Url("/s"));
    EXPECT_EQ(1, Damaged.Completes);
    EXPECT_TRUE(Damaged.Errors.empty());
    EXPECT_FALSE(Damaged.FromCache);
    EXPECT_TRUE(Fetch(Server.Url("/s")).FromCache);
    // The first fetch, the one without its body and the one without its index went out; the two in
    // between and after were hits.
    EXPECT_EQ(3, Server.Count("/s"));
}

TEST_F(Cache, EvictionKeepsTheTotalUnderTheLimitDroppingTheLeastRecentlyUsed) {
    // Of bodies of 10240 bytes six fit into 65536 (61440) and a seventh does not (71680), so ten
    // must cause evictions. Each is also below a quarter of the limit, 16384, and so may be stored
    // at all.
    SetHttpCache(Dir, 64 * 1024);
    TCounting Server;
    const std::string Body(10 * 1024, 'e');
    for (int I = 0; I < 10; ++I) Server.Set("/e" + std::to_string(I), {{"Cache-Control", "max-age=3600"}}, Body);
    for (int I = 0; I < 10; ++I) {
        Fetch(Server.Url("/e" + std::to_string(I)));
        Flush();   // one at a time, so that their order of use is the order of the loop
        if (I == 4) {   // /e0 is used again: the least recently used is now /e1
            EXPECT_TRUE(Fetch(Server.Url("/e0")).FromCache);
            Flush();
        }
    }
    // A connection of the test's own to the same directory, opened after the last Flush so that it
    // sees the work of all ten fetches.
    auto Index = cache::TIndex::Open(Dir, false, 1000);
    ASSERT_NE(nullptr, Index);
    EXPECT_LE(Index->TotalBytes(), 64u * 1024);
    // The lower bound catches eviction that drops far more than it needs to: more than four
    // bodies' worth must remain.
    EXPECT_GT(Index->TotalBytes(), 40u * 1024);
    EXPECT_TRUE(Fetch(Server.Url("/e9")).FromCache);
    EXPECT_TRUE(Fetch(Server.Url("/e0")).FromCache);
    // Checked last on purpose: this miss stores "/e1" again, which may evict another entry and so
    // spoil the two checks for hits above.
    EXPECT_FALSE(Fetch(Server.Url("/e1")).FromCache);
    Flush();
    size_t Files = 0;
    for ([[maybe_unused]] const auto& File : std::filesystem::directory_iterator(Dir + "/bodies")) ++Files;
    EXPECT_LE(Files, 7u) << "evicted bodies are removed";
}

// Two connections are open at the same time, and each is used once to write and once to read, so a
// change must be seen in both directions without reopening.
TEST_F(Cache, TwoConnectionsShareOneDirectory) {
    // As two processes would: one writes through its own connection, the other reads at once.
    auto Writer = cache::TIndex::Open(Dir, false, 1000);
    auto Reader = cache::TIndex::Open(Dir, false, 1000);
    ASSERT_TRUE(Writer && Reader);
    cache::TEntry Entry;
    Entry.Key = "GET http://127.0.0.1:1/shared";
    // NewName gives another name at each call, even for the same key, so a replacement never
    // writes over the body file the old row names.
    Entry.Name = cache::TStore::NewName(Entry.Key, "");
    Entry.Headers = "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\n";
    std::vector<std::string> Replaced;
    ASSERT_TRUE(Writer->Put(Entry, 1, Replaced));
    std::vector<cache::TEntry> Found;
    ASSERT_TRUE(Reader->Find(Entry.Key, Found));
    ASSERT_EQ(1u, Found.size());
    EXPECT_EQ(Entry.Name, Found[0].Name);
    // A second write of the key replaces the row and names the file that is no longer used.
    cache::TEntry Newer = Entry;
    Newer.Name = cache::TStore::NewName(Entry.Key, "");
    // The same key with the same variant replaces the row. The name of the old file is handed
    // back, since the index row was the only thing that led to it.
    ASSERT_TRUE(Reader->Put(Newer, 2, Replaced));
    EXPECT_EQ(std::vector<std::string>{Entry.Name}, Replaced);
    // Emptied so that the size check below counts only the rows of this lookup.
    Found.clear();
    ASSERT_TRUE(Writer->Find(Entry.Key, Found));
    ASSERT_EQ(1u, Found.size());
    EXPECT_EQ(Newer.Name, Found[0].Name);
}

// ---- The decisions, case by case ----

TEST(CachePolicy, FreshnessAndAge) {
    using cache::THeaderLines;
    // A fixed time, so the results do not depend on the clock or on how long the test takes.
    const int64_t T = 1700000000;
    const auto D = [](int64_t AWhen) { return HttpDate(static_cast<time_t>(AWhen)); };
    struct TRow {
        THeaderLines Lines;
        int64_t Lifetime;   // with heuristics
        // The request took 2 seconds and the response has been held for 10, which makes 12 where
        // neither Date nor Age adds anything. Age: 30 gives 30 + 2 + 10 = 42. A Date 20 seconds
        // before receipt gives 20 + 10 = 30, because 20 is more than the 2 seconds of the request
        // and the larger one counts.
        int64_t Age;        // requested at T - 2, received at T, now T + 10
    };
    // Lifetimes follow an order: max-age wins over Expires, Expires counts from Date (T + 50 less
    // T - 20 is 70), and a tenth of the time since Last-Modified comes last (1000 gives 100).
    // s-maxage is ignored, as it is meant for shared caches. A value that cannot be read gives 0,
    // and the 302 gets no heuristic.
    const std::vector<TRow> Rows = {
        {{"HTTP/1.1 200 OK", "Cache-Control: max-age=100", "Date: " + D(T)}, 100, 12},
        {{"HTTP/1.1 200 OK", "Cache-Control: max-age=100, s-maxage=5", "Age: 30", "Date: " + D(T)}, 100, 42},
        {{"HTTP/1.1 200 OK", "Cache-Control: max-age=\"7\""}, 7, 12},
        {{"HTTP/1.1 200 OK", "Cache-Control: max-age=abc"}, 0, 12},
        {{"HTTP/1.1 200 OK", "Expires: " + D(T + 50), "Date: " + D(T - 20)}, 70, 30},
        {{"HTTP/1.1 200 OK", "Expires: yesterday"}, 0, 12},
        {{"HTTP/1.1 200 OK", "Date: " + D(T), "Last-Modified: " + D(T - 1000)}, 100, 12},
        {{"HTTP/1.1 302 Found", "Date: " + D(T), "Last-Modified: " + D(T - 1000)}, 0, 12},
        {{"HTTP/1.1 200 OK", "Cache-Control: max-age=100", "Expires: " + D(T + 5000)}, 100, 12},
    };
    for (const TRow& Row : Rows) {
        SCOPED_TRACE(cache::JoinLines(Row.Lines));
        EXPECT_EQ(Row.Lifetime, cache::FreshnessLifetime(Row.Lines, T, true));
        EXPECT_EQ(Row.Age, cache::CurrentAge(Row.Lines, T - 2, T, T + 10));
    }
    // Row 6 is the 200 with only Date and Last-Modified, whose lifetime of 100 was purely
    // heuristic. The index is fixed, so a row inserted before it would shift the case.
    EXPECT_EQ(0, cache::FreshnessLifetime(Rows[6].Lines, T, false)) << "no heuristic when it is not allowed";
}

TEST(CachePolicy, StorageFreshenedFieldsVaryAndTargets) {
    using cache::THeaderLines;
    const THeaderLines Ok = {"HTTP/1.1 200 OK"};
    EXPECT_TRUE(cache::Storable("GET", {}, Ok));
    // Neither Authorization nor private prevents storing, as the rules allow for a cache that
    // serves a single user.
    EXPECT_TRUE(cache::Storable("GET", {"Authorization: Basic x"}, {"HTTP/1.1 200 OK", "Cache-Control: private"}));
    EXPECT_FALSE(cache::Storable("POST", {}, Ok));
    EXPECT_FALSE(cache::Storable("GET", {"Cache-Control: no-store"}, Ok));
    EXPECT_FALSE(cache::Storable("GET", {}, {"HTTP/1.1 200 OK", "Cache-Control: private, no-store"}));
    EXPECT_FALSE(cache::Storable("GET", {}, {"HTTP/1.1 206 Partial Content", "Cache-Control: max-age=60"}));
    // A 302 may be kept only with explicit freshness, which the next line adds; a plain 200 needs
    // none.
    EXPECT_FALSE(cache::Storable("GET", {}, {"HTTP/1.1 302 Found"}));
    EXPECT_TRUE(cache::Storable("GET", {}, {"HTTP/1.1 302 Found", "Cache-Control: max-age=60"}));
    EXPECT_FALSE(cache::Storable("GET", {}, {"HTTP/1.1 200 OK", "Vary: *"}));

    // X-A from the 304 replaces both stored lines of that name, whatever their case, and goes to
    // the end. The stored status line and Content-Length stay, since they describe the stored
    // body, and Connection is not taken over because it concerns only that one connection.
    const THeaderLines Freshened = cache::Freshened(
        {"HTTP/1.1 200 OK", "Content-Length: 5", "ETag: \"a\"", "X-A: 1", "x-a: 2", "X-B: b"},
        {"HTTP/1.1 304 Not Modified", "X-A: 3", "Content-Length: 0", "Connection: close"});
    EXPECT_EQ((THeaderLines{"HTTP/1.1 200 OK", "Content-Length: 5", "ETag: \"a\"", "X-B: b", "X-A: 3"}), Freshened);

    // The names of all Vary lines are put in lower case, sorted and freed of duplicates, so the
    // order or case a server uses does not make a different list.
    EXPECT_EQ("accept-encoding,user-agent", cache::VaryNames({"HTTP/1.1 200 OK", "Vary: User-Agent", "vary: accept-encoding, User-Agent"}));
    // A single * outweighs the other names.
    EXPECT_EQ("*", cache::VaryNames({"HTTP/1.1 200 OK", "Vary: Accept, *"}));
    const auto Fields = [](const std::string& AName) { return AName == "accept-encoding" ? std::string("gzip ,  br") : std::string(); };
    // Blanks around the commas are removed, so "gzip ,  br" and "gzip,br" are the same variant. A
    // field the request lacks still gets its line, with nothing after the colon.
    EXPECT_EQ("accept-encoding: gzip,br\nuser-agent: \n", cache::VariantOf("accept-encoding,user-agent", Fields));

    // A relative reference replaces the last segment of the base path, and the query of the base
    // is dropped.
    EXPECT_EQ("http://a:80/x/b", cache::SameHostTarget("http://a:80/x/y?q", "b"));
    EXPECT_EQ("http://a:80/b", cache::SameHostTarget("http://a:80/x/y", "/b#frag"));
    // Only the host name has to agree, without regard to case: scheme and port may differ. The
    // result is in normal form, with the default port and the path "/" written out.
    EXPECT_EQ("https://a:443/", cache::SameHostTarget("http://a:80/x", "https://A"));
    // An empty result means another host, so there is nothing to invalidate.
    EXPECT_EQ("", cache::SameHostTarget("http://a:80/x", "http://b/x"));
    // Scheme and host are put in lower case and the user part and fragment are dropped, while the
    // query stays, since it selects another resource.
    EXPECT_EQ("http://h:8080/p?q", cache::NormalUrl("HTTP://user:pw@H:8080/p?q#f"));
    // The colons inside the brackets are not taken for the start of a port, and an empty path
    // before the query becomes "/".
    EXPECT_EQ("http://[::1]:80/?q", cache::NormalUrl("http://[::1]?q"));
    // A stored validator with a line break would add a field of its own.
    EXPECT_EQ("If-Modified-Since: x\r\n", cache::ConditionalFields({"HTTP/1.1 200 OK", "ETag: \"a\r\nX: y\"", "Last-Modified: x"}));
}

}  // namespace
