// Many components at once against real servers: none waits for another, and every value a
// handler reads is the main thread's own while bodies, redirects and reassigned handlers run.
#include <gtest/gtest.h>

#include <ostrel/transport/wininet.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include "peers/nginx.h"
#include "peers/raw_server.h"
#include "test_access.h"

using namespace uOstrel;
using ostrel_test::Drain;
using ostrel_test::PumpUntil;

namespace {

class Load : public ::testing::Test {
protected:
    void TearDown() override { Drain(); }
};

// A hundred components read bodies that stall; a request to another server still completes, and
// Stop on a stalled one ends it at once.
TEST_F(Load, SlowBodiesStarveNoOtherRequest) {
    PEERS_REQUIRE_NGINX();
    constexpr int Slow = 100;
    peers::TRawServer Stalling({{peers::TRawStep::Read(),
                                 peers::TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nfirst bytes"),
                                 peers::TRawStep::Sleep(20000), peers::TRawStep::Close()}});
    std::vector<std::unique_ptr<TOstrel>> Stalled;
    int StalledData = 0, StalledCompletes = 0;
    for (int I = 0; I < Slow; ++I) {
        auto Http = std::make_unique<TOstrel>(nullptr);
        Http->SetURL(Stalling.Url("/slow/" + std::to_string(I)));
        Http->SetOnDataAvailable([&](vcl::TObject*) { ++StalledData; });
        Http->SetOnRequestComplete([&](vcl::TObject*) { ++StalledCompletes; });
        ASSERT_TRUE(Http->Start());
        Stalled.push_back(std::move(Http));
    }
    ASSERT_TRUE(PumpUntil([&] { return StalledData == Slow; }, std::chrono::seconds(30)))
        << "every slow body delivered its first bytes; " << StalledData;

    TOstrel Fast(nullptr);
    bool FastDone = false;
    Fast.SetURL(peers::TNginx::Instance().HttpUrl("/static/hello.txt"));
    Fast.SetOnRequestComplete([&](vcl::TObject*) { FastDone = true; });
    ASSERT_TRUE(Fast.Start());
    EXPECT_TRUE(PumpUntil([&] { return FastDone; }, std::chrono::seconds(30)));
    EXPECT_EQ(200u, Fast.StatusCode());

    Stalled.back()->Stop();
    EXPECT_TRUE(PumpUntil([&] { return StalledCompletes == 1; }, std::chrono::seconds(30)))
        << "Stop ends a stalled read";
    for (auto& Http : Stalled) Http->Stop();
    EXPECT_TRUE(PumpUntil([&] { return StalledCompletes == Slow; }, std::chrono::seconds(30)));
    EXPECT_EQ(0, StalledCompletes - Slow);
}

// A thousand components read slow bodies from one server, more than its connection cap; each of
// them gets its first bytes, and one more request to that server completes while they all still
// run: connections busy for long do not hold the others back.
TEST_F(Load, AThousandSlowBodiesStarveNoRequestToTheirServer) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
#if defined(__SANITIZE_THREAD__)
    constexpr int Slow = 300;   // still ten times the cap
#else
    constexpr int Slow = 1000;
#endif
    static_assert(Slow > static_cast<int>(transport::DefaultMaxConnectionsPerServer));
    std::vector<std::unique_ptr<TOstrel>> Stalled;
    std::vector<bool> Got(Slow, false);
    int WithData = 0, Completes = 0;
    for (int I = 0; I < Slow; ++I) {
        auto Http = std::make_unique<TOstrel>(nullptr);
        Http->SetURL(Nginx.HttpUrl("/slow/1m.bin?" + std::to_string(I)));
        Http->SetOnDataAvailable([&, I](vcl::TObject*) {
            if (!Got[I]) Got[I] = true, ++WithData;
        });
        Http->SetOnRequestComplete([&](vcl::TObject*) { ++Completes; });
        ASSERT_TRUE(Http->Start());
        Stalled.push_back(std::move(Http));
    }
    ASSERT_TRUE(PumpUntil([&] { return WithData == Slow; }, std::chrono::seconds(60)))
        << "every slow body delivered its first bytes; " << WithData;
    TOstrel Last(nullptr);
    bool LastDone = false;
    Last.SetURL(Nginx.HttpUrl("/static/hello.txt"));
    Last.SetOnRequestComplete([&](vcl::TObject*) { LastDone = true; });
    ASSERT_TRUE(Last.Start());
    EXPECT_TRUE(PumpUntil([&] { return LastDone; }, std::chrono::seconds(30)));
    EXPECT_EQ(200u, Last.StatusCode());
    EXPECT_EQ(peers::NginxHelloBody, Last.Text());
    EXPECT_EQ(0, Completes) << "the slow bodies still run";
    for (auto& Http : Stalled) Http->Stop();
    EXPECT_TRUE(PumpUntil([&] { return Completes == Slow; }, std::chrono::seconds(30)));
}

