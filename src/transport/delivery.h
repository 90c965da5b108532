#pragma once
/// Status delivery off the I/O thread. Each session has a strand: a queue of statuses delivered in
/// order, one at a time. Strands with work are served by a shared pool of delivery threads that
/// grows when every thread has been stuck in a callback for a while (a status callback may block
/// for as long as the application's main thread takes) and shrinks again when threads stay idle,
/// so a blocked callback of one session never holds up another session for long, nor the engine.
///
/// Thread safety: TStrand::Post and TCallbackCell's members may be called from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ostrel/transport/wininet.h>

namespace transport::detail {

/// A handle's status callback: its own once set on it, else its parent's (request, connection,
/// session). Read at delivery, so a change applies to statuses already queued.
class TCallbackCell {
public:
    explicit TCallbackCell(std::shared_ptr<const TCallbackCell> AParent) : FParent(std::move(AParent)) {}
    INTERNET_STATUS_CALLBACK Get() const {
        for (const TCallbackCell* Cell = this; Cell; Cell = Cell->FParent.get())
            if (Cell->FHasOwn.load(std::memory_order_acquire)) return Cell->FOwn.load(std::memory_order_acquire);
        return nullptr;
    }
    /// Sets this handle's own callback; returns the one that applied before.
    INTERNET_STATUS_CALLBACK Set(INTERNET_STATUS_CALLBACK ACallback) {
        std::lock_guard Lock(FSetMutex);
        INTERNET_STATUS_CALLBACK Old = Get();
        FOwn.store(ACallback, std::memory_order_release);
        FHasOwn.store(true, std::memory_order_release);
        return Old;
    }

private:
    const std::shared_ptr<const TCallbackCell> FParent;
    std::mutex FSetMutex;   // serialises setters, so each returns the callback it replaced
    std::atomic<bool> FHasOwn{false};
    std::atomic<INTERNET_STATUS_CALLBACK> FOwn{nullptr};
};

/// One status as it is handed to the callback: the information is owned here and lives while the
/// callback runs.
struct TStatusEvent {
    enum class TForm : uint8_t { None, Text, Number, Result };
    HINTERNET Handle = nullptr;
    DWORD_PTR Context = 0;
    std::shared_ptr<const TCallbackCell> Callback;   // the handle's, read at delivery
    DWORD Status = 0;
    TForm Form = TForm::None;
    std::string Text;            // TForm::Text: zero-terminated by std::string; also the error text of a failed 100
    DWORD Number = 0;            // TForm::Number
    INTERNET_ASYNC_RESULT Result{};   // TForm::Result
};

/// True on a delivery thread (inside a status callback): it serves every session, so it must not
/// wait for one.
bool OnDeliveryThread();

/// While one lives on a thread (the engine's, for one turn of its loop), strands that get work
/// are handed to the pool together when it ends, or every so many, instead of one by one: one
/// lock of the pool and one wake-up for many statuses. A status 100 is handed over at once, since
/// a program may be waiting for it. Not nested.
class TDeliveryBatch {
public:
    TDeliveryBatch();
    ~TDeliveryBatch();
    TDeliveryBatch(const TDeliveryBatch&) = delete;
    TDeliveryBatch& operator=(const TDeliveryBatch&) = delete;
    /// Hands over what has been held back so far.
    static void Flush();
};

class TStrand : public std::enable_shared_from_this<TStrand> {
public:
    /// Queues AEvent behind everything queued before it; on a direct strand with nothing queued,
    /// hands it to the callback on the calling thread instead.
    void Post(TStatusEvent&& AEvent);
    /// A direct strand's callback returns at once (it only copies and posts), so it may run on the
    /// thread that raises the status.
    void SetDirect(bool AValue) { FDirect.store(AValue, std::memory_order_release); }

    /// Delivers queued statuses (a delivery thread calls it while the strand is scheduled).
    /// Returns true when the strand still has work and must be scheduled again.
    bool RunSome();

private:
    std::mutex FMutex;                  // guards FQueue and FScheduled; taken by posters and the delivery thread
    std::vector<TStatusEvent> FQueue;   // taken whole by the delivery thread, so it allocates once, not per status
    bool FScheduled = false;            // true while the strand is in the pool's ready list or being run, or held back
    bool FHeldBack = false;             // scheduled, but in a TDeliveryBatch, not yet in the pool
    std::atomic<bool> FDirect{false};   // set by the session's owner, read by every poster
    friend class TDeliveryBatch;
};

}  // namespace transport::detail
