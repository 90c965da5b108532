// Buffered body data is bounded for the whole process: many slow readers each hold a share of
// one budget, are paused while over it, and go on as they read. The budget counts the storage
// really held, which the heap in use must agree with.
#include <malloc.h>

#include <memory>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BUDGET_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BUDGET_SANITIZED_HEAP 1
#endif
#endif
#ifdef BUDGET_SANITIZED_HEAP
// The sanitizers' allocator (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "peers/nginx.h"
#include "peers/raw_server.h"
#include "transport/harness.h"
#include "transport/request.h"

namespace transport_test {
namespace {

using transport::detail::BodyBudgetFigures;
using transport::detail::BodyBufferLimit;
using transport::detail::ProcessBodyBudget;
using peers::TRawStep;

/// Waits (bounded) until APredicate holds for the budget's figures.
template <typename F>
bool WaitForBudget(F&& APredicate) {
    for (int Turn = 0; Turn < 20000; ++Turn) {
        if (APredicate(BodyBudgetFigures())) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

/// Bytes the process has allocated and not freed, from the allocator in use.
int64_t HeapInUse() {
#ifdef BUDGET_SANITIZED_HEAP
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 Info = mallinfo2();
    return static_cast<int64_t>(Info.uordblks + Info.hblkhd);
#endif
}

/// The figures once they have stopped moving (the engine has taken what the server sent).
transport::detail::TBodyBudgetFigures SettledFigures() {
    auto Last = BodyBudgetFigures();
    for (int Turn = 0; Turn < 200; ++Turn) {
        std::this_thread::sleep_for(20ms);
        const auto Now = BodyBudgetFigures();
        if (Now.Held == Last.Held && Now.Holders == Last.Holders && Now.Paused == Last.Paused) return Now;
        Last = Now;
    }
    ADD_FAILURE() << "the budget's figures never settled";
    return Last;
}

// Allocations that are not the body's between two looks at the heap: statuses recorded by the
// probe, and the allocator's own rounding.
constexpr int64_t HeapSlack = 64 * 1024;
// libcurl keeps a copy of the write it could not deliver while the transfer is paused.
constexpr int64_t PausedWrite = 64 * 1024;
// The most one request holds: its share (the whole limit when alone) and one write.
constexpr size_t MostHeld = BodyBufferLimit + 64 * 1024;
// A body larger than any share, so that a transfer nobody reads always pauses.
constexpr uint64_t LongBody = 4 * BodyBufferLimit;

std::string LongBodyPath() { return peers::TNginx::Instance().EnsureStaticFile(LongBody); }

/// Expects the figures' storage to be what the heap grew by since ABefore, within the slack.
void ExpectCounted(const char* AWhen, size_t AHeld, int64_t ABefore, int64_t AUncounted = 0) {
    const int64_t Grown = HeapInUse() - ABefore;
    EXPECT_GE(static_cast<int64_t>(AHeld) + HeapSlack + AUncounted, Grown) << AWhen << ": counted " << AHeld;
    EXPECT_LE(static_cast<int64_t>(AHeld), Grown + HeapSlack) << AWhen << ": counted " << AHeld;
}

/// A server whose response announces a long body, sends the head, then at the gate ABody of it,
/// and then stalls until the client goes.
peers::TRawServer StallingServer(const std::string& ABody) {
    const std::string Head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(LongBody) + "\r\n\r\n";
    return peers::TRawServer({{TRawStep::Read(), TRawStep::Send(Head),
                               TRawStep::Gate(), TRawStep::Send(ABody), TRawStep::Mark(), TRawStep::WaitClosed(30000)}});
}

/// Reads until AGot holds ASent bytes, and then once more: that read must go pending.
void ReadUntilPending(HINTERNET ARequest, TProbe& AProbe, size_t ASent, std::string& AGot) {
    char Chunk[16384];
    for (int Turn = 0; Turn < 1000; ++Turn) {
        DWORD Count = 0;
        const size_t Completions = AProbe.Count(INTERNET_STATUS_REQUEST_COMPLETE);
        if (!InternetReadFile(ARequest, Chunk, sizeof Chunk, &Count)) {
            ASSERT_EQ(ERROR_IO_PENDING, platform::GetLastError());
            if (AGot.size() == ASent) return;
            ASSERT_TRUE(AProbe.WaitFor(INTERNET_STATUS_REQUEST_COMPLETE, Completions + 1));
            ASSERT_TRUE(AProbe.Completion(Completions).Succeeded);
        }
        ASSERT_NE(0u, Count);
        AGot.append(Chunk, Count);
    }
    FAIL() << "read " << AGot.size() << " of " << ASent;
}

// A response that sends part of its body and then stalls. What the request holds, buffered and
// then drained by reads, is what the budget counts, storage and all, and the heap agrees (a
// drained buffer once stayed at its largest, doubled past the share, uncounted).
TEST(BodyBudget, CountsTheStorageARequestHolds) {
    struct TCase {
        const char* Name;
        size_t Sent;   // body bytes before the stall
        bool Pauses;   // more than the share: the transfer pauses until reads make room
    } Cases[] = {
        {"less than one write", 40 * 1024, false},
        {"most of the share", BodyBufferLimit * 3 / 4, false},
        {"the share and more", BodyBufferLimit * 9 / 4, true},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::string Body = peers::PatternData(0, C.Sent);
        peers::TRawServer Server = StallingServer(Body);
        TSession Session;
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server.Port(), "/stall");
        ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
        ASSERT_EQ(0u, SettledFigures().Held);
        std::string Got;
        Got.reserve(C.Sent);   // before the first look at the heap
        const int64_t Before = HeapInUse();

        Server.OpenGate();
        ASSERT_TRUE(WaitForBudget([&](const auto& F) { return C.Pauses ? F.Paused == 1 : F.Held >= C.Sent; }));
        const auto Buffered = SettledFigures();
        ExpectCounted("buffered", Buffered.Held, Before, C.Pauses ? PausedWrite : 0);
        EXPECT_EQ(1u, Buffered.Holders);
        EXPECT_LE(Buffered.Held, MostHeld);

        ReadUntilPending(Request.Handle, Probe, C.Sent, Got);
        ASSERT_TRUE(Server.WaitForMarks(1));
        const auto Drained = SettledFigures();
        ExpectCounted("drained", Drained.Held, Before);
        EXPECT_LE(Drained.Held, BodyBufferLimit);   // no more than its share is kept
        EXPECT_EQ(Body, Got);

        Request.Close();
        const auto Closed = BodyBudgetFigures();
        EXPECT_EQ(0u, Closed.Held);
        EXPECT_EQ(0u, Closed.Holders);
        EXPECT_EQ(0u, Closed.Paused);
        // Nothing of the body is left (the engine frees the transfer's own buffers too, meanwhile).
        EXPECT_LE(HeapInUse() - Before, HeapSlack);
    }
}

// A request drained while the budget is in demand (many transfers paused at their shares) gives
// its storage back: because its share shrank below what it holds, or because, within its share,
// the budget is better spent on bytes not yet read.
TEST(BodyBudget, ADrainedRequestGivesItsStorageBackWhenTheBudgetIsInDemand) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    constexpr size_t Others = 200;   // paused, they hold most of the budget
    for (const size_t Sent : {size_t{40 * 1024}, BodyBufferLimit * 3 / 4}) {
        SCOPED_TRACE(Sent);
        const std::string Body = peers::PatternData(0, Sent);
        peers::TRawServer Server = StallingServer(Body);
        TSession Session;
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server.Port(), "/stall");
        ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
        Server.OpenGate();
        ASSERT_TRUE(WaitForBudget([&](const auto& F) { return F.Held >= Sent; }));
        const size_t Alone = SettledFigures().Held;
        EXPECT_LE(Alone, MostHeld);

        std::vector<std::unique_ptr<TProbe>> Probes;
        std::vector<std::unique_ptr<TRequest>> Requests;
        for (size_t I = 0; I < Others; ++I) {
            Probes.push_back(std::make_unique<TProbe>());
            Requests.push_back(std::make_unique<TRequest>(Session.Handle, *Probes.back(), Nginx.HttpPort(), LongBodyPath().c_str()));
            SendPending(Requests.back()->Handle);
        }
        ASSERT_TRUE(WaitForBudget([&](const auto& F) { return F.Paused == Others; }));
        const auto Crowded = SettledFigures();
        EXPECT_GT(Crowded.Held, ProcessBodyBudget / 2);
        EXPECT_LE(Crowded.Held, ProcessBodyBudget);
        std::string Got;
        Got.reserve(Sent);
        const int64_t Before = HeapInUse();

        ReadUntilPending(Request.Handle, Probe, Sent, Got);
        const auto Drained = SettledFigures();
        EXPECT_EQ(Crowded.Held - Alone, Drained.Held);
        EXPECT_EQ(Crowded.Holders - 1, Drained.Holders);   // some of the paused hold nothing
        // The heap gave back what the request held.
        EXPECT_LE(HeapInUse() - Before, -static_cast<int64_t>(Alone) + HeapSlack);
        EXPECT_EQ(Body, Got);

        Requests.clear();
        Request.Close();
        EXPECT_EQ(0u, BodyBudgetFigures().Held);
        EXPECT_EQ(0u, BodyBudgetFigures().Holders);
    }
}

TEST(BodyBudget, ManySlowReadersShareOneBudget) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    constexpr size_t Readers = 300;
    TSession Session;
    std::vector<std::unique_ptr<TProbe>> Probes;
    std::vector<std::unique_ptr<TRequest>> Requests;
    for (size_t I = 0; I < Readers; ++I) {
        Probes.push_back(std::make_unique<TProbe>());
        Requests.push_back(std::make_unique<TRequest>(Session.Handle, *Probes.back(), Nginx.HttpPort(), LongBodyPath().c_str()));
        SendPending(Requests.back()->Handle);
    }
    for (size_t I = 0; I < Readers; ++I) ASSERT_TRUE(Probes[I]->WaitFor(INTERNET_STATUS_REQUEST_COMPLETE)) << I;
    // Nobody reads: every transfer fills its share and stops there.
    ASSERT_TRUE(WaitForBudget([&](const auto& F) { return F.Paused == Readers; }))
        << "paused " << BodyBudgetFigures().Paused << " held " << BodyBudgetFigures().Held;
    const auto Figures = BodyBudgetFigures();
    EXPECT_LE(Figures.Holders, Readers);
    EXPECT_LE(Figures.Held, ProcessBodyBudget);

