// TOstrel against nginx on loopback, each figure a ratio to libcurl doing the same in the same run:
//   1. a 1 GiB body read into ResponseStream with an OnDataAvailable handler, vs libcurl's easy
//      interface writing into a growing buffer;
//   2. sequential 100-byte GETs, each OnRequestComplete starting the next, vs one reused easy handle;
//   3. 1,000 components started at once on 16 KiB GETs, vs one multi handle running 1,000 transfers
//      (wall time, peak memory, threads).
// Each measurement runs in a child process of its own, so that peak memory is its own.
// Usage: ostrel_bench [body-MiB (1024)] [sequential-requests (2000)] [parallel-components (1000)]
#include <ostrel/uOstrel.h>

#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/nginx.h"

namespace {

using TClock = std::chrono::steady_clock;

struct TFigure {
    double Seconds = 0;
    long PeakKiB = 0;
    long Threads = 0;
    long Bytes = 0;
    bool Ok = false;
};

long ThreadCount() {
    std::ifstream Status("/proc/self/status");
    std::string Line;
    while (std::getline(Status, Line))
        if (Line.rfind("Threads:", 0) == 0) return std::atol(Line.c_str() + 8);
    return 0;
}

// Runs AWork in a child process; the child reports its figure and its peak resident memory.
template <typename F>
TFigure InChild(F AWork) {
    int Pipe[2];
    if (pipe(Pipe) != 0) return {};
    const pid_t Child = fork();
    if (Child == 0) {
        close(Pipe[0]);
        TFigure Figure = AWork();
        rusage Usage{};
        getrusage(RUSAGE_SELF, &Usage);
        Figure.PeakKiB = Usage.ru_maxrss;
        (void)!write(Pipe[1], &Figure, sizeof Figure);
        _exit(0);   // no exit handlers: the parent's nginx must stay up
    }
    close(Pipe[1]);
    TFigure Figure;
    if (read(Pipe[0], &Figure, sizeof Figure) != sizeof Figure) Figure.Ok = false;
    close(Pipe[0]);
    waitpid(Child, nullptr, 0);
    return Figure;
}

// Watches the thread count of this process while a measurement runs.
class TThreadWatch {
public:
    TThreadWatch() : FThread([this] {
        while (!FStop) {
            FMax = std::max(FMax.load(), ThreadCount());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }) {}
    ~TThreadWatch() { Stop(); }
    long Stop() {
        FStop = true;
        if (FThread.joinable()) FThread.join();
        return FMax;
    }

private:
    std::atomic<bool> FStop{false};
    std::atomic<long> FMax{0};
    std::thread FThread;
};

size_t GrowBuffer(char* AData, size_t ASize, size_t ACount, void* AUser) {
    auto* Buffer = static_cast<std::string*>(AUser);
    Buffer->append(AData, ASize * ACount);
    return ASize * ACount;
}

// The reference's buffer for the large body: doubling realloc (which glibc turns into mremap for
// large blocks, so growing copies nothing), as fast a growing buffer as plain C gives.
struct TReallocBuffer {
    char* Data = nullptr;
    size_t Size = 0, Capacity = 0;
    ~TReallocBuffer() { std::free(Data); }
};

size_t GrowRealloc(char* AData, size_t ASize, size_t ACount, void* AUser) {
    auto* B = static_cast<TReallocBuffer*>(AUser);
    const size_t N = ASize * ACount;
    if (B->Size + N > B->Capacity) {
        size_t Next = std::max<size_t>(B->Capacity * 2, 64 * 1024);
        while (Next < B->Size + N) Next *= 2;
        char* Grown = static_cast<char*>(std::realloc(B->Data, Next));
        if (!Grown) return 0;
        B->Data = Grown;
        B->Capacity = Next;
    }
    std::memcpy(B->Data + B->Size, AData, N);
    B->Size += N;
    return N;
}

// ---- 1. throughput ----

TFigure CurlBody(const std::string& AUrl) {
    CURL* Easy = curl_easy_init();
    TReallocBuffer Buffer;
    curl_easy_setopt(Easy, CURLOPT_URL, AUrl.c_str());
    curl_easy_setopt(Easy, CURLOPT_WRITEFUNCTION, &GrowRealloc);
    curl_easy_setopt(Easy, CURLOPT_WRITEDATA, &Buffer);
    curl_easy_setopt(Easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    const auto Start = TClock::now();
    const CURLcode Result = curl_easy_perform(Easy);
    TFigure F;
    F.Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
    F.Bytes = static_cast<long>(Buffer.Size);
    F.Ok = Result == CURLE_OK;
    curl_easy_cleanup(Easy);
    return F;
}

TFigure OstrelBody(const std::string& AUrl) {
    auto* Http = new TOstrel(nullptr);
    Http->SetURL(AUrl);
    long Chunks = 0;
    Http->SetOnDataAvailable([&](vcl::TObject*) { ++Chunks; });
    bool Done = false;
    Http->SetOnRequestComplete([&](vcl::TObject*) {
        Done = true;
        vcl::Application->Terminate();
    });
    const auto Start = TClock::now();
    Http->Start();
    vcl::Application->Run();
    TFigure F;
    F.Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
    F.Bytes = static_cast<long>(Http->ResponseStream()->Size());
    F.Ok = Done && Http->StatusCode() == 200;
    delete Http;
    return F;
}

// ---- 2. sequential small requests ----

TFigure CurlSequential(const std::string& AUrl, int ACount) {
    CURL* Easy = curl_easy_init();
    std::string Buffer;
    curl_easy_setopt(Easy, CURLOPT_URL, AUrl.c_str());
    curl_easy_setopt(Easy, CURLOPT_WRITEFUNCTION, &GrowBuffer);
    curl_easy_setopt(Easy, CURLOPT_WRITEDATA, &Buffer);
    curl_easy_setopt(Easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    TFigure F;
    F.Ok = true;
    const auto Start = TClock::now();
    for (int I = 0; I < ACount; ++I) {
        Buffer.clear();
        F.Ok = F.Ok && curl_easy_perform(Easy) == CURLE_OK && Buffer.size() == 100;
    }
    F.Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
    curl_easy_cleanup(Easy);
    return F;
}

TFigure OstrelSequential(const std::string& AUrl, int ACount) {
    auto* Http = new TOstrel(nullptr);
    Http->SetURL(AUrl);
    int Done = 0;
    bool Ok = true;
    Http->SetOnRequestComplete([&](vcl::TObject* S) {
        auto* H = static_cast<TOstrel*>(S);
        Ok = Ok && H->StatusCode() == 200 && H->ResponseStream()->Size() == 100;
        if (++Done == ACount || !Ok) {
            vcl::Application->Terminate();
            return;
        }
        H->Start();
    });
    const auto Start = TClock::now();
    Http->Start();
    vcl::Application->Run();
    TFigure F;
    F.Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
    F.Ok = Ok && Done == ACount;
    delete Http;
    return F;
}

// ---- 3. many at once ----

TFigure CurlParallel(const std::string& AUrl, int ACount) {
    TThreadWatch Watch;
    CURLM* Multi = curl_multi_init();
    curl_multi_setopt(Multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 0L);
    std::vector<CURL*> Easies;
    std::vector<std::string> Buffers(ACount);
    const auto Start = TClock::now();
    for (int I = 0; I < ACount; ++I) {
        CURL* Easy = curl_easy_init();
        curl_easy_setopt(Easy, CURLOPT_URL, AUrl.c_str());
        curl_easy_setopt(Easy, CURLOPT_WRITEFUNCTION, &GrowBuffer);
        curl_easy_setopt(Easy, CURLOPT_WRITEDATA, &Buffers[I]);
        curl_easy_setopt(Easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_multi_add_handle(Multi, Easy);
        Easies.push_back(Easy);
    }
    int Running = 1;
    while (Running) {
        curl_multi_perform(Multi, &Running);
        if (Running) curl_multi_poll(Multi, nullptr, 0, 100, nullptr);
    }
    TFigure F;
    F.Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
    F.Ok = true;
    for (const auto& B : Buffers) F.Ok = F.Ok && B.size() == 16384;
    for (CURL* E : Easies) {
        curl_multi_remove_handle(Multi, E);
        curl_easy_cleanup(E);
    }
    curl_multi_cleanup(Multi);
    F.Threads = Watch.Stop();
    return F;
}

TFigure OstrelParallel(const std::string& AUrl, int ACount) {
    TThreadWatch Watch;
    std::vector<TOstrel*> Components;
    int Done = 0;
    bool Ok = true;
    const auto Start = TClock::now();
    for (int I = 0; I < ACount; ++I) {
        auto* Http = new TOstrel(nullptr);
        Http->SetURL(AUrl);
        Http->SetOnRequestComplete([&](vcl::TObject* S) {
            auto* H = static_cast<TOstrel*>(S);
            Ok = Ok && H->StatusCode() == 200 && H->ResponseStream()->Size() == 16384;
            if (++Done == ACount) vcl::Application->Terminate();
        });
        Http->SetOnError([&](vcl::TObject*) {
            Ok = false;
            if (++Done == ACount) vcl::Application->Terminate();
        });
        Components.push_back(Http);
        Http->Start();
    }
    if (std::getenv("OSTREL_BENCH_TRACE"))
        std::fprintf(stderr, "started all in %.3f s\n", std::chrono::duration<double>(TClock::now() - Start).count());
    vcl::Application->Run();
    TFigure F;
    F.Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
    F.Ok = Ok && Done == ACount;
    F.Threads = Watch.Stop();
    for (TOstrel* H : Components) delete H;
    return F;
}

void Report(const char* AName, const TFigure& ARef, const TFigure& AOurs, double ATarget, bool AHigherIsBetter) {
    const double Ratio = AHigherIsBetter ? ARef.Seconds / AOurs.Seconds : AOurs.Seconds / ARef.Seconds;
    std::printf("%-34s libcurl %9.3f s   TOstrel %9.3f s   ratio %.2f (target %s %.2f)%s\n", AName, ARef.Seconds,
                AOurs.Seconds, Ratio, AHigherIsBetter ? ">=" : "<=", ATarget,
                ARef.Ok && AOurs.Ok ? "" : "   [a run FAILED]");
}

}  // namespace

int main(int argc, char** argv) {
    const long BodyMiB = argc > 1 ? std::atol(argv[1]) : 1024;
    const int Sequential = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int Parallel = argc > 3 ? std::atoi(argv[3]) : 1000;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto& Nginx = peers::TNginx::Instance();
    const std::string BigUrl = Nginx.HttpUrl(Nginx.EnsureStaticFile(static_cast<uint64_t>(BodyMiB) << 20));
    const std::string SmallUrl = Nginx.HttpUrl(Nginx.EnsureStaticFile(100));
    const std::string MediumUrl = Nginx.HttpUrl(Nginx.EnsureStaticFile(16384));

    // Throughput: the better of two runs each, alternating, so that neither side gets a warm cache alone.
    TFigure RefBody = InChild([&] { return CurlBody(BigUrl); });
    TFigure OurBody = InChild([&] { return OstrelBody(BigUrl); });
    const TFigure RefBody2 = InChild([&] { return CurlBody(BigUrl); });
    const TFigure OurBody2 = InChild([&] { return OstrelBody(BigUrl); });
    if (RefBody2.Seconds < RefBody.Seconds) RefBody = RefBody2;
    if (OurBody2.Seconds < OurBody.Seconds) OurBody = OurBody2;
    std::printf("body: %ld MiB; libcurl %.0f MB/s, TOstrel %.0f MB/s\n", BodyMiB, RefBody.Bytes / RefBody.Seconds / 1e6,
                OurBody.Bytes / OurBody.Seconds / 1e6);
    Report("1 GiB body into memory (speed)", RefBody, OurBody, 0.8, true);

    const TFigure RefSeq = InChild([&] { return CurlSequential(SmallUrl, Sequential); });
    const TFigure OurSeq = InChild([&] { return OstrelSequential(SmallUrl, Sequential); });
    std::printf("sequential: %d requests; libcurl %.1f us each, TOstrel %.1f us each\n", Sequential,
                RefSeq.Seconds / Sequential * 1e6, OurSeq.Seconds / Sequential * 1e6);
    Report("sequential 100-byte GETs (rate)", RefSeq, OurSeq, 0.75, true);

    const TFigure RefPar = InChild([&] { return CurlParallel(MediumUrl, Parallel); });
    const TFigure OurPar = InChild([&] { return OstrelParallel(MediumUrl, Parallel); });
    Report("1,000 at once (wall time)", RefPar, OurPar, 1.5, false);
    std::printf("%-34s libcurl %9ld KiB TOstrel %9ld KiB ratio %.2f (target <= 2.00)\n", "1,000 at once (peak memory)",
                RefPar.PeakKiB, OurPar.PeakKiB, static_cast<double>(OurPar.PeakKiB) / RefPar.PeakKiB);
    std::printf("%-34s libcurl %9ld     TOstrel %9ld\n", "1,000 at once (threads, peak)", RefPar.Threads, OurPar.Threads);
    curl_global_cleanup();
    return 0;
}
