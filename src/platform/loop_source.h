#pragma once
/// Work that a thread's message loop does beside its messages: the sockets and timers of the
/// transport's engine, when it runs on that thread. Inside the library only.
///
/// Thread safety: everything here is for the calling thread's own loop.

namespace platform {

class TLoopSource {
public:
    /// Waits at most ATimeoutMs (-1: no limit) for its own work or for AWakeFd to poll readable,
    /// and does the work that came. Returns after doing some, when AWakeFd is readable (it is left
    /// readable), or when the time is up.
    virtual void Wait(int AWakeFd, int ATimeoutMs) = 0;
    /// Does what is due now, without waiting.
    virtual void RunDue() = 0;
    /// A descriptor that polls readable while the source has work, its timers included.
    virtual int Fd() = 0;

protected:
    ~TLoopSource() = default;
};

/// Makes ASource part of the calling thread's message loop (null: none): GetMessageA and
/// WaitMessage wait in it and give it turns between messages, RunLoopSource gives it a turn, and
/// GetQueueFd polls readable for its work. The source must outlive its use. False when the loop
/// cannot take it (no descriptor left).
bool SetLoopSource(TLoopSource* ASource);
/// Gives the calling thread's loop source a turn now, if it has one.
void RunLoopSource();

}  // namespace platform
