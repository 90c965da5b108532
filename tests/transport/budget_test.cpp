// Buffered body data is bounded for the whole process: many slow readers each hold a share of
// one budget, are paused while over it, and go on as they read.
#include <memory>
#include <thread>
#include <vector>

#include "peers/nginx.h"
#include "transport/harness.h"
#include "transport/request.h"

namespace transport_test {
namespace {

using transport::detail::BodyBudgetFigures;
using transport::detail::BodyBufferLimit;
using transport::detail::ProcessBodyBudget;

/// Waits (bounded) until APredicate holds for the budget's figures.
template <typename F>
bool WaitForBudget(F&& APredicate) {
    for (int Turn = 0; Turn < 20000; ++Turn) {
        if (APredicate(BodyBudgetFigures())) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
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
