// Transport throughput against nginx on loopback, each figure a ratio to libcurl's easy interface
// measured in the same run:
//  1. one large body read with InternetReadFile in 16 KiB reads into a growing buffer, against an
//     easy handle whose write callback appends to the same kind of buffer;
//  2. sequential 100-byte GETs over one keep-alive connection (open, send, read to the end, close
//     per request), against one reused easy handle.
// Usage: transport_bench [body MiB (default 1024)] [small requests (default 5000)]
#include <chrono>
#include <condition_variable>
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
    void Ensure(size_t AFree) {
        if (Capacity - Size >= AFree) return;
        size_t Next = Capacity ? Capacity : 65536;
        while (Next - Size < AFree) Next *= 2;
        Data = static_cast<char*>(std::realloc(Data, Next));
        Capacity = Next;
    }
    ~TBuffer() { std::free(Data); }
};

/// Counts completions (status 100) and lets the reading thread wait for the next one.
struct TWaiter {
    std::mutex Mutex;
    std::condition_variable Changed;
    uint64_t Completions = 0;
    bool LastOk = true;
    DWORD LastError = 0;
    bool Wait(uint64_t ACount) {
        std::unique_lock Lock(Mutex);
        return Changed.wait_for(Lock, std::chrono::seconds(60), [&] { return Completions >= ACount; });
    }
};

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
    W->Changed.notify_one();
}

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
        std::lock_guard Lock(AWaiter.Mutex);
        Expected = AWaiter.Completions + 1;
    }
    bool Ok = !HttpSendRequestA(Request, nullptr, 0, nullptr, 0) && platform::GetLastError() == ERROR_IO_PENDING &&
              AWaiter.Wait(Expected) && AWaiter.LastOk;
    while (Ok) {
        ABuffer.Ensure(AChunk);
        DWORD Count = 0;
        if (InternetReadFile(Request, ABuffer.Data + ABuffer.Size, AChunk, &Count)) {
            if (Count == 0) break;
            ABuffer.Size += Count;
            continue;
        }
        if (platform::GetLastError() != ERROR_IO_PENDING) {
            Ok = false;
            break;
        }
        ++Expected;
        Ok = AWaiter.Wait(Expected) && AWaiter.LastOk;
        if (!Ok || Count == 0) break;
        ABuffer.Size += Count;
    }
    InternetCloseHandle(Request);
    return Ok;
}

}  // namespace

int main(int AArgc, char** AArgv) {
    const uint64_t BodyMiB = AArgc > 1 ? std::strtoull(AArgv[1], nullptr, 10) : 1024;
    const int Small = AArgc > 2 ? std::atoi(AArgv[2]) : 5000;
    if (!peers::TNginx::Installed()) {
        std::fprintf(stderr, "nginx is not installed\n");
        return 1;
    }
    peers::TNginx& Nginx = peers::TNginx::Instance();
    std::printf("preparing a %llu MiB file...\n", static_cast<unsigned long long>(BodyMiB));
    const std::string BigPath = Nginx.EnsureStaticFile(BodyMiB * 1024 * 1024);
    const std::string SmallPath = Nginx.EnsureStaticFile(100);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    HINTERNET Session = InternetOpenA("bench", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_ASYNC);
    InternetSetStatusCallback(Session, Callback);
    HINTERNET Connection = InternetConnectA(Session, "127.0.0.1", Nginx.HttpPort(), nullptr, nullptr,
                                            INTERNET_SERVICE_HTTP, 0, 0);
    TWaiter Waiter;

    // 1. The large body; best of three each, interleaved.
    double BestCurl = 1e9, BestOurs = 1e9;
    for (int Round = 0; Round < 3; ++Round) {
        size_t CurlBytes = 0;
        BestCurl = std::min(BestCurl, CurlBody(Nginx.HttpUrl(BigPath), CurlBytes));
        TBuffer Buffer;
        auto Start = TClock::now();
        bool Ok = TransportGet(Connection, BigPath.c_str(), 16384, Buffer, Waiter);
        double Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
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
    const double BodyRatio = BestCurl / BestOurs;

    // 2. Small requests over one keep-alive connection.
    CURL* Easy = curl_easy_init();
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

    InternetCloseHandle(Connection);
    InternetCloseHandle(Session);
    std::printf("ratio body read (target >= 0.9): %.2f\n", BodyRatio);
    std::printf("ratio small GETs (target >= 0.8): %.2f\n", SmallRatio);
    return 0;
}
