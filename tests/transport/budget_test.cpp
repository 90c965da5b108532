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
#include <sanitizer/allocator_interface.h>
#endif

#include "peers/nginx.h"
#include "peers/raw_server.h"
#include "transport/harness.h"
#include "transport/request.h"

namespace transport_test {
namespace {

using transport::detail::BodyBudgetFigures;
using transport::detail::BodyBufferLimit;
using transport::detail::BodyKeptWhenDrained;
using transport::detail::BodyShareFloor;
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

// A response that sends part of its body and then stalls: what the request holds, buffered and
// then drained by reads, is what the budget counts, and a drained request keeps no more than
// room for one write (it once kept its buffer at its largest for the rest of the transfer).
TEST(BodyBudget, CountsTheStorageHeldAndADrainedRequestGivesItBack) {
    // Allocations that are not the body's between two looks at the heap: statuses recorded by
    // the probe, and the allocator's own rounding.
    constexpr int64_t Slack = 32 * 1024;
    // libcurl keeps a copy of the write it could not deliver while the transfer is paused.
    constexpr int64_t PausedWrite = 64 * 1024;
    struct TCase {
        const char* Name;
        size_t Sent;        // body bytes before the stall
        bool Pauses;        // more than the share: the transfer pauses until reads make room
    } Cases[] = {
        {"less than one write", 40 * 1024, false},
        {"most of the share", 200 * 1024, false},
        {"the share and more", 600 * 1024, true},
    };
    std::vector<char> Chunk(16384);
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::string Body = peers::PatternData(0, C.Sent);
        peers::TRawServer Server({{TRawStep::Read(),
                                   TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n"),
                                   TRawStep::Gate(), TRawStep::Send(Body), TRawStep::Mark(),
                                   TRawStep::WaitClosed(30000)}});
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
        const int64_t Grown = HeapInUse() - Before;
        EXPECT_GE(static_cast<int64_t>(Buffered.Held) + Slack + (C.Pauses ? PausedWrite : 0), Grown)
            << "held " << Buffered.Held;
        EXPECT_LE(static_cast<int64_t>(Buffered.Held), Grown + Slack);
        EXPECT_EQ(1u, Buffered.Holders);
        // At most the share and one write.
        EXPECT_LE(Buffered.Held, BodyBufferLimit + 64 * 1024);

        // Everything the server sent is read, and then a read goes pending: nothing is left unread.
        bool Pending = false;
        for (int Turn = 0; Turn < 1000 && !Pending; ++Turn) {
            DWORD Count = 0;
            const size_t Before = Probe.Count(INTERNET_STATUS_REQUEST_COMPLETE);
            if (!InternetReadFile(Request.Handle, Chunk.data(), static_cast<DWORD>(Chunk.size()), &Count)) {
                ASSERT_EQ(ERROR_IO_PENDING, platform::GetLastError());
                Pending = Got.size() == C.Sent;
                if (Pending) break;
                ASSERT_TRUE(Probe.WaitFor(INTERNET_STATUS_REQUEST_COMPLETE, Before + 1));
                ASSERT_TRUE(Probe.Completion(Before).Succeeded);
            }
            ASSERT_NE(0u, Count);
            Got.append(Chunk.data(), Count);
        }
        ASSERT_TRUE(Pending) << Got.size();
        ASSERT_TRUE(Server.WaitForMarks(1));
        const auto Drained = SettledFigures();
        const int64_t Left = HeapInUse() - Before;
        EXPECT_LE(Drained.Held, BodyKeptWhenDrained);
        EXPECT_GE(static_cast<int64_t>(Drained.Held) + Slack, Left) << "held " << Drained.Held;
        EXPECT_LE(static_cast<int64_t>(Drained.Held), Left + Slack);
        EXPECT_EQ(Body.substr(0, Got.size()), Got);

        Request.Close();
        const auto Closed = BodyBudgetFigures();
        EXPECT_EQ(0u, Closed.Held);
        EXPECT_EQ(0u, Closed.Holders);
        EXPECT_EQ(0u, Closed.Paused);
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
        Requests.push_back(std::make_unique<TRequest>(Session.Handle, *Probes.back(), Nginx.HttpPort(), "/static/1m.bin"));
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
        ASSERT_EQ(peers::NginxOneMiB, Body.Body.size());
        EXPECT_EQ(peers::PatternData(0, peers::NginxOneMiB), Body.Body);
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
    TRequest Request(Session.Handle, Probe, Nginx.HttpPort(), "/static/1m.bin");
    ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
    ASSERT_TRUE(WaitForBudget([](const auto& F) { return F.Paused == 1; }));
    EXPECT_GT(BodyBudgetFigures().Held, BodyBufferLimit / 2);
    // Data that is buffered is returned at once, without a pending read.
    TReadResult Body = ReadAll(Request.Handle, Probe);
    EXPECT_EQ(0u, Body.Error);
    EXPECT_EQ(peers::NginxOneMiB, Body.Body.size());
    EXPECT_GT(Body.Immediate, 0u);
}

}  // namespace
}  // namespace transport_test
