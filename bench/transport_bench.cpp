// Transport throughput against nginx on loopback, each figure a ratio to libcurl's easy interface
// measured in the same run:
//  1. one large body read with InternetReadFile in 16 KiB reads into a growing buffer, against an
//     easy handle whose write callback appends to the same kind of buffer;
//  2. sequential 100-byte GETs over one keep-alive connection (open, send, read to the end, close
//     per request), against one reused easy handle;
//  3. many 16 KiB GETs at once, each in a session of its own, driven from the status callback,
//     against one multi handle running the same transfers: wall time and peak memory, each side
//     in a process of its own.
// Usage: transport_bench [body MiB (default 1024)] [small requests (default 5000)] [sessions (default 1000)]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <curl/curl.h>

#include <ostrel/platform/windows.h>
#include <ostrel/transport/wininet.h>

#include "peers/nginx.h"

using namespace transport;
using TClock = std::chrono::steady_clock;

namespace {

/// A growing buffer, the same for both sides: doubling realloc, no zero fill.
struct TBuffer {
    char* Data = nullptr;
    size_t Size = 0, Capacity = 0;
    // Makes room for AFree more bytes past Size and leaves the stored bytes in place. An empty
    // buffer asked for 16384 bytes gets 65536; once those are full, the next such request doubles
    // it to 131072.
    void Ensure(size_t AFree) {
        if (Capacity - Size >= AFree) return;
        size_t Next = Capacity ? Capacity : 65536;
        while (Next - Size < AFree) Next *= 2;
        // The block may move here, so a pointer into Data taken before a call to Ensure must not
        // be used after it. On the first call Data is null and realloc acts as malloc.
        Data = static_cast<char*>(std::realloc(Data, Next));
        Capacity = Next;
    }
    ~TBuffer() { std::free(Data); }
};

/// Counts completions (status 100) and lets the reading thread wait for the next one.
struct TWaiter {
    // Guards the three result fields below, which the callback writes and the reading thread waits
    // on.
    std::mutex Mutex;
    std::condition_variable Changed;
    // A running total that is not reset between requests. Waiters ask for a total rather than for
    // an event, so a completion that arrives before the wait begins is still counted.
    uint64_t Completions = 0;
    bool LastOk = true;
    DWORD LastError = 0;
    // Returns false if the total has not reached ACount within 60 seconds. When it is already
    // there, it returns without sleeping.
    bool Wait(uint64_t ACount) {
        std::unique_lock Lock(Mutex);
        return Changed.wait_for(Lock, std::chrono::seconds(60), [&] { return Completions >= ACount; });
    }
};

// AContext is the TWaiter address that TransportGet gave to HttpOpenRequestA. Statuses other than
// completion are dropped, so the total moves once per finished send or pending read.
void Callback(HINTERNET, DWORD_PTR AContext, DWORD AStatus, void* AInfo, DWORD) {
    if (AStatus != INTERNET_STATUS_REQUEST_COMPLETE) return;
    auto* W = reinterpret_cast<TWaiter*>(AContext);
    auto* R = static_cast<INTERNET_ASYNC_RESULT*>(AInfo);
    {
        std::lock_guard Lock(W->Mutex);
        ++W->Completions;
        W->LastOk = R->dwResult != 0;
        W->LastError = R->dwError;
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    W->Changed.notify_one();
}

// libcurl's write callback for the single transfers and the multi handle alike. libcurl treats a
// return value other than the bytes it offered as a write error and ends the transfer, hence the
// return of N.
size_t AppendToBuffer(char* AData, size_t ASize, size_t ACount, void* AUser) {
    auto* B = static_cast<TBuffer*>(AUser);
    size_t N = ASize * ACount;
    B->Ensure(N);
    std::memcpy(B->Data + B->Size, AData, N);
    B->Size += N;
    return N;
}

double CurlBody(const std::string& AUrl, size_t& ABytes) {
    CURL* Easy = curl_easy_init();
    TBuffer Buffer;
    curl_easy_setopt(Easy, CURLOPT_URL, AUrl.c_str());
    curl_easy_setopt(Easy, CURLOPT_WRITEFUNCTION, AppendToBuffer);
    curl_easy_setopt(Easy, CURLOPT_WRITEDATA, &Buffer);
    curl_easy_setopt(Easy, CURLOPT_PROXY, "");
    // The clock starts after the handle is set up, so the figure covers the transfer, its
    // connection and the growth of the buffer.
    auto Start = TClock::now();
    CURLcode Result = curl_easy_perform(Easy);
    double Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
    if (Result != CURLE_OK) std::fprintf(stderr, "curl: %s\n", curl_easy_strerror(Result));
    ABytes = Buffer.Size;
    curl_easy_cleanup(Easy);
    return Seconds;
}

/// One request through the transport: open, send, read everything with AChunk-byte reads, close.
/// Returns false on any failure.
bool TransportGet(HINTERNET AConnection, const char* APath, DWORD AChunk, TBuffer& ABuffer, TWaiter& AWaiter) {
    HINTERNET Request = HttpOpenRequestA(AConnection, "GET", APath, nullptr, nullptr, nullptr,
                                         INTERNET_FLAG_KEEP_CONNECTION, reinterpret_cast<DWORD_PTR>(&AWaiter));
    if (!Request) return false;
    uint64_t Expected;
    {
        // The target is fixed before the send, because the completion may arrive before Wait is
        // entered. With 7 completions so far, the send is awaited as number 8 and the first
        // pending read as number 9.
        std::lock_guard Lock(AWaiter.Mutex);
        Expected = AWaiter.Completions + 1;
    }
    // A send counts as started when it returns false with ERROR_IO_PENDING. LastOk then tells
    // whether the completed operation succeeded.
    bool Ok = !HttpSendRequestA(Request, nullptr, 0, nullptr, 0) && platform::GetLastError() == ERROR_IO_PENDING &&
              AWaiter.Wait(Expected) && AWaiter.LastOk;
    while (Ok) {
        // Room is made before the read is issued, and the buffer is left alone until the read
        // ends, since a pending read writes through this pointer.
        ABuffer.Ensure(AChunk);
        DWORD Count = 0;
        // A read that returns true is finished already and raises no completion to wait for, so
        // Expected stays as it is. True with zero bytes marks the end of the body.
        if (InternetReadFile(Request, ABuffer.Data + ABuffer.Size, AChunk, &Count)) {
            if (Count == 0) break;
            ABuffer.Size += Count;
            continue;
        }
        if (platform::GetLastError() != ERROR_IO_PENDING) {
            Ok = false;
            break;
        }
        // A pending read adds one completion, and Count means something only after it. Zero bytes
        // with LastOk set is the normal end and leaves Ok true.
        ++Expected;
        Ok = AWaiter.Wait(Expected) && AWaiter.LastOk;
        if (!Ok || Count == 0) break;
        ABuffer.Size += Count;
    }
    InternetCloseHandle(Request);
    return Ok;
}

// ---- 3. many sessions at once --------------------------------------------------------------------

/// One transfer of the many, read from inside the status callback as a program's state machine would.
struct TJob {
    HINTERNET Session = nullptr, Connection = nullptr, Request = nullptr;
    // False until the send has completed. It tells JobCallback whether a completion belongs to the
    // send, where Count holds nothing yet, or to a read.
    bool Reading = false;
    // Kept in the job and not on the callback's stack, because a pending read fills it after the
    // callback has returned.
    DWORD Count = 0;
    size_t Got = 0;
    // Overwritten by each read: the transfer is checked by its length in Got, not by its content.
    char Buffer[16384];
};

// The tally shared by all jobs. A failed job counts in Done as well as in Failed, so the wait for
// Done to reach the number of jobs ends even when some fail. Finish must therefore run once per
// job.
struct TJobs {
    std::mutex Mutex;
    std::condition_variable Changed;
    size_t Done = 0, Failed = 0;
    void Finish(bool AOk) {
        {
            std::lock_guard Lock(Mutex);
            ++Done;
            if (!AOk) ++Failed;
        }
        Changed.notify_one();
    }
};
// The callback's context carries the job, so the tally is reached through this pointer. It must be
// set before the first send.
TJobs* GJobs = nullptr;

// Moves one job forward by one completion: it books the bytes of a pending read, then reads on
// until a read goes pending or the job ends. Each way out either reports to Finish once or leaves
// a read pending whose completion calls this again.
void JobCallback(HINTERNET, DWORD_PTR AContext, DWORD AStatus, void* AInfo, DWORD) {
    if (AStatus != INTERNET_STATUS_REQUEST_COMPLETE) return;
    auto* J = reinterpret_cast<TJob*>(AContext);
    if (!static_cast<INTERNET_ASYNC_RESULT*>(AInfo)->dwResult) return GJobs->Finish(false);
    if (J->Reading) {   // a pending read completed
        if (J->Count == 0) return GJobs->Finish(true);
        J->Got += J->Count;
    }
    // Set before the read is issued, so that its completion finds it true. Once a read is pending,
    // this call does not touch the job again.
    J->Reading = true;
    for (;;) {
        if (InternetReadFile(J->Request, J->Buffer, sizeof J->Buffer, &J->Count)) {
            if (J->Count == 0) return GJobs->Finish(true);
            J->Got += J->Count;
            continue;
        }
        if (platform::GetLastError() != ERROR_IO_PENDING) return GJobs->Finish(false);
        return;
    }
}

/// The transport side: returns the seconds until every transfer has ended, or a negative value.
double ManySessionsTransport(uint16_t APort, const std::string& APath, size_t ACount, size_t ABytes) {
    TJobs Jobs;
    GJobs = &Jobs;
    std::vector<std::unique_ptr<TJob>> All;
    // Each job is allocated on its own, so its address, which serves as the request's context,
    // stays put while the vector grows. make_unique also zeroes the 16 KiB buffers, which happens
    // before the clock starts but counts towards the child's peak memory.
    for (size_t I = 0; I < ACount; ++I) All.push_back(std::make_unique<TJob>());
    auto Start = TClock::now();
    for (auto& J : All) {
        J->Session = InternetOpenA("bench", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_ASYNC);
        // Set on the session before the connection and the request are made from it, so that both
        // inherit the callback.
        InternetSetStatusCallback(J->Session, JobCallback);
        J->Connection = InternetConnectA(J->Session, "127.0.0.1", APort, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
        J->Request = HttpOpenRequestA(J->Connection, "GET", APath.c_str(), nullptr, nullptr, nullptr,
                                      INTERNET_FLAG_KEEP_CONNECTION, reinterpret_cast<DWORD_PTR>(J.get()));
        // A send that did not go pending is reported as failed here, so that the wait below can
        // still reach ACount.
        if (HttpSendRequestA(J->Request, nullptr, 0, nullptr, 0) || platform::GetLastError() != ERROR_IO_PENDING)
            Jobs.Finish(false);
    }
    bool AllDone;
    {
        std::unique_lock Lock(Jobs.Mutex);
        AllDone = Jobs.Changed.wait_for(Lock, std::chrono::seconds(120), [&] { return Jobs.Done == ACount; });
    }
    double Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
    size_t Short = 0;
    // Adds 1 for each job whose byte count differs from the file's size, which also catches a body
    // that ended early without an error.
    for (auto& J : All) Short += J->Got != ABytes;
    if (!AllDone || Jobs.Failed || Short) {
        std::fprintf(stderr, "transport: %zu of %zu ended, %zu failed, %zu short\n", Jobs.Done, ACount, Jobs.Failed, Short);
        return -1;
    }
    // Closed after the time was taken, and while the jobs and the tally still exist.
    for (auto& J : All) InternetCloseHandle(J->Session);
    return Seconds;
}

/// The reference: one multi handle running the same transfers.
double ManySessionsCurl(const std::string& AUrl, size_t ACount, size_t ABytes) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLM* Multi = curl_multi_init();
    // Sized once and not grown afterwards, because the easy handles hold the addresses of its
    // elements.
    std::vector<TBuffer> Buffers(ACount);
    std::vector<CURL*> Easies;
    auto Start = TClock::now();
    for (size_t I = 0; I < ACount; ++I) {
        CURL* Easy = curl_easy_init();
        curl_easy_setopt(Easy, CURLOPT_URL, AUrl.c_str());
        curl_easy_setopt(Easy, CURLOPT_WRITEFUNCTION, AppendToBuffer);
        curl_easy_setopt(Easy, CURLOPT_WRITEDATA, &Buffers[I]);
        curl_easy_setopt(Easy, CURLOPT_PROXY, "");
        curl_multi_add_handle(Multi, Easy);
        Easies.push_back(Easy);
    }
    // Starts at 1 so that the loop is entered; curl_multi_perform then replaces it with the number
    // of transfers still going. The poll sleeps until a socket is ready, for at most 1000 ms.
    int Running = 1;
    const auto Limit = Start + std::chrono::seconds(120);
    while (Running && TClock::now() < Limit) {
        curl_multi_perform(Multi, &Running);
        if (Running) curl_multi_poll(Multi, nullptr, 0, 1000, nullptr);
    }
    double Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
    size_t Short = 0;
    // A failed transfer also leaves Running, so failures are found by size: a buffer not holding
    // ABytes counts as short.
    for (const TBuffer& B : Buffers) Short += B.Size != ABytes;
    for (CURL* Easy : Easies) {
        // libcurl wants an easy handle taken out of the multi handle before it is cleaned up, and
        // the multi handle cleaned up last.
        curl_multi_remove_handle(Multi, Easy);
        curl_easy_cleanup(Easy);
    }
    curl_multi_cleanup(Multi);
    if (Running || Short) {
        std::fprintf(stderr, "curl multi: %zu short\n", Short);
        return -1;
    }
    return Seconds;
}

// The second number in statm is the resident size in pages. With 4096-byte pages, 2500 pages give
// 10000 KiB. Returns 0 if the file cannot be opened or parsed.
long ResidentKiB() {
    long Pages = 0, Resident = 0;
    if (FILE* F = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(F, "%ld %ld", &Pages, &Resident) != 2) Resident = 0;
        std::fclose(F);
    }
    return Resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Takes the count from the Threads line of the status file, or returns 0 if no such line is found.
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

struct TChildResult {
    // Stays negative when the pipe fails or no full report arrives; a body that fails hands back a
    // negative value of its own.
    double Seconds = -1;
    long PeakKiB = 0;   // the child's peak resident size above what it started with
    long Threads = 0;   // the child's threads when its transfers had ended
};

// Sent through the pipe as raw bytes. Both ends are the same program, so the layout agrees as long
// as the fields stay plain values.
struct TChildReport {
    double Seconds;
    long StartKiB;
    long Threads;
};

/// Runs ABody in a child process of its own, so that its threads and memory are its own.
template <typename TBody>
TChildResult InChild(TBody ABody) {
    int Pipe[2];
    TChildResult Result;
    if (pipe(Pipe) != 0) return Result;
    // Empties the stdio buffers before the fork, so the child does not start with a copy of
    // unwritten output.
    std::fflush(nullptr);
    pid_t Child = fork();
    if (Child == 0) {
        close(Pipe[0]);
        // The resident size is read before ABody runs, so memory already present after the fork
        // can be subtracted from the peak.
        TChildReport Out{0, ResidentKiB(), 0};
        Out.Seconds = ABody();
        Out.Threads = ThreadCount();
        if (write(Pipe[1], &Out, sizeof Out) != sizeof Out) _exit(2);
        _exit(0);   // no exit handlers: the parent's nginx is the parent's
    }
    // The parent must drop its own write end: otherwise the read below would never see the end of
    // the pipe if the child died without reporting.
    close(Pipe[1]);
    TChildReport In{-1, 0, 0};
    const bool Got = read(Pipe[0], &In, sizeof In) == sizeof In;
    close(Pipe[0]);
    int Status = 0;
    rusage Usage{};
    // wait4 reaps this child and gives the usage of this child alone, so an earlier child's larger
    // peak cannot leak into the figure. Linux gives ru_maxrss in KiB: a peak of 50000 with a start
    // of 8000 is reported as 42000.
    wait4(Child, &Status, 0, &Usage);
    if (Got) {
        Result.Seconds = In.Seconds;
        Result.PeakKiB = Usage.ru_maxrss - In.StartKiB;
        Result.Threads = In.Threads;
    }
    return Result;
}

}  // namespace

int main(int AArgc, char** AArgv) {
    const uint64_t BodyMiB = AArgc > 1 ? std::strtoull(AArgv[1], nullptr, 10) : 1024;
    const int Small = AArgc > 2 ? std::atoi(AArgv[2]) : 5000;
    const size_t Sessions = AArgc > 3 ? std::strtoull(AArgv[3], nullptr, 10) : 1000;
    if (!peers::TNginx::Installed()) {
        std::fprintf(stderr, "nginx is not installed\n");
        return 1;
    }
    peers::TNginx& Nginx = peers::TNginx::Instance();
    std::printf("preparing a %llu MiB file...\n", static_cast<unsigned long long>(BodyMiB));
    const std::string BigPath = Nginx.EnsureStaticFile(BodyMiB * 1024 * 1024);
    const std::string SmallPath = Nginx.EnsureStaticFile(100);
    constexpr size_t ManyBytes = 16384;
    const std::string ManyPath = Nginx.EnsureStaticFile(ManyBytes);

    // 3. first, while this process has started neither libcurl nor the transport: the children
    // must not inherit either.
    TChildResult CurlMany{}, OursMany{};
    if (Sessions > 0) {
        for (int Round = 0; Round < 2; ++Round) {   // best of two each, interleaved
            TChildResult C = InChild([&] { return ManySessionsCurl(Nginx.HttpUrl(ManyPath), Sessions, ManyBytes); });
            TChildResult O = InChild([&] { return ManySessionsTransport(Nginx.HttpPort(), ManyPath, Sessions, ManyBytes); });
            if (C.Seconds < 0 || O.Seconds < 0) {
                std::fprintf(stderr, "many sessions failed\n");
                return 1;
            }
            // Round 0 is taken unconditionally, because Seconds starts at -1 and no measured time
            // would be below that. Time keeps the lower of the two rounds, while memory and
            // threads keep the higher.
            if (Round == 0 || C.Seconds < CurlMany.Seconds) CurlMany.Seconds = C.Seconds;
            if (Round == 0 || O.Seconds < OursMany.Seconds) OursMany.Seconds = O.Seconds;
            CurlMany.PeakKiB = std::max(CurlMany.PeakKiB, C.PeakKiB);
            OursMany.PeakKiB = std::max(OursMany.PeakKiB, O.PeakKiB);
            OursMany.Threads = std::max(OursMany.Threads, O.Threads);
        }
        std::printf("%zu sessions x 16 KiB GET at once: curl multi %.3f s, %ld KiB peak; transport %.3f s, %ld KiB peak, %ld threads\n",
                    Sessions, CurlMany.Seconds, CurlMany.PeakKiB, OursMany.Seconds, OursMany.PeakKiB, OursMany.Threads);
    }

    curl_global_init(CURL_GLOBAL_DEFAULT);

    HINTERNET Session = InternetOpenA("bench", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_ASYNC);
    InternetSetStatusCallback(Session, Callback);
    HINTERNET Connection = InternetConnectA(Session, "127.0.0.1", Nginx.HttpPort(), nullptr, nullptr,
                                            INTERNET_SERVICE_HTTP, 0, 0);
    // Shared by all the requests below, which run one at a time. It outlives them, since their
    // callbacks write to it.
    TWaiter Waiter;

    // 1. The large body; best of three each, interleaved.
    double BestCurl = 1e9, BestOurs = 1e9;
    for (int Round = 0; Round < 3; ++Round) {
        size_t CurlBytes = 0;
        BestCurl = std::min(BestCurl, CurlBody(Nginx.HttpUrl(BigPath), CurlBytes));
        // A new buffer each round, so that the transport pays for growing it from nothing just as
        // CurlBody does.
        TBuffer Buffer;
        auto Start = TClock::now();
        bool Ok = TransportGet(Connection, BigPath.c_str(), 16384, Buffer, Waiter);
        double Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
        // The body libcurl received is the yardstick: a transport body of another length ends the
        // run.
        if (!Ok || Buffer.Size != CurlBytes) {
            std::fprintf(stderr, "transport body failed (%zu of %zu bytes, error %u)\n", Buffer.Size, CurlBytes,
                         Waiter.LastError);
            return 1;
        }
        BestOurs = std::min(BestOurs, Seconds);
    }
    const double MiB = static_cast<double>(BodyMiB);
    std::printf("body %llu MiB: curl easy %.3f s (%.0f MiB/s), InternetReadFile %.3f s (%.0f MiB/s)\n",
                static_cast<unsigned long long>(BodyMiB), BestCurl, MiB / BestCurl, BestOurs, MiB / BestOurs);
    // curl's time over the transport's, so above 1 the transport is faster: 2.0 s against 1.6 s
    // gives 1.25.
    const double BodyRatio = BestCurl / BestOurs;

    // 2. Small requests over one keep-alive connection.
    CURL* Easy = curl_easy_init();
    // Used by both sides. Resetting Size to 0 before each request keeps the memory, so after the
    // first request neither side's time includes an allocation for it.
    TBuffer Sink;
    const std::string SmallUrl = Nginx.HttpUrl(SmallPath);
    curl_easy_setopt(Easy, CURLOPT_URL, SmallUrl.c_str());
    curl_easy_setopt(Easy, CURLOPT_WRITEFUNCTION, AppendToBuffer);
    curl_easy_setopt(Easy, CURLOPT_WRITEDATA, &Sink);
    curl_easy_setopt(Easy, CURLOPT_PROXY, "");
    double CurlSmall = 1e9, OursSmall = 1e9;
    for (int Round = 0; Round < 3; ++Round) {
        auto Start = TClock::now();
        for (int I = 0; I < Small; ++I) {
            Sink.Size = 0;
            if (curl_easy_perform(Easy) != CURLE_OK || Sink.Size != 100) return 1;
        }
        CurlSmall = std::min(CurlSmall, std::chrono::duration<double>(TClock::now() - Start).count());
        Start = TClock::now();
        for (int I = 0; I < Small; ++I) {
            Sink.Size = 0;
            if (!TransportGet(Connection, SmallPath.c_str(), 16384, Sink, Waiter) || Sink.Size != 100) {
                std::fprintf(stderr, "transport small request %d failed\n", I);
                return 1;
            }
        }
        OursSmall = std::min(OursSmall, std::chrono::duration<double>(TClock::now() - Start).count());
    }
    curl_easy_cleanup(Easy);
    std::printf("%d small GETs: curl easy %.3f s (%.0f/s), transport %.3f s (%.0f/s)\n", Small, CurlSmall,
                Small / CurlSmall, OursSmall, Small / OursSmall);
    const double SmallRatio = CurlSmall / OursSmall;

    // Closed from the inside out, the connection before the session it came from.
    InternetCloseHandle(Connection);
    InternetCloseHandle(Session);
    std::printf("ratio body read (target >= 0.9): %.2f\n", BodyRatio);
    std::printf("ratio small GETs (target >= 0.8): %.2f\n", SmallRatio);
    if (Sessions > 0) {
        // These two put the transport on top, so here lower is better, unlike the two ratios
        // above.
        std::printf("many sessions, time over curl multi's (target <= 1.5): %.2f\n", OursMany.Seconds / CurlMany.Seconds);
        std::printf("many sessions, peak memory over curl multi's (target <= 2): %.2f\n",
                    static_cast<double>(OursMany.PeakKiB) / static_cast<double>(std::max(1L, CurlMany.PeakKiB)));
    }
    // The targets are printed but not enforced: missing one still gives 0, while a failed transfer
    // has already returned 1.
    return 0;
}
