#pragma once
// The progress bar on stderr while a body arrives: percentage, bytes, rate and time left when the
// length is known, bytes and rate otherwise. Redrawn at most ten times a second.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace ostrel_tool {

/// "12.3 MiB", "512 B".
std::string FormatBytes(double ABytes);

class TProgress {
public:
    /// AEnabled false makes every call do nothing (no terminal, or -s).
    TProgress(std::FILE* AOut, bool AEnabled);
    /// ADone bytes of ATotal (-1 when the length is unknown). Draws unless the last drawing is less
    /// than 100 ms old.
    void Update(uint64_t ADone, int64_t ATotal);
    /// Draws the final state and ends the line.
    void Finish();
    /// Takes the bar off the line, so that another line can be printed; the next Update draws again.
    void Clear();

private:
    void Draw();
    std::FILE* FOut;
    bool FEnabled;
    bool FShown = false;
    uint64_t FDone = 0;
    int64_t FTotal = -1;
    std::chrono::steady_clock::time_point FStart;
    std::chrono::steady_clock::time_point FLastDraw;
};

}  // namespace ostrel_tool
