// One pool of connections for every component of the process, counted on the server's side: what
// components share, what they never share, HTTP/2 and the per-server cap.
#include <gtest/gtest.h>
#include <malloc.h>

#include <thread>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <ostrel/platform/windows.h>

#include "peers/nginx.h"
#include "peers/raw_server.h"
#include "test_access.h"
#include "transport/request.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define POOL_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define POOL_SANITIZED_HEAP 1
#endif
#endif
#ifdef POOL_SANITIZED_HEAP
// The sanitizers' allocator (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace uOstrel;
using ostrel_test::Drain;
using ostrel_test::PumpUntil;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool UnderTsan = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool UnderTsan = true;
#else
constexpr bool UnderTsan = false;
#endif
#else
constexpr bool UnderTsan = false;
#endif

class Pool : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peers::TrustTestCa(); }
    void TearDown() override {
        SetMaxConnectionsPerServer(static_cast<int32_t>(transport::DefaultMaxConnectionsPerServer));
        Drain();
    }
};

/// Bytes the process has allocated and not freed, from the allocator in use.
int64_t HeapInUse() {
#ifdef POOL_SANITIZED_HEAP
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 Info = mallinfo2();
    return static_cast<int64_t>(Info.uordblks + Info.hblkhd);
#endif
}

/// Runs the main loop, as a program does, until a handler ends it or ALimit has passed. True when
/// a handler ended it.
bool RunLoop(std::chrono::seconds ALimit) {
    std::mutex Lock;
    std::condition_variable Done;
    bool Stop = false, Fired = false;
    const platform::DWORD LoopThread = platform::GetCurrentThreadId();
    std::thread Watchdog([&] {
        std::unique_lock<std::mutex> Guard(Lock);
        if (Done.wait_for(Guard, ALimit, [&] { return Stop; })) return;
        Fired = true;
        vcl::Application->Terminate();
        platform::PostThreadMessageA(LoopThread, platform::WM_NULL, 0, 0);
    });
    vcl::Application->Run();
    {
        std::lock_guard<std::mutex> Guard(Lock);
        Stop = true;
    }
    Done.notify_all();
    Watchdog.join();
    return !Fired;
}

/// A tag no other test's request carries, for the access log.
std::string Tag(const std::string& AName) {
    static int Serial = 0;
    return "pool-" + AName + "-" + std::to_string(++Serial);
}

std::set<uint64_t> ConnectionsOf(const std::vector<peers::TNginxLogLine>& ALines) {
    std::set<uint64_t> Connections;
    for (const peers::TNginxLogLine& L : ALines) Connections.insert(L.Connection);
    return Connections;
}

/// The access log's lines for ATag once there are ACount of them (nginx logs after the response).
std::vector<peers::TNginxLogLine> Logged(const std::string& ATag, size_t ACount,
                                         const peers::TNginx& AServer = peers::TNginx::Instance()) {
    std::vector<peers::TNginxLogLine> Lines;
    PumpUntil([&] { return (Lines = AServer.AccessLog(ATag)).size() >= ACount; }, std::chrono::seconds(10));
    return Lines;
}

/// ACount components at once, each fetching AUrl + "?n"; returns when all completed.
struct TBurst {
    std::vector<std::unique_ptr<TOstrel>> All;
    int Done = 0, Connects = 0;
    TBurst(const std::string& AUrl, int ACount, bool AHttp2 = true) {
        for (int I = 0; I < ACount; ++I) {
            auto Http = std::make_unique<TOstrel>(nullptr);
            Http->SetURL(AUrl + "?" + std::to_string(I));
            Http->SetHttp2(AHttp2);
            Http->SetOnConnectingToServer([this](vcl::TObject*) { ++Connects; });
            Http->SetOnRequestComplete([this](vcl::TObject*) { ++Done; });
            All.push_back(std::move(Http));
        }
        for (auto& Http : All) EXPECT_TRUE(Http->Start());
        EXPECT_TRUE(PumpUntil([&] { return Done == ACount; }, std::chrono::seconds(60))) << Done << " of " << ACount;
    }
};

