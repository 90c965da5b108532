// TOstrel against an HTTP server on loopback (bench/run starts nginx), each figure beside libcurl
// doing the same in the same run, each side in a child process of its own:
//   body URL            a large body read into ResponseStream with an OnDataAvailable handler, vs
//                       libcurl's easy interface writing into a realloc-grown buffer;
//   sequential URL N    N sequential small GETs, each OnRequestComplete starting the next, vs one
//                       reused easy handle;
//   parallel URL N      N components started at once, vs one multi handle running N transfers
//                       (over https: HTTP/2 offered on both sides, libcurl's transfers waiting for
//                       a multiplexed connection, and the same per-server cap as ours);
//   fresh URL N         N fresh components one after another (FreeOnTerminate, each completion
//                       making the next), vs a fresh easy handle for each on one multi handle;
//   h2memory URL N      N components reading one large body each over one HTTP/2 connection,
//                       half of them with a slow OnDataAvailable handler: peak RSS against the
//                       process's body budget (no libcurl side: the figure is the bound);
//   upload URL FILE     a PUT of a file's content, from the file as it is sent;
//   drain URL N         N large bodies at once, each OnDataAvailable emptying ResponseStream, vs one
//                       multi handle whose write callbacks keep nothing: what the transport holds
//                       for bodies that are read as they come.
// Every line gives wall time, CPU time (user + system, all threads, from getrusage), the peak
// thread count (sampled by the parent from /proc/PID/status, so that no thread of the bench's
// own runs beside the work: in a process with threads every growth of the descriptor table waits
// for an RCU grace period, which would slow the single-threaded side only) and the peak resident
// memory, and the ratios; drain also the peak heap in use (sampled from mallinfo2 by a thread
// in each child, on both sides); parallel also the resident memory before the burst and after
// every component (or easy handle) is gone.
// body runs OSTREL_BENCH_RUNS times (default 5) each side in turn and prints every run, then the
// minimum, median and maximum; the other cases run that many times when it is set.
// OSTREL_BENCH_SIDE=libcurl or TOstrel runs one side only (for a profiler).
// Usage: ostrel_bench body|sequential|parallel|fresh|h2memory|drain URL [N] | upload URL FILE
#include <ostrel/uOstrel.h>

#include <poll.h>

#include <curl/curl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

#include "transport/request.h"

