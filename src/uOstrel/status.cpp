// Statuses: the transport's callback copies each one into the component's inbox; the main thread
// then stores its value, fires its event and moves the request on.
#include "transport/seam.h"

#include <algorithm>
#include <iterator>

#include "uOstrel/core.h"

namespace uOstrel::detail {

namespace {
std::string StatusText(const void* AInfo) { return AInfo ? std::string(static_cast<const char*>(AInfo)) : std::string(); }
uint32_t StatusCount(const void* AInfo) { return AInfo ? *static_cast<const uint32_t*>(AInfo) : 0; }

/// What a status carries, what it sets and which event it fires: the callback copies the payload,
/// the main thread stores it and fires the event.
enum class TPayload : uint8_t { None, Text, Count, Result };
enum class TStore : uint8_t { None, ServerAddress, RedirectURL, BytesSent, Received };
struct TStatusRow {
    transport::DWORD Code;
    TPayload Payload;
    TStore Store;
    vcl::TNotifyEvent TOstrelCore::*Event;   // null: the machine decides (completion, closing)
};
using C = TOstrelCore;
constexpr TStatusRow StatusTable[] = {
    {transport::INTERNET_STATUS_RESOLVING_NAME, TPayload::None, TStore::None, &C::FOnResolvingName},
    {transport::INTERNET_STATUS_NAME_RESOLVED, TPayload::Text, TStore::ServerAddress, &C::FOnNameResolved},
    {transport::INTERNET_STATUS_CONNECTING_TO_SERVER, TPayload::Text, TStore::ServerAddress, &C::FOnConnectingToServer},
    {transport::INTERNET_STATUS_CONNECTED_TO_SERVER, TPayload::Text, TStore::ServerAddress, &C::FOnConnectedToServer},
    {transport::INTERNET_STATUS_SENDING_REQUEST, TPayload::None, TStore::None, &C::FOnSendingRequest},
    {transport::INTERNET_STATUS_REQUEST_SENT, TPayload::Count, TStore::BytesSent, &C::FOnRequestSent},
    {transport::INTERNET_STATUS_RECEIVING_RESPONSE, TPayload::None, TStore::None, &C::FOnReceivingResponse},
    {transport::INTERNET_STATUS_RESPONSE_RECEIVED, TPayload::Count, TStore::Received, &C::FOnResponseReceived},
    {transport::INTERNET_STATUS_CLOSING_CONNECTION, TPayload::None, TStore::None, &C::FOnClosingConnection},
    {transport::INTERNET_STATUS_CONNECTION_CLOSED, TPayload::None, TStore::None, &C::FOnConnectionClosed},
    {transport::INTERNET_STATUS_HANDLE_CLOSING, TPayload::None, TStore::None, nullptr},
    {transport::INTERNET_STATUS_REQUEST_COMPLETE, TPayload::Result, TStore::None, nullptr},
    {transport::INTERNET_STATUS_REDIRECT, TPayload::Text, TStore::RedirectURL, &C::FOnRedirect},
    {transport::INTERNET_STATUS_INTERMEDIATE_RESPONSE, TPayload::None, TStore::None, &C::FOnIntermediateResponse},
    {transport::INTERNET_STATUS_STATE_CHANGE, TPayload::None, TStore::None, &C::FOnStateChange},
};

/// The row of AStatus, or null for a status with no value and no event.
const TStatusRow* RowOf(transport::DWORD AStatus) {
    for (const TStatusRow& Row : StatusTable)
        if (Row.Code == AStatus) return &Row;
    return nullptr;
}
static_assert(std::size(StatusTable) <= 32, "one bit of TRequestTag::Quiet per row");
}  // namespace

uint32_t QuietStatuses(const TOstrelCore& ACore) {
    uint32_t Quiet = 0;
    for (size_t I = 0; I < std::size(StatusTable); ++I) {
        const TStatusRow& Row = StatusTable[I];
        if (Row.Event && Row.Store == TStore::None && !(ACore.*(Row.Event))) Quiet |= uint32_t{1} << I;
    }
    return Quiet;
}

void StatusCallback(transport::HINTERNET AHandle, transport::DWORD_PTR AContext, transport::DWORD AStatus,
                    void* AInfo, transport::DWORD) {
    if (AContext == 0) return;   // the connection and the session name no component
    auto* Tag = reinterpret_cast<TRequestTag*>(AContext);
    const TStatusRow* Row = RowOf(AStatus);
    // A status without a value to store and without a handler since the Start is not posted.
    if (Row && (Tag->Quiet >> (Row - StatusTable) & 1u)) Row = nullptr;
    if (Row) {
        TPosted Item;
        Item.Handle = AHandle;
        Item.Serial = Tag->Serial;
        Item.Code = AStatus;
        // The information is valid only during this call: what is needed later is copied now.
        switch (Row->Payload) {
        case TPayload::None: break;
        case TPayload::Text: Item.Text = StatusText(AInfo); break;
        case TPayload::Count: Item.Count = StatusCount(AInfo); break;
        case TPayload::Result:
            if (const auto* Result = static_cast<const transport::INTERNET_ASYNC_RESULT*>(AInfo)) {
                Item.Succeeded = Result->dwResult != 0;
                Item.Error = Result->dwError;
            }
            // A failure's own words are this thread's response information during the call.
            if (!Item.Succeeded) {
                char Detail[1024] = {};
                transport::DWORD Error = 0, Length = sizeof Detail;
                if (transport::Api().InternetGetLastResponseInfoA(&Error, Detail, &Length) && Error == Item.Error)
                    Item.Text.assign(Detail, std::min<size_t>(Length, sizeof Detail - 1));
            }
            break;
        }
        Tag->Inbox->Post(std::move(Item));
    }
    // Nothing names the handle after its closing status: its tag goes with it.
    if (AStatus == transport::INTERNET_STATUS_HANDLE_CLOSING) delete Tag;
}

void TOstrelCore::Apply(TPosted& AItem) {
    if (FGone || AItem.Serial != FSerial) return;   // for a request that a later Start replaced
    switch (AItem.Kind) {
    case TPosted::Status:
        ApplyStatus(AItem);
        break;
    case TPosted::Continue:
        Input(TInput::Continue, &AItem);
        break;
    case TPosted::PromptAnswer:
        Input(TInput::PromptAnswer, &AItem);
        break;
    }
}

void TOstrelCore::ApplyStatus(const TPosted& AItem) {
    if (AItem.Code == transport::INTERNET_STATUS_HANDLE_CLOSING) {
        // The request of the newest Start has closed: a component that frees itself goes now.
        if (FFreeOnTerminate && !FRequest) RequestFree();
        return;
    }
    if (!FRequest || AItem.Handle != FRequest) return;   // closed by Stop, Cleanup or a session change
    if (AItem.Code == transport::INTERNET_STATUS_REQUEST_COMPLETE) {
        Input(TInput::Completed, &AItem);
        return;
    }
    ApplyProgress(AItem);
}

TOutcome TOstrelCore::CatchUp(uint64_t ASerial) {
    for (const TPosted& Item : Inbox->TakeProgress(ASerial)) {
        ApplyProgress(Item);
        if (Abandoned(ASerial)) return TOutcome::Abandon;
    }
    return TOutcome::Go;
}

void TOstrelCore::ApplyProgress(const TPosted& AItem) {
    const TStatusRow* Row = RowOf(AItem.Code);
    if (!Row || !Row->Event) return;
    switch (Row->Store) {
    case TStore::None: break;
    case TStore::ServerAddress: FServerAddress = AItem.Text; break;
    case TStore::RedirectURL:
        FRedirectURL = AItem.Text;
        FRedirected = true;
        break;
    case TStore::BytesSent: FBytesSent = AItem.Count; break;
    case TStore::Received:
        FBytesReceived = AItem.Count;
        FTotalReceived += AItem.Count;
        break;
    }
    // A handler's exception ends the processing of its status; the values stay stored.
    try {
        (void)Fire(this->*(Row->Event));
    } catch (...) {
        Absorbed("status event");
    }
}

}  // namespace uOstrel::detail
