// Round trips of SendMessageA from a worker thread to a window of the main thread, as the
// component makes one per body chunk; and the direct call on the window's own thread.
//
// Usage: platform_sendmessage_bench [round trips]

#include <ostrel/platform/windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using namespace platform;

namespace {

constexpr UINT WM_BENCH = WM_USER + 1;
constexpr size_t ChunkSize = 16384;

std::vector<char> Sink;   // main thread only
const char* Chunk = nullptr;

LRESULT BenchProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (Msg != WM_BENCH) return DefWindowProcA(hWnd, Msg, wParam, lParam);
    if (wParam) {
        // Like a body chunk arriving: appended to memory that is reused.
        if (Sink.size() > (64u << 20)) Sink.clear();
        Sink.insert(Sink.end(), Chunk, Chunk + ChunkSize);
    }
    return lParam + 1;
}

struct TResult {
    double Seconds;
    long Count;
};

/// The main thread loops as the application's Run does while a worker sends ACount messages.
TResult CrossThread(HWND AWindow, long ACount, bool ACopyChunk) {
    const DWORD MainThread = GetCurrentThreadId();
    TResult Result{0, ACount};
    std::thread Worker([&] {
        const auto Start = std::chrono::steady_clock::now();
        for (long I = 0; I < ACount; ++I) {
            if (SendMessageA(AWindow, WM_BENCH, ACopyChunk ? 1 : 0, I) != I + 1) {
                std::fprintf(stderr, "wrong result at %ld\n", I);
                std::exit(1);
            }
        }
        Result.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
        PostThreadMessageA(MainThread, WM_QUIT, 0, 0);
    });
    for (;;) {
        WaitMessage();
        MSG Msg;
        if (PeekMessageA(&Msg, nullptr, 0, 0, PM_REMOVE)) {
            if (Msg.message == WM_QUIT) break;
            DispatchMessageA(&Msg);
        }
    }
    Worker.join();
    return Result;
}

TResult SameThread(HWND AWindow, long ACount) {
    const auto Start = std::chrono::steady_clock::now();
    for (long I = 0; I < ACount; ++I) SendMessageA(AWindow, WM_BENCH, 0, I);
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count(), ACount};
}

void Print(const char* AName, const TResult& AResult) {
    std::printf("%-44s %10.0f round trips/s %8.2f us/round trip\n", AName, AResult.Count / AResult.Seconds,
                AResult.Seconds * 1e6 / AResult.Count);
}

}  // namespace

int main(int argc, char** argv) {
    const long Count = argc > 1 ? std::atol(argv[1]) : 200000;
    std::vector<char> ChunkData(ChunkSize, 'x');
    Chunk = ChunkData.data();
    Sink.reserve(64u << 20);

    WNDCLASSA Class{};
    Class.lpfnWndProc = BenchProc;
    Class.hInstance = GetModuleHandleA(nullptr);
    Class.lpszClassName = "SendMessageBench";
    RegisterClassA(&Class);
    HWND Window = CreateWindowExA(0, "SendMessageBench", "", 0, 0, 0, 0, 0, nullptr, nullptr,
                                  GetModuleHandleA(nullptr), nullptr);
    if (!Window) {
        std::fprintf(stderr, "no window\n");
        return 1;
    }

    CrossThread(Window, Count / 10, false);   // warm-up
    Print("worker -> main thread, empty handler", CrossThread(Window, Count, false));
    Print("worker -> main thread, 16 KiB copied per call", CrossThread(Window, Count, true));
    Print("same thread (direct call)", SameThread(Window, Count * 10));
    DestroyWindow(Window);
    return 0;
}
