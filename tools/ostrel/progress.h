#pragma once
// The progress meter on stderr, in curl's three forms: the table of figures, the bar (-#), and
// the one combined line of parallel transfers (-Z). Redrawn at most about twice a second, as curl
// does, and cleared from its line before any other line is printed.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace ostrel_tool {

/// "12.3 MiB", "512 B".
std::string FormatBytes(double ABytes);

class TProgress {
public:
    enum class TStyle { Meter, Bar, Parallel };
    /// AEnabled false makes every call do nothing.
    TProgress(std::FILE* AOut, bool AEnabled, TStyle AStyle);
    /// ADone bytes of ATotal (-1 when the length is unknown); for Parallel, ALive and AFinished
    /// of ACount transfers.
    void Update(uint64_t ADone, int64_t ATotal, uint64_t AUp = 0, int ALive = 1, int AFinished = 0, int ACount = 1);
    /// Draws the final state and ends the line.
    void Finish();
    /// Takes the meter off its line so that another line can be printed.
    void Clear();
    /// Starts a new transfer's meter (the figures and the clock start again).
    void Restart();
    bool Enabled() const { return FEnabled; }

private:
    void Draw(bool AFinal);
    std::FILE* FOut;
    bool FEnabled;
    bool FTerminal;
    TStyle FStyle;
    bool FShown = false;
    bool FOpen = false;   // a meter is on the screen, not yet finished
    bool FHeaderShown = false;
    uint64_t FDone = 0, FUp = 0;
    int64_t FTotal = -1;
    int FLive = 0, FFinished = 0, FCount = 0;
    std::chrono::steady_clock::time_point FStart;
    std::chrono::steady_clock::time_point FLastDraw;
};

}  // namespace ostrel_tool
