// The core's machinery: the inbox that other threads post to, the drain that applies it on the
// main thread, the request's state, firing events, and queued frees.
#include "uOstrel/core.h"

#include "transport/seam.h"

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include "common/states.h"
#include "uOstrel/cache_run.h"
#include "uOstrel/dispatcher.h"

namespace uOstrel::detail {

namespace {

// The live inboxes by id, so that a drain message that outlives its component finds nothing.
// Any thread: the status callback posts, the main thread drains and destroys.
std::mutex InboxesMutex;
uint64_t NextInboxId = 0;   // guarded by InboxesMutex
std::unordered_map<uint64_t, std::weak_ptr<TInbox>>& Inboxes() {
    static auto* Map = new std::unordered_map<uint64_t, std::weak_ptr<TInbox>>;
    return *Map;
}

std::shared_ptr<TInbox> NewInbox() {
    std::lock_guard<std::mutex> Lock(InboxesMutex);
    auto Inbox = std::make_shared<TInbox>(++NextInboxId);
    Inboxes()[Inbox->Id] = Inbox;
    return Inbox;
}

void ForgetInbox(uint64_t AId) {
    std::lock_guard<std::mutex> Lock(InboxesMutex);
    Inboxes().erase(AId);
}

bool PostDrain(uint64_t AId) {
    const platform::HWND Window = SyncWindow.load(std::memory_order_acquire);
    return Window && platform::PostMessageA(Window, WM_OSTREL_DRAIN, 0, static_cast<platform::LPARAM>(AId));
}

// A drain gives other components their turn after this many items, or after a body turn.
constexpr int ItemsPerDrain = 64;

}  // namespace

const char* StateName(TRequestState AState) {
    switch (AState) {
    case TRequestState::Idle: return "Idle";
    case TRequestState::AwaitingCompletion: return "AwaitingCompletion";
    case TRequestState::Checking: return "Checking";
    case TRequestState::Authenticating: return "Authenticating";
    case TRequestState::Reading: return "Reading";
    case TRequestState::WaitingForData: return "WaitingForData";
    case TRequestState::Finishing: return "Finishing";
    case TRequestState::LeftOpen: return "LeftOpen";
    case TRequestState::ReadingCache: return "ReadingCache";
    }
    return "?";
}

// ---- The inbox ----

namespace {
bool IsReceiving(const TPosted& AItem, uint32_t ACode, const TPosted& AOf) {
    return AItem.Kind == TPosted::Status && AItem.Code == ACode && AItem.Handle == AOf.Handle &&
           AItem.Serial == AOf.Serial;
}
}  // namespace

void TInbox::Post(TPosted AItem) {
    std::lock_guard<std::mutex> Lock(Mutex);
    if (Closed) return;
    // While the main thread is busy, a server that drips its body would queue a 40/41 pair per
    // network read: consecutive pairs of one request wait as one pair with the summed count.
    if (AItem.Kind == TPosted::Status && !Items.empty()) {
        TPosted& Last = Items.back();
        if (AItem.Code == transport::INTERNET_STATUS_RESPONSE_RECEIVED &&
            IsReceiving(Last, transport::INTERNET_STATUS_RESPONSE_RECEIVED, AItem)) {
            Last.Count += AItem.Count;
            return;
        }
        if (AItem.Code == transport::INTERNET_STATUS_RECEIVING_RESPONSE && Items.size() >= 2 &&
            IsReceiving(Last, transport::INTERNET_STATUS_RESPONSE_RECEIVED, AItem) &&
            IsReceiving(Items[Items.size() - 2], transport::INTERNET_STATUS_RECEIVING_RESPONSE, AItem))
            return;   // its 41 joins the pair already waiting
    }
    Items.push_back(std::move(AItem));
    if (DrainPosted) return;
    // Without a dispatcher window nothing can be drained; the next post tries again.
    DrainPosted = PostDrain(Id);
}

std::deque<TPosted> TInbox::TakeProgress(uint64_t ASerial) {
    std::deque<TPosted> Taken;
    std::lock_guard<std::mutex> Lock(Mutex);
    for (auto It = Items.begin(); It != Items.end();) {
        if (It->Kind == TPosted::Status && It->Serial == ASerial &&
            It->Code != transport::INTERNET_STATUS_REQUEST_COMPLETE &&
            It->Code != transport::INTERNET_STATUS_HANDLE_CLOSING) {
            Taken.push_back(std::move(*It));
            It = Items.erase(It);
        } else {
            ++It;
        }
    }
    return Taken;
}

std::shared_ptr<TInbox> FindInbox(uint64_t AId) {
    std::lock_guard<std::mutex> Lock(InboxesMutex);
    auto It = Inboxes().find(AId);
    return It == Inboxes().end() ? nullptr : It->second.lock();
}

void DrainInbox(uint64_t AId) {
    const std::shared_ptr<TInbox> Inbox = FindInbox(AId);
    if (!Inbox) return;
    const std::shared_ptr<TOstrelCore> Core = Inbox->Core.lock();
    if (!Core || Core->Gone()) return;
    for (int Applied = 0;;) {
        // A handler of this component pumps messages: its own step goes on when it returns,
        // and the drain is posted again then (never re-posted in a loop meanwhile).
        if (Core->Depth() > 0) {
            Core->DeferDrain();
            return;
        }
        TPosted Item;
        {
            std::lock_guard<std::mutex> Lock(Inbox->Mutex);
            if (Inbox->Items.empty()) {
                Inbox->DrainPosted = false;
                return;
            }
            Item = std::move(Inbox->Items.front());
            Inbox->Items.pop_front();
        }
        Core->Apply(Item);
        if (Core->Gone()) return;
        if (Item.Kind == TPosted::Continue || ++Applied >= ItemsPerDrain) break;
    }
    // More to do: other components get their turn first.
    std::lock_guard<std::mutex> Lock(Inbox->Mutex);
    if (!Inbox->Closed) Inbox->DrainPosted = PostDrain(AId);
}

// ---- Construction and destruction ----

TOstrelCore::TOstrelCore(TOstrel* AComponent)
    : Component(AComponent),
      Inbox(NewInbox()),
      Gate(std::make_shared<TSyncGate>()),
      FResponseHeaders(std::make_unique<vcl::TStringList>()),
      FRequestHeaders(std::make_unique<vcl::TStringList>()),
      FResponseStream(std::make_unique<vcl::TMemoryStream>()),
      FRequestStream(std::make_unique<vcl::TMemoryStream>()),
      FAcceptTypes(std::make_unique<vcl::TStringList>()) {
    FCounted = !AComponent->ComponentState().Contains(vcl::csDesigning);
}

TOstrelCore::~TOstrelCore() { ForgetInbox(Inbox->Id); }

void TOstrelCore::Destroy() {
    FGone = true;
    Gate->Close();
    {
        std::lock_guard<std::mutex> Lock(Inbox->Mutex);
        Inbox->Closed = true;
        Inbox->Items.clear();
    }
    // Closing the request first tells the transport to stop writing into the chunk.
    CloseHandles();
    if (transport::HINTERNET Session = std::exchange(FSession, nullptr)) transport::Api().InternetCloseHandle(Session);
    // A prompt's thread keeps the inbox alive and posts its answer into the closed inbox.
    Gate->WaitForThreads();
}

// ---- State ----

void TOstrelCore::SetState(TRequestState ANext) {
    using S = TRequestState;
    [[maybe_unused]] const auto Legal = [](S AFrom, S ATo) {
        if (ATo == S::Idle) return true;   // Cleanup, Stop, Start and a session change close from anywhere
        switch (AFrom) {
        case S::Idle: return ATo == S::AwaitingCompletion || ATo == S::LeftOpen || ATo == S::ReadingCache;
        case S::AwaitingCompletion: return ATo == S::Checking || ATo == S::LeftOpen || ATo == S::ReadingCache;
        case S::Checking:
            return ATo == S::Authenticating || ATo == S::Reading || ATo == S::Finishing || ATo == S::ReadingCache;
        case S::Authenticating: return ATo == S::Finishing || ATo == S::Checking;
        case S::Reading: return ATo == S::WaitingForData || ATo == S::Finishing || ATo == S::Reading;
        case S::WaitingForData: return ATo == S::Reading || ATo == S::Finishing;
        case S::Finishing: return ATo == S::AwaitingCompletion || ATo == S::LeftOpen;
        case S::LeftOpen: return false;
        case S::ReadingCache: return ATo == S::Finishing;
        }
        return false;
    };
    common::CheckTransition(Legal(FState, ANext), "component", Component, StateName(FState), StateName(ANext), FSerial);
    FState = ANext;
}

// ---- Events ----

namespace {
bool Destroying(const vcl::TComponent* AComponent) {
    for (; AComponent; AComponent = AComponent->Owner())
        if (AComponent->ComponentState().Contains(vcl::csDestroying)) return true;
    return false;
}
}  // namespace

bool TOstrelCore::HandlersRun() const {
    return !FGone && SyncWindow.load(std::memory_order_acquire) &&
           !Component->ComponentState().Contains(vcl::csDesigning) && !Destroying(Component);
}

TOutcome TOstrelCore::Fire(const vcl::TNotifyEvent& AEvent, uint64_t ASerial) {
    if (FGone || ASerial != FSerial) return TOutcome::Abandon;
    if (!AEvent || !HandlersRun()) return TOutcome::Go;
    const std::shared_ptr<TOstrelCore> Self = shared_from_this();   // the handler may delete the component
    const vcl::TNotifyEvent Handler = AEvent;                         // it may also reassign its own event
    {
        TDepthGuard Running(*this);
        Handler(Component);
    }
    return FGone || ASerial != FSerial ? TOutcome::Abandon : TOutcome::Go;
}

namespace {
std::atomic<uint64_t> AbsorbedCount{0};
}  // namespace

uint64_t AbsorbedExceptions() { return AbsorbedCount.load(std::memory_order_relaxed); }

void TOstrelCore::Absorbed(const char* AWhere) {
    AbsorbedCount.fetch_add(1, std::memory_order_relaxed);
    common::TraceAbsorbed("component", Component, AWhere);
}

void TOstrelCore::DeferDrain() { FDrainWaits = true; }

void TOstrelCore::ReleaseDepth() {
    if (--FDepth > 0 || FGone) return;
    if (std::exchange(FDrainWaits, false)) {
        std::lock_guard<std::mutex> Lock(Inbox->Mutex);
        if (!Inbox->Closed) Inbox->DrainPosted = PostDrain(Inbox->Id);
    }
    if (std::exchange(FFreeWaits, false)) PostFree(Inbox->Id);
}

// ---- Frees ----

void TOstrelCore::RequestFree() {
    if (FGone || FFreePosted || Destroying(Component)) return;
    const platform::HWND Window = SyncWindow.load(std::memory_order_acquire);
    if (!Window) return;
    FFreePosted = true;
    FFreeSerial = FSerial;
    platform::PostMessageA(Window, WM_OSTREL_FREE, 0, static_cast<platform::LPARAM>(Inbox->Id));
}

bool TOstrelCore::TakeFree() {
    if (!FFreePosted || FGone) return false;
    if (FDepth > 0) {
        FFreeWaits = true;   // carried out when the handler returns
        return false;
    }
    FFreePosted = false;
    // A read from the store goes on after its request closed (a 304, an unreachable server): it
    // asks for the free itself when it ends.
    if (FState == TRequestState::ReadingCache) return false;
    // Only the closing of the last request frees: a Start since then keeps the component.
    return FSerial == FFreeSerial && !FRequest;
}

}  // namespace uOstrel::detail