// The transport runs in the main thread's loop, so a handler that blocks the thread holds every
// transfer meanwhile (here for 4 s). Nothing is lost: the kernel keeps what arrives, every body
// comes out exact, and the time the thread was held does not count as the servers' silence: the
// other bodies' rest comes while the thread is held, and their receive limit, shorter than the
// hold, fails nothing.
TEST_F(Load, AHandlerThatBlocksTheMainThreadMidBodyLosesNothing) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    constexpr uint64_t BigSize = 8ull << 20;
    const std::string Big = Nginx.EnsureStaticFile(BigSize);
    const std::string First = "first part of the body, ", Rest(100000, 'r');
    peers::TRawServer Server({{peers::TRawStep::Read(),
                               peers::TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: " +
                                                     std::to_string(First.size() + Rest.size()) + "\r\n\r\n" + First),
                               peers::TRawStep::Gate(), peers::TRawStep::Send(Rest), peers::TRawStep::WaitClosed(20000)}});
    // All at once, none queued behind the per-server cap: a queued one's first part would come a
    // second or more after the others', and its silence before the hold would be the queue's.
    SetMaxConnectionsPerServer(0);
    struct TCapBack {
        ~TCapBack() { SetMaxConnectionsPerServer(static_cast<int32_t>(transport::DefaultMaxConnectionsPerServer)); }
    } CapBack;
    constexpr int Others = 100;
    int Completes = 0, Errors = 0, FirstParts = 0;
    const auto Count = [&](TOstrel& AHttp) {
        // Longer than the others' first parts take to arrive (about a second under the thread
        // sanitizer), shorter than the hold.
        AHttp.SetReceiveTimeout(3000);
        AHttp.SetOnRequestComplete([&](vcl::TObject*) { ++Completes; });
        AHttp.SetOnError([&](vcl::TObject*) { ++Errors; });
    };
    std::vector<std::unique_ptr<TOstrel>> All;
    for (int I = 0; I < Others; ++I) {
        All.push_back(std::make_unique<TOstrel>(nullptr));
        Count(*All.back());
        All.back()->SetURL(Server.Url("/part/" + std::to_string(I)));
        All.back()->SetOnDataAvailable([&, H = All.back().get()](vcl::TObject*) { FirstParts += H->TotalRead() == First.size(); });
        ASSERT_TRUE(All.back()->Start());
    }
    ASSERT_TRUE(PumpUntil([&] { return FirstParts == Others; }, std::chrono::seconds(30)));

    TOstrel Blocker(nullptr);
    Count(Blocker);
    Blocker.SetURL(Nginx.HttpUrl(Big));
    uint64_t ReadWhenBlocked = 0;
    Blocker.SetOnDataAvailable([&](vcl::TObject*) {
        if (ReadWhenBlocked != 0) return;
        ReadWhenBlocked = Blocker.TotalRead();
        Server.OpenGate();   // the others' rest comes while this handler holds the thread
        std::this_thread::sleep_for(std::chrono::seconds(4));
    });
    ASSERT_TRUE(Blocker.Start());
    ASSERT_TRUE(PumpUntil([&] { return Completes == Others + 1; }, std::chrono::seconds(60)))
        << Completes << " of " << Others + 1 << " complete";
    EXPECT_EQ(0, Errors);
    EXPECT_GT(ReadWhenBlocked, 0u);
    EXPECT_LT(ReadWhenBlocked, BigSize) << "the handler blocked in the middle of its body";
    EXPECT_EQ(200u, Blocker.StatusCode());
    EXPECT_EQ(0u, Blocker.LastError());
    ASSERT_EQ(BigSize, static_cast<uint64_t>(Blocker.ResponseStream()->Size()));
    EXPECT_TRUE(std::string(static_cast<const char*>(Blocker.ResponseStream()->Memory()), BigSize) ==
                peers::PatternData(0, BigSize));
    int Whole = 0;
    for (auto& Http : All) Whole += Http->LastError() == 0 && Http->Text() == First + Rest;
    EXPECT_EQ(Others, Whole);
}