// Components one after another, and many at once, use the pool's connections: in a row one
// connection serves them all; at once no more open than the cap, and the next burst opens none.
TEST_F(Pool, ComponentsShareConnectionsInARowAndAtOnce) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    struct TCase {
        const char* Name;
        std::string Base;
    };
    const TCase Cases[] = {{"http", Nginx.HttpUrl("/static/hello.txt")},
                           {"https", Nginx.HttpsUrl(peers::TCertKind::Valid, "/static/hello.txt")}};
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::string InRow = Tag("row");
        for (int I = 0; I < 20; ++I) {
            TOstrel Http(nullptr);
            bool Done = false;
            Http.SetURL(C.Base + "?" + InRow);
            Http.SetOnRequestComplete([&](vcl::TObject*) { Done = true; });
            ASSERT_TRUE(Http.Start());
            ASSERT_TRUE(PumpUntil([&] { return Done; }));
            ASSERT_EQ(200u, Http.StatusCode());
        }
        EXPECT_EQ(1u, ConnectionsOf(Logged(InRow, 20)).size()) << "fresh components in a row reuse one connection";

        const std::string AtOnce = Tag("burst");
        const int Count = UnderTsan ? 80 : 200;
        TBurst First(C.Base + "?" + AtOnce, Count, false);
        TBurst Second(C.Base + "?" + AtOnce, Count, false);
        // Each component of its own pool would open a connection for itself: together the two
        // bursts open no more than the cap, the second using what the first left.
        const std::set<uint64_t> Used = ConnectionsOf(Logged(AtOnce, 2 * Count));
        EXPECT_LE(Used.size(), static_cast<size_t>(MaxConnectionsPerServer()));
        EXPECT_LE(First.Connects + Second.Connects, MaxConnectionsPerServer());
        for (auto& Http : Second.All) EXPECT_EQ(200u, Http->StatusCode());
    }
}

// https requests offer HTTP/2 and multiplex over one connection: many at once open one, which
// only the request that opened it reports; each reads its own response, in HTTP/2's words.
// Http2 False keeps HTTP/1.1.
TEST_F(Pool, HttpsNegotiatesHttp2AndMultiplexesOverOneConnection) {
    PEERS_REQUIRE_NGINX();
    // A server of its own: nothing is known of it yet, so the burst is what asks first.
    const auto Own = peers::TNginx::StartSeparate();
    const std::string Name = Tag("h2");
    const int Count = UnderTsan ? 50 : 100;
    TBurst Many(Own->HttpsUrl(peers::TCertKind::Valid, "/static/hello.txt") + "?" + Name, Count, true);
    const auto Lines = Logged(Name, Count, *Own);
    ASSERT_EQ(static_cast<size_t>(Count), Lines.size());
    for (const auto& L : Lines) EXPECT_EQ("HTTP/2.0", L.Protocol) << L.Uri;
    EXPECT_EQ(1u, ConnectionsOf(Lines).size()) << "added at once, they wait for the first one's connection";
    EXPECT_EQ(1, Many.Connects) << "only the request that opened the connection reports it";
    for (auto& Http : Many.All) {
        EXPECT_EQ(200u, Http->StatusCode());
        EXPECT_EQ(peers::NginxHelloBody, Http->Text());
        EXPECT_EQ("2", Http->HttpVersion());
        EXPECT_EQ("HTTP/2 200", Http->ResponseHeaders()->Strings(0));
    }
    auto& Nginx = *Own;

    // More at once than one connection carries streams: the pool adds connections one at a time,
    // each taking its share of streams once it answers, never one for each request.
    const std::string Wide = Tag("h2-wide");
    const int WideCount = UnderTsan ? 250 : 600;
    TBurst Burst(Nginx.HttpsUrl(peers::TCertKind::Valid, "/static/hello.txt") + "?" + Wide, WideCount, true);
    const std::set<uint64_t> WideUsed = ConnectionsOf(Logged(Wide, WideCount, Nginx));
    EXPECT_LE(WideUsed.size(), static_cast<size_t>(WideCount / 100 + 2)) << "connections for " << WideCount;
    EXPECT_LE(Burst.Connects, WideCount / 100 + 2);
    for (auto& Http : Burst.All) EXPECT_EQ(200u, Http->StatusCode());

    const std::string Plain = Tag("h1");
    TBurst Old(Nginx.HttpsUrl(peers::TCertKind::Valid, "/static/hello.txt") + "?" + Plain, 1, false);
    ASSERT_EQ(1u, Logged(Plain, 1, Nginx).size());
    EXPECT_EQ("HTTP/1.1", Logged(Plain, 1, Nginx)[0].Protocol);
    EXPECT_EQ("1.1", Old.All[0]->HttpVersion());
    EXPECT_EQ(peers::NginxHelloBody, Old.All[0]->Text());
}

