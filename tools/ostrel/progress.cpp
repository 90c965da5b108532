#include "progress.h"

namespace ostrel_tool {

std::string FormatBytes(double ABytes) {
    static const char* const Units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int Unit = 0;
    while (ABytes >= 1024.0 && Unit < 4) {
        ABytes /= 1024.0;
        ++Unit;
    }
    char Text[32];
    std::snprintf(Text, sizeof Text, Unit == 0 ? "%.0f %s" : "%.1f %s", ABytes, Units[Unit]);
    return Text;
}

TProgress::TProgress(std::FILE* AOut, bool AEnabled)
    : FOut(AOut), FEnabled(AEnabled), FStart(std::chrono::steady_clock::now()) {}

void TProgress::Update(uint64_t ADone, int64_t ATotal) {
    if (!FEnabled) return;
    FDone = ADone;
    FTotal = ATotal;
    const auto Now = std::chrono::steady_clock::now();
    if (FShown && Now - FLastDraw < std::chrono::milliseconds(100)) return;
    FLastDraw = Now;
    Draw();
}

void TProgress::Draw() {
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - FStart).count();
    const double Rate = Seconds > 0 ? static_cast<double>(FDone) / Seconds : 0;
    std::string Line = "\r";
    if (FTotal > 0) {
        const double Fraction = static_cast<double>(FDone) / static_cast<double>(FTotal);
        const int Width = 30;
        const int Filled = static_cast<int>(Fraction * Width);
        char Head[16];
        std::snprintf(Head, sizeof Head, "%3.0f%% [", Fraction * 100);
        Line += Head;
        for (int I = 0; I < Width; ++I) Line += I < Filled ? '#' : ' ';
        Line += "] " + FormatBytes(static_cast<double>(FDone)) + " of " + FormatBytes(static_cast<double>(FTotal));
        Line += "  " + FormatBytes(Rate) + "/s";
        if (Rate > 0 && FDone < static_cast<uint64_t>(FTotal)) {
            const auto Left = static_cast<long long>(static_cast<double>(FTotal - static_cast<int64_t>(FDone)) / Rate);
            char Eta[32];
            std::snprintf(Eta, sizeof Eta, "  %lld:%02lld left", Left / 60, Left % 60);
            Line += Eta;
        }
    } else {
        Line += FormatBytes(static_cast<double>(FDone)) + "  " + FormatBytes(Rate) + "/s";
    }
    Line += "\033[K";
    std::fputs(Line.c_str(), FOut);
    std::fflush(FOut);
    FShown = true;
}

void TProgress::Finish() {
    if (!FEnabled || !FShown) return;
    Draw();
    std::fputs("\n", FOut);
    std::fflush(FOut);
    FShown = false;
}

void TProgress::Clear() {
    if (!FEnabled || !FShown) return;
    std::fputs("\r\033[K", FOut);
    FShown = false;
}

}  // namespace ostrel_tool
