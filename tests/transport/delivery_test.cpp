// The delivery pool: statuses of blocked sessions do not hold up the others, and sessions whose
// callbacks return at once do not cost a thread each.
#include <cstdio>
#include <memory>
#include <thread>

#include "peers/nginx.h"
#include "transport/harness.h"

namespace transport_test {
namespace {

/// The threads of this process, from /proc.
long ThreadCount() {
    long Threads = 0;
    if (FILE* F = std::fopen("/proc/self/status", "r")) {
        char Line[256];
        while (std::fgets(Line, sizeof Line, F))
            if (std::sscanf(Line, "Threads: %ld", &Threads) == 1) break;
        std::fclose(F);
    }
    return Threads;
}

/// Sessions, each with one request, all sent at once.
struct TMany {
    std::vector<std::unique_ptr<TSession>> Sessions;
    std::vector<std::unique_ptr<TProbe>> Probes;
    std::vector<std::unique_ptr<TRequest>> Requests;
    TMany(size_t ACount, uint16_t APort, const std::function<void(const TEvent&)>& AOnStatus = {}) {
        for (size_t I = 0; I < ACount; ++I) {
            Sessions.push_back(std::make_unique<TSession>());
            Probes.push_back(std::make_unique<TProbe>());
            Probes.back()->OnStatus = AOnStatus;
            Requests.push_back(
                std::make_unique<TRequest>(Sessions.back()->Handle, *Probes.back(), APort, "/static/hello.txt"));
        }
        for (auto& R : Requests) SendPending(R->Handle);
    }
};

TEST(Delivery, CallbacksBlockedInEverySessionAtOnceStillGetThreads) {
    // Each session's callback waits until all of them are inside their callbacks at the same
    // time: only a pool that adds threads while all of its threads are blocked gets there.
    PEERS_REQUIRE_NGINX();
    constexpr int Count = 6;
    std::mutex Mutex;
    std::condition_variable Changed;
    int Inside = 0;
    bool AllInside = false;
    TMany Many(Count, peers::TNginx::Instance().HttpPort(), [&](const TEvent& E) {
        if (E.Status != INTERNET_STATUS_SENDING_REQUEST) return;
        std::unique_lock Lock(Mutex);
        if (++Inside == Count) AllInside = true;
        Changed.notify_all();
        Changed.wait_for(Lock, 10s, [&] { return AllInside; });
    });
    {
        std::unique_lock Lock(Mutex);
        EXPECT_TRUE(Changed.wait_for(Lock, 10s, [&] { return AllInside; })) << Inside << " of " << Count << " inside";
        AllInside = true;   // let them all go either way
    }
    Changed.notify_all();
    for (int I = 0; I < Count; ++I) {
        SCOPED_TRACE(I);
        ASSERT_TRUE(Many.Probes[I]->WaitFor(INTERNET_STATUS_REQUEST_COMPLETE));
        EXPECT_EQ(peers::NginxHelloBody, ReadAll(Many.Requests[I]->Handle, *Many.Probes[I]).Body);
        EXPECT_FALSE(Many.Probes[I]->Overlapped());
    }
}

TEST(Delivery, QuickCallbacksDoNotCostAThreadEach) {
    PEERS_REQUIRE_NGINX();
    constexpr size_t Count = 64;
    const long Before = ThreadCount();
    long Most = Before;
    {
        TMany Many(Count, peers::TNginx::Instance().HttpPort());
        for (size_t I = 0; I < Count; ++I) {
            SCOPED_TRACE(I);
            ASSERT_TRUE(Many.Probes[I]->WaitFor(INTERNET_STATUS_REQUEST_COMPLETE));
            Most = std::max(Most, ThreadCount());
            EXPECT_EQ(peers::NginxHelloBody, ReadAll(Many.Requests[I]->Handle, *Many.Probes[I]).Body);
            EXPECT_FALSE(Many.Probes[I]->Overlapped());
        }
    }
    // Threads come only for callbacks that stay blocked; a slow machine may stall a few now and
    // then, so the bound is loose, but far below a thread per session.
    EXPECT_LT(Most - Before, static_cast<long>(Count / 2));
}

}  // namespace
}  // namespace transport_test