// Over HTTP/2 a slow reader's stream may end while its transfer waits for room in the body
// budget: every body still arrives whole, for the slow readers and the fast ones alike.
TEST_F(Pool, SlowReadersOverHttp2GetTheirWholeBodies) {
    PEERS_REQUIRE_NGINX();
    // A server of its own: an idle HTTP/1.1 connection that another test left in the pool would
    // serve these requests too, as libcurl reuses one whatever the request offers.
    const auto Own = peers::TNginx::StartSeparate();
    auto& Nginx = *Own;
    constexpr uint64_t Size = 4ull << 20;
    const std::string Path = Nginx.EnsureStaticFile(Size);
    constexpr int Count = 6;
    std::vector<std::unique_ptr<TOstrel>> All;
    int Completes = 0, Errors = 0;
    for (int I = 0; I < Count; ++I) {
        All.push_back(std::make_unique<TOstrel>(nullptr));
        TOstrel& Http = *All.back();
        Http.SetURL(Nginx.HttpsUrl(peers::TCertKind::Valid, Path) + "?slow=" + std::to_string(I));
        if (I % 2 == 0) {   // a handler slower than the network: the transfer waits for room
            Http.SetOnDataAvailable([](vcl::TObject*) { std::this_thread::sleep_for(std::chrono::microseconds(300)); });
        }
        Http.SetOnRequestComplete([&](vcl::TObject*) { ++Completes; });
        Http.SetOnError([&](vcl::TObject*) { ++Errors; });
        ASSERT_TRUE(Http.Start());
    }
    ASSERT_TRUE(PumpUntil([&] { return Completes == Count; }, std::chrono::seconds(120)));
    EXPECT_EQ(0, Errors);
    for (int I = 0; I < Count; ++I) {
        SCOPED_TRACE(I);
        EXPECT_EQ("2", All[I]->HttpVersion());
        ASSERT_EQ(static_cast<int64_t>(Size), All[I]->ResponseStream()->Size()) << "the body came whole";
        EXPECT_TRUE(std::string(static_cast<const char*>(All[I]->ResponseStream()->Memory()), Size) ==
                    peers::PatternData(0, Size));
    }
}

