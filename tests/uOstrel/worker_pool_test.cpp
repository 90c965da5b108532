// The worker threads: runs go to parked threads, and runs beyond the thread limit wait in line
// instead of failing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "uOstrel/worker_pool.h"

using namespace uOstrel::detail;

namespace {

// Jobs given to RunOnWorkerThread meet at a shared gate: each one notes its thread and index
// there, then waits until the test opens it. The test thread waits on the same condition variable
// until enough jobs have started or finished, and then checks which threads were used. One mutex
// covers the gate's whole state, for the jobs and the test alike. The jobs hold pointers to the
// gate and to arguments on the test's stack, so a test waits for its last job before it returns.
struct TGate {
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Open = false;
    int Started = 0, Finished = 0;
    std::set<std::thread::id> Threads;
    std::vector<int> Order;
};

struct TJobArg {
    TGate* Gate;
    int Index;
};

unsigned BlockedJob(void* AArg) {
    auto* Arg = static_cast<TJobArg*>(AArg);
    TGate& G = *Arg->Gate;
    std::unique_lock<std::mutex> Lock(G.Mutex);
    ++G.Started;
    G.Threads.insert(std::this_thread::get_id());
    G.Order.push_back(Arg->Index);
    G.Changed.notify_all();
    // The wait releases the mutex, so other jobs can enter while this one holds its thread. With
    // Open already true it returns at once, which the second test uses to get jobs that don't
    // block.
    G.Changed.wait_for(Lock, std::chrono::seconds(20), [&] { return G.Open; });
    ++G.Finished;
    G.Changed.notify_all();
    return 0;
}

bool WaitFor(TGate& AGate, const std::function<bool()>& APredicate) {
    std::unique_lock<std::mutex> Lock(AGate.Mutex);
    return AGate.Changed.wait_for(Lock, std::chrono::seconds(20), APredicate);
}

TEST(WorkerPool, RunsBeyondTheThreadLimitWaitInLineAndAllRun) {
    TGate Gate;
    constexpr int Runs = 100;   // more than the pool's threads
    std::vector<TJobArg> Args(Runs);
    for (int I = 0; I < Runs; ++I) {
        Args[I] = {&Gate, I};
        ASSERT_TRUE(RunOnWorkerThread(&BlockedJob, &Args[I], nullptr));
    }
    // Every thread the pool may start is busy; the rest wait.
    ASSERT_TRUE(WaitFor(Gate, [&] { return Gate.Started >= 64; }));
    {
        std::lock_guard<std::mutex> Lock(Gate.Mutex);
        // No job gets past the closed gate, so a pool of 64 threads shows 64 of the 100 runs
        // started here.
        EXPECT_LT(Gate.Started, Runs);
        EXPECT_NE(Gate.Threads.count(std::this_thread::get_id()), 1u) << "runs never run on the caller";
        Gate.Open = true;
        Gate.Changed.notify_all();
    }
    ASSERT_TRUE(WaitFor(Gate, [&] { return Gate.Finished == Runs; }));
    std::lock_guard<std::mutex> Lock(Gate.Mutex);
    EXPECT_LE(Gate.Threads.size(), 64u);
}

TEST(WorkerPool, ARunAfterAnotherIsServedByTheParkedThread) {
    TGate Gate;
    Gate.Open = true;
    TJobArg First{&Gate, 0}, Second{&Gate, 1};
    ASSERT_TRUE(RunOnWorkerThread(&BlockedJob, &First, nullptr));
    ASSERT_TRUE(WaitFor(Gate, [&] { return Gate.Finished == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));   // let it park
    ASSERT_TRUE(RunOnWorkerThread(&BlockedJob, &Second, nullptr));
    ASSERT_TRUE(WaitFor(Gate, [&] { return Gate.Finished == 2; }));
    std::lock_guard<std::mutex> Lock(Gate.Mutex);
    EXPECT_EQ(1u, Gate.Threads.size());
}

}  // namespace
