// The round trip of Synchronize: another thread asks the main thread to run a handler for a
// component and waits until it has run, as a thread outside the component does to reach its
// handlers. Figures in nanoseconds a round trip, beside SendMessageA's in platform_sendmessage_bench.
//
// Usage: ostrel_synchronize_bench [round trips]
#include <ostrel/uOstrel.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "uOstrel/test_access.h"

int main(int argc, char** argv) {
    const long Count = argc > 1 ? std::atol(argv[1]) : 200000;
    auto* Http = new TOstrel(nullptr);   // the first component outside design mode opens the dispatcher
    const auto Gate = uOstrel::TOstrelTestAccess::Gate(*Http);
    long Ran = 0;
    const vcl::TNotifyEvent Handler([&](vcl::TObject*) { ++Ran; });
    auto Measure = [&](long ACount) {
        double Seconds = 0;
        bool Ok = true;
        std::thread Caller([&] {
            const auto Start = std::chrono::steady_clock::now();
            for (long I = 0; I < ACount && Ok; ++I)
                Ok = uOstrel::detail::Synchronize(Gate, Http, Handler) == uOstrel::detail::TSyncResult::Ran;
            Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
            vcl::Application->Terminate();
        });
        vcl::Application->Run();
        Caller.join();
        return Ok ? Seconds : -1.0;
    };
    Measure(Count / 10);   // warm-up
    const long Before = Ran;
    const double Seconds = Measure(Count);
    if (Seconds < 0 || Ran - Before != Count) {
        std::fprintf(stderr, "a synchronized call did not run\n");
        return 1;
    }
    std::printf("Synchronize round trip (other thread -> main thread): %8.0f ns   %10.0f calls/s\n", Seconds * 1e9 / Count,
                Count / Seconds);
    delete Http;
    return 0;
}