// Handlers of every event, and the main thread between messages, read everything a program can
// read while a 64 MiB body and redirect chains run, and other handlers reassign events. Under the
// thread sanitizer this shows that nothing is written on another thread.
TEST_F(Load, HandlersReadEverythingWhileBodiesAndRedirectsRun) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    const std::string Big = Nginx.EnsureStaticFile(64ull << 20);
    uint64_t Sink = 0;
    const auto ReadAll = [&Sink](TOstrel& H) {
        Sink += H.Text().size() + H.ResponseStream()->Size() + H.ResponseHeaders()->Count() + H.TotalRead() +
                H.TotalReceived() + H.BytesReceived() + H.BytesSent() + H.ChunkSize() +
                static_cast<uint64_t>(H.ChunkPosition()) + H.StatusCode() + H.LastError() + H.ServerAddress().size() +
                H.RedirectURL().size() + H.ResponseHeader("content-length").size();
        if (H.ResponseStream()->Size() > 0) Sink += static_cast<const unsigned char*>(H.ResponseStream()->Memory())[0];
    };
    std::vector<std::unique_ptr<TOstrel>> All;
    int Done = 0;
    for (int I = 0; I < 5; ++I) {
        auto Http = std::make_unique<TOstrel>(nullptr);
        Http->SetURL(I == 0 ? Nginx.HttpUrl(Big) : Nginx.HttpUrl("/redirect/chain/" + std::to_string(I + 2)));
        TOstrel* H = Http.get();
        const vcl::TNotifyEvent Reader = [&ReadAll](vcl::TObject* S) { ReadAll(*static_cast<TOstrel*>(S)); };
        for (auto Set : {&TOstrel::SetOnResolvingName, &TOstrel::SetOnNameResolved, &TOstrel::SetOnConnectingToServer,
                         &TOstrel::SetOnConnectedToServer, &TOstrel::SetOnSendingRequest, &TOstrel::SetOnRequestSent,
                         &TOstrel::SetOnReceivingResponse, &TOstrel::SetOnResponseReceived,
                         &TOstrel::SetOnClosingConnection, &TOstrel::SetOnConnectionClosed, &TOstrel::SetOnRedirect,
                         &TOstrel::SetOnStateChange, &TOstrel::SetOnError})
            (H->*Set)(Reader);
        // The data handler reads, and swaps the progress handlers of the component beside it.
        H->SetOnDataAvailable([&, I, Reader](vcl::TObject* S) {
            ReadAll(*static_cast<TOstrel*>(S));
            TOstrel* Other = All[(I + 1) % All.size()].get();
            Other->SetOnResponseReceived(Other->OnResponseReceived() ? vcl::TNotifyEvent() : Reader);
        });
        H->SetOnRequestComplete([&](vcl::TObject* S) {
            ReadAll(*static_cast<TOstrel*>(S));
            ++Done;
        });
        All.push_back(std::move(Http));
    }
    for (auto& Http : All) ASSERT_TRUE(Http->Start());
    // The main thread reads too, between the messages it handles.
    ASSERT_TRUE(PumpUntil([&] {
        for (auto& Http : All) ReadAll(*Http);
        return Done == static_cast<int>(All.size());
    }, std::chrono::seconds(60)));
    EXPECT_EQ(64ull << 20, All[0]->ResponseStream()->Size());
    EXPECT_EQ(0u, All[0]->LastError());
    for (size_t I = 1; I < All.size(); ++I) EXPECT_EQ("end of chain\n", All[I]->Text());
    EXPECT_NE(0u, Sink);
}

}  // namespace

