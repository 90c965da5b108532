// The HTTP cache: a response read from the cache's directory against the same response fetched
// from nginx on loopback, one request after another on one component. Prints the figures; never
// asserts. Usage: ostrel_cache_bench URL COUNT (URL answers with a max-age).
#include <ostrel/uOstrel.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct TFigure {
    double Seconds = 0;
    uint64_t Bytes = 0;
    int FromCache = 0;
};

TFigure Sequential(const std::string& AUrl, int ACount, bool AReadCache) {
    TOstrel Http(nullptr);
    Http.SetRaiseExceptions(false);
    Http.SetURL(AUrl);
    TInternetFlags Flags = Http.InternetFlags();
    if (AReadCache) Flags.Exclude(ifReload);
    Http.SetInternetFlags(Flags);
    TFigure Figure;
    Http.SetOnDataAvailable([&](vcl::TObject*) { Http.ResponseStream()->Clear(); });   // as a program streaming it
    Http.SetOnRequestComplete([&](vcl::TObject*) {
        Figure.Bytes += Http.TotalRead();
        Figure.FromCache += Http.FromCache() ? 1 : 0;
        vcl::Application->Terminate();
    });
    Http.SetOnError([&](vcl::TObject*) {
        std::fprintf(stderr, "ostrel_cache_bench: %u %s\n", Http.LastError(), Http.LastErrorText().c_str());
        std::exit(1);
    });
    const auto Start = std::chrono::steady_clock::now();
    for (int I = 0; I < ACount; ++I) {
        if (!Http.Start()) std::exit(1);
        vcl::Application->Run();
    }
    Figure.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    return Figure;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: ostrel_cache_bench URL COUNT\n");
        return 2;
    }
    const std::string Url = argv[1];
    const int Count = std::atoi(argv[2]);
    const std::string Dir = "/tmp/ostrel-cache-bench-" + std::to_string(getpid());
    Sequential(Url, 5, false);   // warm: connections, nginx's file cache
    const TFigure Network = Sequential(Url, Count, false);
    uOstrel::SetHttpCache(Dir, 1ull << 30);
    Sequential(Url, 1, false);     // stored
    uOstrel::SetHttpCache(Dir, 1ull << 30);   // waits until it is on disk: the hits read the file
    Sequential(Url, 5, true);
    const TFigure Hits = Sequential(Url, Count, true);
    uOstrel::SetHttpCache("", 0);
    std::filesystem::remove_all(Dir);
    const double Size = Network.Bytes / static_cast<double>(Count);
    std::printf("  %s, %.0f-byte body, %d requests each\n", Url.c_str(), Size, Count);
    std::printf("    network (nginx, loopback)  %9.1f us/request  %8.0f MB/s\n", Network.Seconds / Count * 1e6,
                Network.Bytes / Network.Seconds / 1e6);
    std::printf("    from the cache (disk)      %9.1f us/request  %8.0f MB/s  (%d of %d from the cache)\n",
                Hits.Seconds / Count * 1e6, Hits.Bytes / Hits.Seconds / 1e6, Hits.FromCache, Count);
    std::printf("    ratio                      %9.2fx faster from the cache\n", Network.Seconds / Hits.Seconds);
    return 0;
}