// Over one HTTP/2 connection a slow reader's stream is not read far ahead of its reader while
// the connection's other streams are read: the heap grows by no more than the body budget and
// the read-ahead a multiplexed connection is allowed, with half of the components slow, and every
// body arrives whole and exact. (Unbounded, each slow stream took up to its 32 MiB window, and
// libcurl failed one whose held data passed 64 MiB.)
TEST_F(Pool, SlowReadersOverOneHttp2ConnectionKeepTheHeapBounded) {
    PEERS_REQUIRE_NGINX();
    // A server of its own, as above: no idle HTTP/1.1 connection of another test serves these.
    const auto Own = peers::TNginx::StartSeparate();
    auto& Nginx = *Own;
    constexpr uint64_t Size = 16ull << 20;
    const std::string Path = Nginx.EnsureStaticFile(Size);
    const std::string Mark = Tag("h2memory");
    constexpr int Count = 16;
    struct TReader {
        std::unique_ptr<TOstrel> Http;
        uint64_t Got = 0;
        bool Exact = true;
    };
    std::vector<TReader> Readers(Count);
    int Completes = 0, Errors = 0;
    const std::string Expected = peers::PatternData(0, Size);   // made before the heap is measured
    const int64_t Before = HeapInUse();
    int64_t Peak = 0;
    for (int I = 0; I < Count; ++I) {
        TReader& R = Readers[I];
        R.Http = std::make_unique<TOstrel>(nullptr);
        TOstrel& Http = *R.Http;
        Http.SetURL(Nginx.HttpsUrl(peers::TCertKind::Valid, Path) + "?" + Mark + "-" + std::to_string(I));
        const bool Slow = I % 2 == 1;
        Http.SetOnDataAvailable([&R, &Peak, &Expected, Before, Slow](vcl::TObject*) {
            TOstrel& H = *R.Http;
            const auto* Data = static_cast<const char*>(H.ResponseStream()->Memory());
            const auto Length = static_cast<uint64_t>(H.ChunkSize());
            // Compared and dropped, so that the heap holds only what the transport keeps.
            R.Exact = R.Exact && R.Got + Length <= Expected.size() &&
                      std::string_view(Data + H.ChunkPosition(), Length) == std::string_view(Expected).substr(R.Got, Length);
            R.Got += Length;
            H.ResponseStream()->Clear();
            Peak = std::max(Peak, HeapInUse() - Before);
            if (Slow) std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
        auto Ended = [&] {
            if (Completes + Errors == Count) vcl::Application->Terminate();
        };
        Http.SetOnRequestComplete([&, Ended](vcl::TObject*) {
            ++Completes;
            Ended();
        });
        Http.SetOnError([&, Ended](vcl::TObject*) {
            ++Errors;
            Ended();
        });
        ASSERT_TRUE(Http.Start());
    }
    // The program's own loop, as the readers' pace depends on how the loop turns.
    ASSERT_TRUE(RunLoop(std::chrono::seconds(240)))
        << Completes << " complete, " << Errors << " failed";
    for (int I = 0; I < Count; ++I) {
        SCOPED_TRACE(I);
        EXPECT_EQ(0u, Readers[I].Http->LastError()) << Readers[I].Http->LastErrorText();
        EXPECT_EQ("2", Readers[I].Http->HttpVersion());
        EXPECT_EQ(Size, Readers[I].Got) << "the body came whole";
        EXPECT_TRUE(Readers[I].Exact) << "every byte as served, in order";
    }
    const std::vector<peers::TNginxLogLine> Lines = Logged(Mark, Count, Nginx);
    EXPECT_EQ(1u, ConnectionsOf(Lines).size()) << "one connection carried them all";
    for (const peers::TNginxLogLine& L : Lines) EXPECT_EQ("HTTP/2.0", L.Protocol);
    // The shares the readers hold; the read-ahead in libcurl's buffers, which grow by doubling;
    // room for libcurl's, nghttp2's and TLS's own.
    const int64_t Bound = static_cast<int64_t>(Count * transport::detail::BodyBufferLimit +
                                               2 * transport::detail::MultiplexedReadAhead) + (4 << 20);
    EXPECT_LE(Peak, Bound) << "peak heap growth " << (Peak >> 20) << " MiB";
}

// A connection opened with a certificate check relaxed never serves another component's strict
// request to the same server: that one checks the certificate itself, and fails.
TEST_F(Pool, AStrictRequestNeverReusesARelaxedConnection) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    struct TCase {
        const char* Name;
        peers::TCertKind Kind;
        TInternetFlag Relax;
        uint32_t Error;
    };
    const TCase Cases[] = {
        {"expired", peers::TCertKind::Expired, ifIgnoreCertDateInvalid, 12037},
        {"wrong name", peers::TCertKind::WrongName, ifIgnoreCertCnInvalid, 12038},
    };
    for (const TCase& C : Cases) {
        for (bool Http2 : {false, true}) {
            SCOPED_TRACE(std::string(C.Name) + (Http2 ? ", HTTP/2" : ", HTTP/1.1"));
            TOstrel Relaxed(nullptr), Strict(nullptr);
            bool RelaxedDone = false, StrictDone = false;
            Relaxed.SetRaiseExceptions(false);
            Strict.SetRaiseExceptions(false);
            for (TOstrel* H : {&Relaxed, &Strict}) {
                H->SetURL(Nginx.HttpsUrl(C.Kind, "/static/hello.txt"));
                H->SetHttp2(Http2);
            }
            Relaxed.SetInternetFlags(Relaxed.InternetFlags().Include(C.Relax));
            Relaxed.SetOnRequestComplete([&](vcl::TObject*) { RelaxedDone = true; });
            Strict.SetOnRequestComplete([&](vcl::TObject*) { StrictDone = true; });
            ASSERT_TRUE(Relaxed.Start());
            ASSERT_TRUE(PumpUntil([&] { return RelaxedDone; }));
            ASSERT_EQ(200u, Relaxed.StatusCode()) << Relaxed.LastError();
            Strict.Start();
            ASSERT_TRUE(PumpUntil([&] { return StrictDone || Strict.LastError() != 997; }));
            EXPECT_EQ(C.Error, Strict.LastError());
            EXPECT_EQ(0u, Strict.StatusCode());
        }
    }
}

// A connection that NTLM authenticated for one user is never handed to a component with other
// credentials: that one authenticates on a connection of its own.
TEST_F(Pool, CredentialBoundConnectionsAreNotShared) {
    // A minimal NTLM type-2 challenge (NTLM, Unicode, always sign; challenge 01..08).
    const std::string Challenge = "TlRMTVNTUAACAAAAAAAAADAAAAABggAAAQIDBAUGBwgAAAAAAAAAAAAAAAAwAAAA";
    using peers::TRawStep;
    peers::TRawServer Server({{TRawStep::Read(),
                               TRawStep::Send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n"),
                               TRawStep::Read(),
                               TRawStep::Send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM " + Challenge +
                                              "\r\nContent-Length: 0\r\n\r\n"),
                               TRawStep::Read(), TRawStep::Send(peers::HttpResponse(200, "welcome")),
                               TRawStep::WaitClosed(10000)}});
    size_t Users = 0;
    for (const char* User : {"alice", "bob"}) {
        SCOPED_TRACE(User);
        TOstrel Http(nullptr);
        int Completes = 0;   // the challenge's run, then the resend's
        Http.SetURL(Server.Url("/ntlm"));
        Http.SetDefaultUi(false);
        Http.SetOnNeedAuth([User](vcl::TObject* S) {
            static_cast<TOstrel*>(S)->SetUserName(User);
            static_cast<TOstrel*>(S)->SetPassword("secret");
        });
        Http.SetOnRequestComplete([&](vcl::TObject*) { ++Completes; });
        ASSERT_TRUE(Http.Start());
        ASSERT_TRUE(PumpUntil([&] { return Completes == 2; })) << [&] {
            std::string All;
            for (const auto& R : Server.Requests()) All += std::to_string(R.Connection) + ": " + R.Head;
            return All;
        }();
        EXPECT_EQ(200u, Http.StatusCode());
        EXPECT_EQ("welcome", Http.Text());
        ++Users;
        EXPECT_EQ(Users, Server.Connections()) << "each user's handshake on a connection of its own";
    }
    const auto Requests = Server.Requests();
    ASSERT_EQ(6u, Requests.size());
    for (size_t I = 3; I < 6; ++I) EXPECT_EQ(1u, Requests[I].Connection);
}

