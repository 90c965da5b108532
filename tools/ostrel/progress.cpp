/*
 * Draws a transfer's progress on a stdio stream as a bar, a parallel summary or a table, and
 * formats byte counts for display. Update stores the latest counters and, at most about twice a
 * second, has Draw rewrite the current line in place. Finish draws a last time and ends the line,
 * Clear wipes it so that other text can be printed, and Restart closes one meter before timing the
 * next. FOpen says a meter still needs its closing line; FShown says a drawn line is current. A
 * disabled object ignores all of these calls.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace ostrel_tool {

namespace {

// curl's five-character sizes: 12345, 1234k, 123M, 12.3G.
std::string Size5(double AValue) {
    char Text[16];
    // The unit changes before the number outgrows its field: 12345 prints as is, while 100000
    // becomes "  98k".
    if (AValue < 100000) std::snprintf(Text, sizeof Text, "%5.0f", AValue);
    else if (AValue < 10000.0 * 1024) std::snprintf(Text, sizeof Text, "%4.0fk", AValue / 1024);
    else if (AValue < 100.0 * 1024 * 1024) std::snprintf(Text, sizeof Text, "%4.1fM", AValue / (1024.0 * 1024));
    else if (AValue < 10000.0 * 1024 * 1024) std::snprintf(Text, sizeof Text, "%4.0fM", AValue / (1024.0 * 1024));
    else std::snprintf(Text, sizeof Text, "%4.1fG", AValue / (1024.0 * 1024 * 1024));
    return Text;
}

std::string Clock(double ASeconds) {
    // Draw passes -1 for a time it cannot work out.
    if (ASeconds < 0) return "--:--:--";
    const long long S = static_cast<long long>(ASeconds);
    char Text[48];
    // From 100 hours on, days and hours replace the clock: 360000 s gives 4d 04h.
    if (S >= 100 * 3600) std::snprintf(Text, sizeof Text, "%5lldd %02lldh", S / 86400, (S / 3600) % 24);
    else std::snprintf(Text, sizeof Text, "%2lld:%02lld:%02lld", S / 3600, (S / 60) % 60, S % 60);
    return Text;
}

int Columns() {
    const char* Env = std::getenv("COLUMNS");
    const int Value = Env ? std::atoi(Env) : 0;
    // An unset, non-numeric or out-of-range COLUMNS falls back to 80, so the bar's width stays
    // positive.
    return Value > 20 && Value < 1000 ? Value : 80;
}

}  // namespace

std::string FormatBytes(double ABytes) {
    static const char* const Units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int Unit = 0;
    // Stops at TiB, the last unit, so larger values just grow in number; 1536 gives "1.5 KiB".
    while (ABytes >= 1024.0 && Unit < 4) {
        ABytes /= 1024.0;
        ++Unit;
    }
    char Text[32];
    std::snprintf(Text, sizeof Text, Unit == 0 ? "%.0f %s" : "%.1f %s", ABytes, Units[Unit]);
    return Text;
}

TProgress::TProgress(std::FILE* AOut, bool AEnabled, TStyle AStyle)
    : FOut(AOut), FEnabled(AEnabled), FTerminal(isatty(fileno(AOut)) == 1), FStyle(AStyle),
      FStart(std::chrono::steady_clock::now()) {}

void TProgress::Restart() {
    if (!FEnabled) return;
    // Must come before the resets, since the closing line is drawn from the old counters and start
    // time.
    Finish();
    FStart = std::chrono::steady_clock::now();
    FDone = FUp = 0;
    FTotal = -1;
    FHeaderShown = false;   // each transfer's meter has its own heading, as in curl
}

void TProgress::Update(uint64_t ADone, int64_t ATotal, uint64_t AUp, int ALive, int AFinished, int ACount) {
    if (!FEnabled) return;
    FOpen = true;
    FDone = ADone;
    FTotal = ATotal;
    FUp = AUp;
    FLive = ALive;
    FFinished = AFinished;
    FCount = ACount;
    const auto Now = std::chrono::steady_clock::now();
    // The counters are stored before this return, so Finish shows the newest values even when the
    // last update was not drawn. With FShown false, as after Clear, the line is drawn at once.
    if (FShown && Now - FLastDraw < std::chrono::milliseconds(500)) return;
    FLastDraw = Now;
    Draw(false);
}

void TProgress::Draw(bool AFinal) {
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - FStart).count();
    const double Rate = Seconds > 0 ? static_cast<double>(FDone) / Seconds : 0;
    // A total of zero counts as unknown too, which keeps the divisions by FTotal below valid.
    const bool Known = FTotal > 0;
    const double Left = Known && Rate > 0 ? static_cast<double>(FTotal - static_cast<int64_t>(FDone)) / Rate : -1;
    std::string Line;
    char Text[256];
    if (FStyle == TStyle::Bar) {
        // The percentage takes 7 columns and one stays free: 80 columns give 72 for the bar.
        const int Width = Columns() - 8;
        const double Fraction = Known ? static_cast<double>(FDone) / static_cast<double>(FTotal) : 0;
        Line.assign(1, '\r');
        if (Known) {
            // Clamped because FDone may exceed FTotal, and a negative pad count would turn into a
            // huge size_t.
            const int Filled = std::clamp(static_cast<int>(Fraction * Width), 0, std::max(Width, 0));
            Line.append(static_cast<size_t>(Filled), '#');
            Line.append(static_cast<size_t>(std::max(Width, 0) - Filled), ' ');
            std::snprintf(Text, sizeof Text, " %5.1f%%", Fraction * 100);
            Line += Text;
        } else {
            // Without a total, a marker moves one column per 64 KiB and wraps at Width; 1 MiB puts
            // it at column 16.
            Line.append(static_cast<size_t>(FDone / 65536 % static_cast<uint64_t>(std::max(Width, 1))), ' ');
            Line += "#=#=#";
            // Erases what a marker further right left behind.
            Line += "\033[K";
        }
    } else if (FStyle == TStyle::Parallel) {
        if (!FHeaderShown) {
            Line += "DL% UL%  Dled  Uled  Xfers  Live Total     Current  Left    Speed\n";
            FHeaderShown = true;
        }
        const std::string Percent = Known ? std::to_string(FDone * 100 / static_cast<uint64_t>(FTotal)) : "--";
        std::snprintf(Text, sizeof Text, "\r%3s --  %5s %5s %5d %5d  %8s %8s %8s %5s", Percent.c_str(),
                      Size5(static_cast<double>(FDone)).c_str(), Size5(static_cast<double>(FUp)).c_str(), FCount,
                      FLive, Clock(Known && Rate > 0 ? static_cast<double>(FTotal) / Rate : -1).c_str(),
                      Clock(Seconds).c_str(), Clock(Left).c_str(), Size5(Rate).c_str());
        Line += Text;
        (void)FFinished;
    } else {
        if (!FHeaderShown) {
            Line += "  % Total    % Received % Xferd  Average Speed   Time    Time     Time  Current\n"
                    "                                 Dload  Upload   Total   Spent    Left  Speed\n";
            FHeaderShown = true;
        }
        const int Percent = Known ? static_cast<int>(FDone * 100 / static_cast<uint64_t>(FTotal)) : 0;
        const double Total = Known ? static_cast<double>(FTotal) : static_cast<double>(FDone);
        // The final draw shows zero time left, even when the total was never known.
        std::snprintf(Text, sizeof Text, "\r%3d %s  %3d %s    0     0  %s      0 %s %s %s %s", Percent,
                      Size5(Total).c_str(), Percent, Size5(static_cast<double>(FDone)).c_str(), Size5(Rate).c_str(),
                      Clock(Known && Rate > 0 ? static_cast<double>(FTotal) / Rate : -1).c_str(),
                      Clock(Seconds).c_str(), Clock(AFinal ? 0 : Left).c_str(), Size5(Rate).c_str());
        Line += Text;
    }
    std::fputs(Line.c_str(), FOut);
    std::fflush(FOut);
    FShown = true;
}

void TProgress::Finish() {
    // Does nothing if no Update came since the last Finish, so repeated calls add no blank lines.
    if (!FEnabled || !FOpen) return;
    FOpen = false;
    Draw(true);
    std::fputs("\n", FOut);
    std::fflush(FOut);
    FShown = false;
}

void TProgress::Clear() {
    // Off a terminal the line is left as it is, as curl leaves it.
    if (!FEnabled || !FShown || !FTerminal) return;
    std::fputs("\r\033[K", FOut);
    std::fflush(FOut);
    // FOpen stays set, so Finish still draws the closing line after a Clear.
    FShown = false;
}

}  // namespace ostrel_tool