namespace {

using TClock = std::chrono::steady_clock;

struct TFigure {
    double Seconds = 0;
    double CpuSeconds = 0;   // user + system of every thread, over the work only
    long PeakKiB = 0;
    long Threads = 0;        // peak while the child ran, sampled from outside
    long BeforeKiB = -1;     // resident before the burst (parallel); -1 when not measured
    long AfterKiB = -1;      // resident once everything of the burst is gone
    long PeakHeapKiB = -1;   // heap in use at its sampled peak; -1 when not sampled
    long PeakBodyKiB = -1;   // body storage the transport counted, at its sampled peak
    long Bytes = 0;
    bool Ok = false;
};

double CpuSecondsSoFar() {
    rusage Usage{};
    getrusage(RUSAGE_SELF, &Usage);
    return Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec + (Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) / 1e6;
}

/// A field of /proc/APID/status ("Threads:", "VmRSS:"), as a number; 0 when it cannot be read.
long StatusField(const std::string& APid, const char* AField) {
    std::ifstream Status("/proc/" + APid + "/status");
    std::string Line;
    const size_t Length = std::strlen(AField);
    while (std::getline(Status, Line))
        if (Line.compare(0, Length, AField) == 0) return std::atol(Line.c_str() + Length);
    return 0;
}

long ResidentKiB() { return StatusField("self", "VmRSS:"); }

long HeapInUseKiB() {
    const struct mallinfo2 Info = mallinfo2();
    return static_cast<long>((Info.uordblks + Info.hblkhd) / 1024);
}

// Watches the heap in use while a measurement runs (mallinfo2 locks every arena, so only where
// the heap is the figure, and on both sides alike).
class THeapWatch {
public:
    THeapWatch() : FThread([this] {
        while (!FStop) {
            FMaxHeap = std::max(FMaxHeap.load(), HeapInUseKiB());
            const long Body = static_cast<long>(transport::detail::BodyBudgetFigures().Held / 1024);
            FMaxBody = std::max(FMaxBody.load(), Body);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }) {}
    ~THeapWatch() { Stop(); }
    void Stop() {
        FStop = true;
        if (FThread.joinable()) FThread.join();
    }
    long MaxHeapKiB() const { return FMaxHeap; }
    long MaxBodyKiB() const { return FMaxBody; }

private:
    std::atomic<bool> FStop{false};
    std::atomic<long> FMaxHeap{-1};
    std::atomic<long> FMaxBody{-1};
    std::thread FThread;
};

bool GSampleHeap = false;

// Runs AWork in a child process; the child reports its figure and its peak resident memory, the
// parent samples its thread count meanwhile.
template <typename F>
TFigure InChild(F AWork) {
    int Pipe[2];
    if (pipe(Pipe) != 0) return {};
    const pid_t Child = fork();
    if (Child == 0) {
        close(Pipe[0]);
        const double CpuBefore = CpuSecondsSoFar();
        std::unique_ptr<THeapWatch> Watch;
        if (GSampleHeap) Watch = std::make_unique<THeapWatch>();
        TFigure Figure = AWork();
        if (Watch) {
            Watch->Stop();
            Figure.PeakHeapKiB = Watch->MaxHeapKiB();
            Figure.PeakBodyKiB = Watch->MaxBodyKiB();
        }
        Figure.CpuSeconds = CpuSecondsSoFar() - CpuBefore;
        rusage Usage{};
        getrusage(RUSAGE_SELF, &Usage);
        Figure.PeakKiB = Usage.ru_maxrss;
        (void)!write(Pipe[1], &Figure, sizeof Figure);
        _exit(0);   // no exit handlers: the parent's nginx must stay up
    }
    close(Pipe[1]);
    const std::string Pid = std::to_string(Child);
    long Threads = 0;
    pollfd Ready{Pipe[0], POLLIN, 0};
    while (poll(&Ready, 1, 5) == 0) Threads = std::max(Threads, StatusField(Pid, "Threads:"));
    TFigure Figure;
    if (read(Pipe[0], &Figure, sizeof Figure) != sizeof Figure) Figure.Ok = false;
    Figure.Threads = std::max(Threads, 1L);
    close(Pipe[0]);
    waitpid(Child, nullptr, 0);
    return Figure;
}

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
    // As the component sends it: no Expect. With it, nginx answers before it reads the body and
    // closes the connection under the upload, which then fails.
    curl_slist* Headers = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(Easy, CURLOPT_HTTPHEADER, Headers);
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

// ---- 1b. an upload from a file ----

size_t ReadFromFile(char* ABuffer, size_t ASize, size_t ACount, void* AUser) {
    return std::fread(ABuffer, ASize, ACount, static_cast<FILE*>(AUser));
}

/// Reads the file through once, so that it is in the page cache.
void WarmFile(const std::string& APath) {
    FILE* File = std::fopen(APath.c_str(), "rb");
    if (!File) return;
    static char Buffer[1 << 16];
    while (std::fread(Buffer, 1, sizeof Buffer, File) == sizeof Buffer) {
    }
    std::fclose(File);
}

TFigure CurlUpload(const std::string& AUrl, const std::string& APath) {
    FILE* File = std::fopen(APath.c_str(), "rb");
    if (!File) return {};
    std::fseek(File, 0, SEEK_END);
    const long Size = std::ftell(File);
    std::rewind(File);
    CURL* Easy = curl_easy_init();
    std::string Answer;
    curl_easy_setopt(Easy, CURLOPT_URL, AUrl.c_str());
    curl_easy_setopt(Easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(Easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(Size));
    curl_easy_setopt(Easy, CURLOPT_READFUNCTION, &ReadFromFile);
    curl_easy_setopt(Easy, CURLOPT_READDATA, File);
    curl_easy_setopt(Easy, CURLOPT_WRITEFUNCTION, &GrowBuffer);
    curl_easy_setopt(Easy, CURLOPT_WRITEDATA, &Answer);
    curl_easy_setopt(Easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // As the component sends it: no Expect. With it, nginx answers before it reads the body and
    // closes the connection under the upload, which then fails.
    curl_slist* Headers = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(Easy, CURLOPT_HTTPHEADER, Headers);
    const auto Start = TClock::now();
    const CURLcode Result = curl_easy_perform(Easy);
    long Code = 0;
    curl_easy_getinfo(Easy, CURLINFO_RESPONSE_CODE, &Code);
    TFigure F;
    F.Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
    F.Bytes = Size;
    F.Ok = Result == CURLE_OK && Code == 200;
    curl_easy_cleanup(Easy);
    curl_slist_free_all(Headers);
    std::fclose(File);
    return F;
}

TFigure OstrelUpload(const std::string& AUrl, const std::string& APath) {
    auto* Http = new TOstrel(nullptr);
    Http->SetURL(AUrl);
    Http->SetMethod("PUT");
    Http->SetRequestBodyFile(APath);
    bool Done = false;
    Http->SetOnRequestComplete([&](vcl::TObject*) {
        Done = true;
        vcl::Application->Terminate();
    });
    Http->SetOnError([&](vcl::TObject*) { vcl::Application->Terminate(); });
    const auto Start = TClock::now();
    Http->Start();
    vcl::Application->Run();
    TFigure F;
    F.Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
    struct stat Info {};
    F.Bytes = stat(APath.c_str(), &Info) == 0 ? static_cast<long>(Info.st_size) : 0;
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
        F.Ok = F.Ok && curl_easy_perform(Easy) == CURLE_OK && !Buffer.empty();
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
        Ok = Ok && H->StatusCode() == 200 && H->ResponseStream()->Size() > 0;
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

bool IsHttps(const std::string& AUrl) { return AUrl.rfind("https:", 0) == 0; }

/// libcurl's best shape for the URL: over https HTTP/2 by ALPN, waiting for a connection that
/// multiplexes (the test CA from SSL_CERT_FILE); HTTP/1.1 otherwise.
void SetCurlProtocol(CURL* AEasy, const std::string& AUrl) {
    if (!IsHttps(AUrl)) {
        curl_easy_setopt(AEasy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        return;
    }
    curl_easy_setopt(AEasy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(AEasy, CURLOPT_PIPEWAIT, 1L);
    if (const char* Ca = std::getenv("SSL_CERT_FILE")) curl_easy_setopt(AEasy, CURLOPT_CAINFO, Ca);
}

// "Before the burst" is a process that has done one request already (libcurl initialised, the
// dispatcher and the engine up), as a program is when a burst comes.
TFigure CurlParallel(const std::string& AUrl, int ACount) {
    (void)CurlSequential(AUrl, 1);
    const long Before = ResidentKiB();
    CURLM* Multi = curl_multi_init();
    curl_multi_setopt(Multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 0L);
    if (IsHttps(AUrl)) curl_multi_setopt(Multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(MaxConnectionsPerServer()));
    std::vector<CURL*> Easies;
    std::vector<std::string> Buffers(ACount);
    const auto Start = TClock::now();
    for (int I = 0; I < ACount; ++I) {
        CURL* Easy = curl_easy_init();
        curl_easy_setopt(Easy, CURLOPT_URL, AUrl.c_str());
        curl_easy_setopt(Easy, CURLOPT_WRITEFUNCTION, &GrowBuffer);
        curl_easy_setopt(Easy, CURLOPT_WRITEDATA, &Buffers[I]);
        SetCurlProtocol(Easy, AUrl);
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
    for (const auto& B : Buffers) F.Ok = F.Ok && !B.empty() && B.size() == Buffers[0].size();
    F.Bytes = Buffers.empty() ? 0 : static_cast<long>(Buffers[0].size());
    for (CURL* E : Easies) {
        curl_multi_remove_handle(Multi, E);
        curl_easy_cleanup(E);
    }
    curl_multi_cleanup(Multi);
    std::vector<std::string>().swap(Buffers);
    std::vector<CURL*>().swap(Easies);
    F.BeforeKiB = Before;
    F.AfterKiB = ResidentKiB();
    return F;
}

TFigure OstrelParallel(const std::string& AUrl, int ACount) {
    (void)OstrelSequential(AUrl, 1);
    const long Before = ResidentKiB();
    if (std::getenv("OSTREL_BENCH_TRACE"))
        std::fprintf(stderr, "before the burst: heap in use %.1f MiB, resident %.1f MiB (anonymous %.1f, files %.1f)\n",
                     HeapInUseKiB() / 1024.0, Before / 1024.0, StatusField("self", "RssAnon:") / 1024.0,
                     StatusField("self", "RssFile:") / 1024.0);
    std::vector<TOstrel*> Components;
    int Done = 0;
    bool Ok = true;
    const auto Start = TClock::now();
    for (int I = 0; I < ACount; ++I) {
        auto* Http = new TOstrel(nullptr);
        Http->SetURL(AUrl);
        Http->SetOnRequestComplete([&](vcl::TObject* S) {
            auto* H = static_cast<TOstrel*>(S);
            Ok = Ok && H->StatusCode() == 200 && H->ResponseStream()->Size() > 0;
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
    F.Bytes = Components.empty() ? 0 : static_cast<long>(Components[0]->ResponseStream()->Size());
    if (std::getenv("OSTREL_BENCH_TRACE"))
        std::fprintf(stderr, "at the end: heap in use %.1f MiB, resident %.1f MiB\n", HeapInUseKiB() / 1024.0,
                     ResidentKiB() / 1024.0);
    for (TOstrel* H : Components) delete H;
    std::vector<TOstrel*>().swap(Components);
    // What the deletions left queued (closings, the sessions' ends) is handled, as a program's
    // loop would go on.
    for (int I = 0; I < 20; ++I) {
        vcl::Application->ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    F.BeforeKiB = Before;
    F.AfterKiB = ResidentKiB();
    if (std::getenv("OSTREL_BENCH_TRACE"))
        std::fprintf(stderr, "after the burst: heap in use %.1f MiB, resident %.1f MiB (anonymous %.1f, files %.1f)\n",
                     HeapInUseKiB() / 1024.0, F.AfterKiB / 1024.0, StatusField("self", "RssAnon:") / 1024.0,
                     StatusField("self", "RssFile:") / 1024.0);
    return F;
}

// ---- 4. many large bodies read as they come ----

size_t Discard(char*, size_t ASize, size_t ACount, void* AUser) {
    *static_cast<long*>(AUser) += static_cast<long>(ASize * ACount);
    return ASize * ACount;
}

TFigure CurlDrain(const std::string& AUrl, int ACount) {
    CURLM* Multi = curl_multi_init();
    curl_multi_setopt(Multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 0L);
    std::vector<CURL*> Easies;
    std::vector<long> Got(ACount);
    const auto Start = TClock::now();
    for (int I = 0; I < ACount; ++I) {
        CURL* Easy = curl_easy_init();
        curl_easy_setopt(Easy, CURLOPT_URL, AUrl.c_str());
        curl_easy_setopt(Easy, CURLOPT_WRITEFUNCTION, &Discard);
        curl_easy_setopt(Easy, CURLOPT_WRITEDATA, &Got[I]);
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
    F.Bytes = Got.empty() ? 0 : Got[0];
    F.Ok = true;
    for (long G : Got) F.Ok = F.Ok && G > 0 && G == Got[0];
    for (CURL* E : Easies) {
        curl_multi_remove_handle(Multi, E);
        curl_easy_cleanup(E);
    }
    curl_multi_cleanup(Multi);
    return F;
}

TFigure OstrelDrain(const std::string& AUrl, int ACount) {
    std::vector<TOstrel*> Components;
    std::vector<long> Got(ACount);
    int Done = 0;
    bool Ok = true;
    const auto Start = TClock::now();
    for (int I = 0; I < ACount; ++I) {
        auto* Http = new TOstrel(nullptr);
        Http->SetURL(AUrl);
        Http->SetOnDataAvailable([&Got, I](vcl::TObject* S) {
            auto* Stream = static_cast<TOstrel*>(S)->ResponseStream();
            Got[I] += static_cast<long>(Stream->Size());
            Stream->Clear();
        });
        Http->SetOnRequestComplete([&](vcl::TObject* S) {
            Ok = Ok && static_cast<TOstrel*>(S)->StatusCode() == 200;
            if (++Done == ACount) vcl::Application->Terminate();
        });
        Http->SetOnError([&](vcl::TObject*) {
            Ok = false;
            if (++Done == ACount) vcl::Application->Terminate();
        });
        Components.push_back(Http);
        Http->Start();
    }
    vcl::Application->Run();
    TFigure F;
    F.Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
    F.Bytes = Got.empty() ? 0 : Got[0];
    F.Ok = Ok && Done == ACount;
    for (long G : Got) F.Ok = F.Ok && G > 0 && G == Got[0];
    for (TOstrel* H : Components) delete H;
    return F;
}

// ---- 4. fresh components in a row ----

TFigure CurlFresh(const std::string& AUrl, int ACount) {
    CURLM* Multi = curl_multi_init();
    std::string Buffer;
    TFigure F;
    F.Ok = true;
    const auto Start = TClock::now();
    for (int I = 0; I < ACount && F.Ok; ++I) {
        CURL* Easy = curl_easy_init();
        Buffer.clear();
        curl_easy_setopt(Easy, CURLOPT_URL, AUrl.c_str());
        curl_easy_setopt(Easy, CURLOPT_WRITEFUNCTION, &GrowBuffer);
        curl_easy_setopt(Easy, CURLOPT_WRITEDATA, &Buffer);
        SetCurlProtocol(Easy, AUrl);
        curl_multi_add_handle(Multi, Easy);
        int Running = 1;
        while (Running) {
            curl_multi_perform(Multi, &Running);
            if (Running) curl_multi_poll(Multi, nullptr, 0, 100, nullptr);
        }
        int Left = 0;
        CURLMsg* M = curl_multi_info_read(Multi, &Left);
        F.Ok = M && M->data.result == CURLE_OK && !Buffer.empty();
        curl_multi_remove_handle(Multi, Easy);
        curl_easy_cleanup(Easy);
    }
    F.Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
    curl_multi_cleanup(Multi);
    return F;
}

struct TFreshRun {
    std::string Url;
    int Left = 0;
    bool Ok = true;
    void Next() {
        auto* Http = new TOstrel(nullptr);
        Http->SetURL(Url);
        Http->SetFreeOnTerminate(true);
        Http->SetOnRequestComplete([this](vcl::TObject* S) {
            auto* H = static_cast<TOstrel*>(S);
            Ok = Ok && H->StatusCode() == 200 && H->ResponseStream()->Size() > 0;
            if (--Left == 0 || !Ok) vcl::Application->Terminate();
            else Next();
        });
        Http->Start();
    }
};

TFigure OstrelFresh(const std::string& AUrl, int ACount) {
    TFreshRun Run{AUrl, ACount};
    const auto Start = TClock::now();
    Run.Next();
    vcl::Application->Run();
    TFigure F;
    F.Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
    F.Ok = Run.Ok && Run.Left == 0;
    return F;
}

// ---- 5. large bodies over one HTTP/2 connection, half of them read slowly ----

TFigure OstrelH2Memory(const std::string& AUrl, int ACount) {
    std::vector<TOstrel*> Components;
    int Done = 0;
    bool Ok = true;
    long Bytes = 0;
    const auto Start = TClock::now();
    for (int I = 0; I < ACount; ++I) {
        auto* Http = new TOstrel(nullptr);
        Http->SetURL(AUrl);
        const bool Slow = I % 2 == 1;
        Http->SetOnDataAvailable([&Bytes, Slow](vcl::TObject* S) {
            auto* H = static_cast<TOstrel*>(S);
            Bytes += H->ChunkSize();
            H->ResponseStream()->Clear();   // the body is not kept: what is measured is the transport's
            if (Slow) std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
        Http->SetOnRequestComplete([&](vcl::TObject* S) {
            auto* H = static_cast<TOstrel*>(S);
            const bool Whole = H->StatusCode() == 200 && H->LastError() == 0 && H->HttpVersion() == "2";
            if (!Whole)
                std::fprintf(stderr, "  body failed: status %u, error %u (%s), HTTP/%s\n", H->StatusCode(), H->LastError(),
                             H->LastErrorText().c_str(), H->HttpVersion().c_str());
            Ok = Ok && Whole;
            if (++Done == ACount) vcl::Application->Terminate();
        });
        Components.push_back(Http);
        Http->Start();
    }
    vcl::Application->Run();
    TFigure F;
    F.Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
    F.Ok = Ok && Done == ACount;
    F.Bytes = Bytes;
    for (TOstrel* H : Components) delete H;
    return F;
}

void Line(const char* ASide, const TFigure& AFigure, long AUnits, const char* AUnit) {
    char Heap[80] = "";
    if (AFigure.PeakHeapKiB >= 0) std::snprintf(Heap, sizeof Heap, "   peak heap %8.1f MiB", AFigure.PeakHeapKiB / 1024.0);
    if (AFigure.PeakBodyKiB > 0)
        std::snprintf(Heap + std::strlen(Heap), sizeof Heap - std::strlen(Heap), " (bodies %.1f)", AFigure.PeakBodyKiB / 1024.0);
    char Burst[96] = "";
    if (AFigure.AfterKiB >= 0)
        std::snprintf(Burst, sizeof Burst, "   RSS %.1f MiB before, %.1f after", AFigure.BeforeKiB / 1024.0,
                      AFigure.AfterKiB / 1024.0);
    std::printf("  %-8s wall %9.3f s   CPU %8.3f s (%8.1f us/%s)   threads %5ld   peak RSS %8.1f MiB%s%s%s\n", ASide,
                AFigure.Seconds, AFigure.CpuSeconds, AFigure.CpuSeconds / AUnits * 1e6, AUnit, AFigure.Threads,
                AFigure.PeakKiB / 1024.0, Heap, Burst, AFigure.Ok ? "" : "   [FAILED]");
}

const char* GSide = nullptr;   // OSTREL_BENCH_SIDE: only this side runs
bool Runs(const char* ASide) { return !GSide || std::strcmp(GSide, ASide) == 0; }

// The two sides and their ratios: speed as libcurl's wall time over ours (1.0 is as fast, higher is
// faster), CPU, memory and threads as ours over libcurl's (lower is better).
void Report(const std::string& AName, const TFigure& ARef, const TFigure& AOurs, long AUnits, const char* AUnit) {
    std::printf("%s\n", AName.c_str());
    if (Runs("libcurl")) Line("libcurl", ARef, AUnits, AUnit);
    if (Runs("TOstrel")) Line("TOstrel", AOurs, AUnits, AUnit);
    if (GSide) {
        std::fflush(stdout);
        return;
    }
    std::printf("  ratios   speed %.2fx libcurl   CPU %.2fx   RSS %.2fx   threads %.2fx (%ld vs %ld)",
                ARef.Seconds / AOurs.Seconds, AOurs.CpuSeconds / ARef.CpuSeconds,
                static_cast<double>(AOurs.PeakKiB) / ARef.PeakKiB, static_cast<double>(AOurs.Threads) / ARef.Threads,
                AOurs.Threads, ARef.Threads);
    if (AOurs.PeakHeapKiB >= 0 && ARef.PeakHeapKiB > 0)
        std::printf("   heap %.2fx", static_cast<double>(AOurs.PeakHeapKiB) / ARef.PeakHeapKiB);
    if (AOurs.AfterKiB >= 0 && AOurs.BeforeKiB > 0)
        std::printf("   RSS after the burst %.2fx before", static_cast<double>(AOurs.AfterKiB) / AOurs.BeforeKiB);
    std::printf("\n");
    std::fflush(stdout);
}

/// Runs both sides ARuns times, in turn, and reports each pair; with more than one, the minimum,
/// median and maximum of each side's wall time and of the speed ratio follow.
template <typename FRef, typename FOurs, typename FName>
void Rounds(int ARuns, FRef ARef, FOurs AOurs, FName AName, long AUnits, const char* AUnit) {
    std::vector<double> RefWall, OurWall, Speed;
    for (int Run = 0; Run < ARuns; ++Run) {
        const TFigure Ref = Runs("libcurl") ? InChild(ARef) : TFigure{};
        const TFigure Ours = Runs("TOstrel") ? InChild(AOurs) : TFigure{};
        std::string Name = AName(Ref, Ours);
        if (ARuns > 1) Name += "   (run " + std::to_string(Run + 1) + " of " + std::to_string(ARuns) + ")";
        // Units 0: the body's MiB.
        Report(Name, Ref, Ours, AUnits > 0 ? AUnits : std::max(1L, std::max(Ref.Bytes, Ours.Bytes) >> 20), AUnit);
        RefWall.push_back(Ref.Seconds);
        OurWall.push_back(Ours.Seconds);
        if (Ours.Seconds > 0) Speed.push_back(Ref.Seconds / Ours.Seconds);
    }
    if (ARuns < 2 || GSide) return;
    auto Summary = [](std::vector<double> V) {
        std::sort(V.begin(), V.end());
        const double Median = V.size() % 2 ? V[V.size() / 2] : (V[V.size() / 2 - 1] + V[V.size() / 2]) / 2;
        char Text[96];
        std::snprintf(Text, sizeof Text, "%.3f / %.3f / %.3f", V.front(), Median, V.back());
        return std::string(Text);
    };
    std::printf("  over %d runs, min / median / max:  libcurl wall %s s   TOstrel wall %s s   speed %sx libcurl\n",
                ARuns, Summary(RefWall).c_str(), Summary(OurWall).c_str(), Summary(Speed).c_str());
    std::fflush(stdout);
}

// Many transfers at once need a descriptor each, and then some.
void RaiseFileLimit() {
    rlimit Limit{};
    if (getrlimit(RLIMIT_NOFILE, &Limit) != 0) return;
    Limit.rlim_cur = Limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &Limit);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: ostrel_bench body|sequential|parallel|fresh|h2memory|drain URL [N] | upload URL FILE\n");
        return 2;
    }
    const std::string Case = argv[1];
    const std::string Url = argv[2];
    RaiseFileLimit();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The per-server cap, for choosing its default: OSTREL_BENCH_CAP=N (0: no limit).
    if (const char* Cap = std::getenv("OSTREL_BENCH_CAP")) SetMaxConnectionsPerServer(std::atoi(Cap));
    GSide = std::getenv("OSTREL_BENCH_SIDE");
    const char* RunsText = std::getenv("OSTREL_BENCH_RUNS");
    const int RunsAsked = RunsText ? std::max(1, std::atoi(RunsText)) : 0;
    if (Case == "body") {
        // Every run is shown: the body's speed may vary from run to run, and the worst one counts.
        Rounds(
            RunsAsked ? RunsAsked : 5, [&] { return CurlBody(Url); }, [&] { return OstrelBody(Url); },
            [](const TFigure& ARef, const TFigure& AOurs) {
                char Name[160];
                std::snprintf(Name, sizeof Name, "body of %ld MiB into memory: libcurl %.0f MB/s, TOstrel %.0f MB/s",
                              std::max(ARef.Bytes, AOurs.Bytes) >> 20, ARef.Bytes / ARef.Seconds / 1e6,
                              AOurs.Bytes / AOurs.Seconds / 1e6);
                return std::string(Name);
            },
            0, "MiB");
    } else if (Case == "upload" && argc > 3) {
        // A PUT of a (sparse) file, read as it goes out: the peak memory is the figure to watch.
        const std::string Path = argv[3];
        // Both sides read the file from the page cache: the first reader of a cold (sparse) file
        // would otherwise pay the kernel's filling of the cache, many times the upload itself.
        WarmFile(Path);
        const TFigure Ref = InChild([&] { return CurlUpload(Url, Path); });
        WarmFile(Path);
        const TFigure Ours = InChild([&] { return OstrelUpload(Url, Path); });
        const long MiB = std::max<long>(1, Ref.Bytes >> 20);
        char Name[200];
        std::snprintf(Name, sizeof Name, "upload of %ld MiB from a file: libcurl %.0f MB/s, TOstrel %.0f MB/s", MiB,
                      Ref.Bytes / Ref.Seconds / 1e6, Ours.Bytes / Ours.Seconds / 1e6);
        Report(Name, Ref, Ours, MiB, "MiB");
    } else if (Case == "sequential") {
        const int Count = argc > 3 ? std::atoi(argv[3]) : 2000;
        Rounds(
            RunsAsked ? RunsAsked : 1, [&] { return CurlSequential(Url, Count); },
            [&] { return OstrelSequential(Url, Count); },
            [&](const TFigure& ARef, const TFigure& AOurs) {
                char Name[160];
                std::snprintf(Name, sizeof Name, "%d sequential small GETs: libcurl %.0f req/s, TOstrel %.0f req/s", Count,
                              Count / ARef.Seconds, Count / AOurs.Seconds);
                return std::string(Name);
            },
            Count, "req");
    } else if (Case == "parallel") {
        const int Count = argc > 3 ? std::atoi(argv[3]) : 1000;
        Rounds(
            RunsAsked ? RunsAsked : 1, [&] { return CurlParallel(Url, Count); },
            [&] { return OstrelParallel(Url, Count); },
            [&](const TFigure& ARef, const TFigure& AOurs) {
                return std::to_string(Count) + " at once, " + std::to_string(std::max(ARef.Bytes, AOurs.Bytes)) +
                       "-byte GETs" + (IsHttps(Url) ? " over https" : "");
            },
            Count, "req");
    } else if (Case == "drain") {
        const int Count = argc > 3 ? std::atoi(argv[3]) : 1000;
        GSampleHeap = true;
        Rounds(
            RunsAsked ? RunsAsked : 1, [&] { return CurlDrain(Url, Count); }, [&] { return OstrelDrain(Url, Count); },
            [&](const TFigure& ARef, const TFigure& AOurs) {
                return std::to_string(Count) + " at once, " + std::to_string(std::max(ARef.Bytes, AOurs.Bytes) >> 20) +
                       " MiB bodies, every chunk emptied by its handler";
            },
            Count, "req");
    } else if (Case == "fresh") {
        const int Count = argc > 3 ? std::atoi(argv[3]) : 1000;
        const TFigure Ref = InChild([&] { return CurlFresh(Url, Count); });
        const TFigure Ours = InChild([&] { return OstrelFresh(Url, Count); });
        char Name[200];
        std::snprintf(Name, sizeof Name, "%d fresh components in a row (%s): libcurl %.0f us each, TOstrel %.0f us each",
                      Count, IsHttps(Url) ? "https" : "http", Ref.Seconds / Count * 1e6, Ours.Seconds / Count * 1e6);
        Report(Name, Ref, Ours, Count, "req");
    } else if (Case == "h2memory") {
        const int Count = argc > 3 ? std::atoi(argv[3]) : 20;
        GSampleHeap = true;
        const TFigure Ours = InChild([&] { return OstrelH2Memory(Url, Count); });
        GSampleHeap = false;
        std::printf("%d bodies at once over one HTTP/2 connection, half read slowly: %ld MiB read\n", Count,
                    Ours.Bytes >> 20);
        Line("TOstrel", Ours, Count, "body");
        std::printf("  body budget %.0f MiB; peak RSS over it %.1f MiB\n", 32.0, Ours.PeakKiB / 1024.0 - 32.0);
        std::fflush(stdout);
    } else {
        std::fprintf(stderr, "ostrel_bench: unknown case %s\n", Case.c_str());
        return 2;
    }
    curl_global_cleanup();
    return 0;
}
