#pragma once
/// Status delivery off the I/O thread. Each session has a strand: a queue of statuses delivered in
/// order, one at a time. Strands with work are served by a shared pool of delivery threads that
/// grows when every thread is busy (a status callback may block for as long as the application's
/// main thread takes) and shrinks again when threads stay idle, so a blocked callback of one
/// session never holds up another session, nor the engine.
///
/// Thread safety: TStrand::Post and TStrand::SetCallback may be called from any thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <ostrel/transport/wininet.h>

namespace transport::detail {

/// One status as it is handed to the callback: the information is owned here and lives while the
/// callback runs.
struct TStatusEvent {
    enum class TForm : uint8_t { None, Text, Number, Result };
    HINTERNET Handle = nullptr;
    DWORD_PTR Context = 0;
    DWORD Status = 0;
    TForm Form = TForm::None;
    std::string Text;            // TForm::Text: zero-terminated by std::string; also the error text of a failed 100
    DWORD Number = 0;            // TForm::Number
    INTERNET_ASYNC_RESULT Result{};   // TForm::Result
};

class TStrand : public std::enable_shared_from_this<TStrand> {
public:
    /// Queues AEvent behind everything queued before it.
    void Post(TStatusEvent&& AEvent);

    INTERNET_STATUS_CALLBACK Callback() const { return FCallback.load(std::memory_order_acquire); }
    INTERNET_STATUS_CALLBACK SetCallback(INTERNET_STATUS_CALLBACK ACallback) {
        return FCallback.exchange(ACallback, std::memory_order_acq_rel);
    }

    /// Delivers queued statuses (a delivery thread calls it while the strand is scheduled).
    /// Returns true when the strand still has work and must be scheduled again.
    bool RunSome();

private:
    std::atomic<INTERNET_STATUS_CALLBACK> FCallback{nullptr};   // read by delivery threads, set by the program
    std::mutex FMutex;                  // guards FQueue and FScheduled; taken by posters and the delivery thread
    std::deque<TStatusEvent> FQueue;
    bool FScheduled = false;            // true while the strand is in the pool's ready list or being run
};

}  // namespace transport::detail