    // Readers that drain get everything, byte for byte, through pauses and resumptions.
    for (size_t I = 0; I < 3; ++I) {
        SCOPED_TRACE(I);
        TReadResult Body = ReadAll(Requests[I]->Handle, *Probes[I], 4096);
        EXPECT_EQ(0u, Body.Error);
        ASSERT_EQ(LongBody, Body.Body.size());
        EXPECT_EQ(peers::PatternData(0, LongBody), Body.Body);
    }
    Requests.clear();
    const auto After = BodyBudgetFigures();
    EXPECT_EQ(0u, After.Held);
    EXPECT_EQ(0u, After.Holders);
    EXPECT_EQ(0u, After.Paused);
}

TEST(BodyBudget, AReaderAloneKeepsTheWholeLimit) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    TSession Session;
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, Nginx.HttpPort(), LongBodyPath().c_str());
    ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
    ASSERT_TRUE(WaitForBudget([](const auto& F) { return F.Paused == 1; }));
    EXPECT_GT(BodyBudgetFigures().Held, BodyBufferLimit / 2);
    // Data that is buffered is returned at once, without a pending read.
    TReadResult Body = ReadAll(Request.Handle, Probe);
    EXPECT_EQ(0u, Body.Error);
    EXPECT_EQ(LongBody, Body.Body.size());
    EXPECT_GT(Body.Immediate, 0u);
}

}  // namespace
}  // namespace transport_test