// With a cap of one connection, a request that waits behind a long body is not failed by its
// connect timeout while it waits, and is not held back until that body ends either.
TEST_F(Pool, AQueuedRequestWaitsNeitherIntoItsConnectTimeoutNorForEver) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    SetMaxConnectionsPerServer(1);
    EXPECT_EQ(1, MaxConnectionsPerServer());
    EXPECT_THROW(SetMaxConnectionsPerServer(-1), vcl::Exception);
    const std::string Slow = Nginx.EnsureStaticFile(8 * 1024);   // about 7 s at 1 KiB a second
    TOstrel Long(nullptr), Queued(nullptr);
    bool LongDone = false, QueuedDone = false, LongData = false;
    Long.SetURL(Nginx.HttpUrl("/slow/" + Slow.substr(8)));
    Long.SetOnDataAvailable([&](vcl::TObject*) { LongData = true; });
    Long.SetOnRequestComplete([&](vcl::TObject*) { LongDone = true; });
    ASSERT_TRUE(Long.Start());
    ASSERT_TRUE(PumpUntil([&] { return LongData; }));
    const std::string Name = Tag("queued");
    Queued.SetURL(Nginx.HttpUrl("/static/hello.txt?" + Name));
    Queued.SetConnectTimeout(300);
    Queued.SetOnRequestComplete([&](vcl::TObject*) { QueuedDone = true; });
    const auto Started = std::chrono::steady_clock::now();
    ASSERT_TRUE(Queued.Start());
    ASSERT_TRUE(PumpUntil([&] { return QueuedDone; }, std::chrono::seconds(30)));
    EXPECT_EQ(0u, Queued.LastError());
    EXPECT_EQ(200u, Queued.StatusCode());
    EXPECT_GE(std::chrono::steady_clock::now() - Started, std::chrono::milliseconds(300)) << "it waited for the cap";
    EXPECT_FALSE(LongDone) << "the long body still runs: the queued request did not wait for its end";
    Long.Stop();
    EXPECT_TRUE(PumpUntil([&] { return LongDone; }));
}

}  // namespace