namespace {

// Hundreds of components at once whose handlers stop, restart, delete or free them at every kind
// of moment. Every component ends (a completion, an error, or its own deletion), nothing is left
// running, and the sanitizers see no touch of freed memory.
TEST_F(Load, HundredsOfComponentsWhoseHandlersStopRestartAndDeleteThem) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    const std::string Body = Nginx.EnsureStaticFile(256 * 1024);
    constexpr int Count = 300;
    int Ended = 0, Restarts = 0;
    std::vector<TOstrel*> Kept;
    for (int I = 0; I < Count; ++I) {
        auto* Http = new TOstrel(nullptr);
        Http->SetRaiseExceptions(false);
        Http->SetURL(Nginx.HttpUrl(I % 3 == 0 ? "/redirect/chain/2" : Body));
        switch (I % 6) {
        case 0:   // deleted from its first chunk
            Http->SetOnDataAvailable([&](vcl::TObject* S) {
                ++Ended;
                delete static_cast<TOstrel*>(S);
            });
            break;
        case 1:   // stopped from its first chunk, then completes
            Http->SetOnDataAvailable([](vcl::TObject* S) { static_cast<TOstrel*>(S)->Stop(); });
            Http->SetOnRequestComplete([&](vcl::TObject*) { ++Ended; });
            Kept.push_back(Http);
            break;
        case 2:   // restarted once from OnRequestComplete, in the middle of its own final step
            // The flag lives outside the handler: each event runs a copy of it.
            Http->SetOnRequestComplete([&, Again = std::make_shared<bool>(true)](vcl::TObject* S) {
                if (std::exchange(*Again, false)) {
                    ++Restarts;
                    static_cast<TOstrel*>(S)->Start();
                    return;
                }
                ++Ended;
            });
            Kept.push_back(Http);
            break;
        case 3:   // frees itself after its request
            Http->SetFreeOnTerminate(true);
            Http->SetOnRequestComplete([&](vcl::TObject*) { ++Ended; });
            break;
        case 4:   // restarted from a progress event while its response arrives
            Http->SetOnResponseReceived([&, Again = std::make_shared<bool>(true)](vcl::TObject* S) {
                if (std::exchange(*Again, false)) {
                    ++Restarts;
                    static_cast<TOstrel*>(S)->Start();
                }
            });
            Http->SetOnRequestComplete([&](vcl::TObject*) { ++Ended; });
            Kept.push_back(Http);
            break;
        default:   // reads everything, and is deleted by its completion
            Http->SetOnDataAvailable([](vcl::TObject* S) { (void)static_cast<TOstrel*>(S)->Text().size(); });
            Http->SetOnRequestComplete([&](vcl::TObject* S) {
                ++Ended;
                delete static_cast<TOstrel*>(S);
            });
            break;
        }
        ASSERT_TRUE(Http->Start());
    }
    EXPECT_TRUE(PumpUntil([&] { return Ended == Count; }, std::chrono::seconds(60))) << Ended << " of " << Count;
    EXPECT_GT(Restarts, 0);
    // What an ended run still has queued (its handle's closing) waits for the rounds after the
    // call that saw the last end.
    EXPECT_TRUE(PumpUntil([&] {
        return std::none_of(Kept.begin(), Kept.end(), [](TOstrel* H) { return TOstrelTestAccess::RunActive(*H); });
    }));
    for (TOstrel* Http : Kept) {
        EXPECT_FALSE(TOstrelTestAccess::RunActive(*Http));
        delete Http;
    }
    Drain();
    EXPECT_TRUE(PumpUntil([] { return uOstrel::detail::InstanceCount.load() == 0; }));
}

}  // namespace
