// Statuses: the transport's callback copies each one into the component's inbox; the main thread
// then stores its value, fires its event and moves the request on.
#include <ostrel/transport/seam.h>

#include "uOstrel/core.h"

namespace uOstrel::detail {

namespace {
std::string StatusText(const void* AInfo) { return AInfo ? std::string(static_cast<const char*>(AInfo)) : std::string(); }
uint32_t StatusCount(const void* AInfo) { return AInfo ? *static_cast<const uint32_t*>(AInfo) : 0; }
}  // namespace

void StatusCallback(transport::HINTERNET AHandle, transport::DWORD_PTR AContext, transport::DWORD AStatus,
                    void* AInfo, transport::DWORD AInfoLength) {
    if (AContext == 0) return;   // the connection and the session name no component
    auto* Tag = reinterpret_cast<TRequestTag*>(AContext);
    TPosted Item;
    Item.Handle = AHandle;
    Item.Serial = Tag->Serial;
    Item.Code = AStatus;
    // The information is valid only during this call: what is needed later is copied now.
    bool Wanted = true;
    switch (AStatus) {
    case transport::INTERNET_STATUS_NAME_RESOLVED:
    case transport::INTERNET_STATUS_CONNECTING_TO_SERVER:
    case transport::INTERNET_STATUS_CONNECTED_TO_SERVER:
    case transport::INTERNET_STATUS_REDIRECT:
        Item.Text = StatusText(AInfo);
        break;
    case transport::INTERNET_STATUS_REQUEST_SENT:
    case transport::INTERNET_STATUS_RESPONSE_RECEIVED:
        Item.Count = StatusCount(AInfo);
        break;
    case transport::INTERNET_STATUS_REQUEST_COMPLETE:
        if (const auto* Result = static_cast<const transport::INTERNET_ASYNC_RESULT*>(AInfo)) {
            Item.Succeeded = Result->dwResult != 0;
            Item.Error = Result->dwError;
        }
        break;
    case transport::INTERNET_STATUS_RESOLVING_NAME:
    case transport::INTERNET_STATUS_SENDING_REQUEST:
    case transport::INTERNET_STATUS_RECEIVING_RESPONSE:
    case transport::INTERNET_STATUS_CLOSING_CONNECTION:
    case transport::INTERNET_STATUS_CONNECTION_CLOSED:
    case transport::INTERNET_STATUS_HANDLE_CLOSING:
    case transport::INTERNET_STATUS_INTERMEDIATE_RESPONSE:
    case transport::INTERNET_STATUS_STATE_CHANGE:
        break;
    default:
        Wanted = false;   // no value and no event: nothing to post
        break;
    }
    if (Wanted) Tag->Inbox->Post(std::move(Item));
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

TGoOn TOstrelCore::CatchUp(uint64_t ASerial) {
    for (const TPosted& Item : Inbox->TakeProgress(ASerial)) {
        ApplyProgress(Item);
        if (Abandoned(ASerial)) return TGoOn::Abandon;
    }
    return TGoOn::Yes;
}

void TOstrelCore::ApplyProgress(const TPosted& AItem) {
    // A handler's exception ends the processing of its status; the values stay stored.
    const auto Event = [this](const vcl::TNotifyEvent& AEvent) {
        try {
            (void)Fire(AEvent);
        } catch (...) {
        }
    };
    switch (AItem.Code) {
    case transport::INTERNET_STATUS_RESOLVING_NAME:
        Event(FOnResolvingName);
        break;
    case transport::INTERNET_STATUS_NAME_RESOLVED:
        FServerAddress = AItem.Text;
        Event(FOnNameResolved);
        break;
    case transport::INTERNET_STATUS_CONNECTING_TO_SERVER:
        FServerAddress = AItem.Text;
        Event(FOnConnectingToServer);
        break;
    case transport::INTERNET_STATUS_CONNECTED_TO_SERVER:
        FServerAddress = AItem.Text;
        Event(FOnConnectedToServer);
        break;
    case transport::INTERNET_STATUS_SENDING_REQUEST:
        Event(FOnSendingRequest);
        break;
    case transport::INTERNET_STATUS_REQUEST_SENT:
        FBytesSent = AItem.Count;
        Event(FOnRequestSent);
        break;
    case transport::INTERNET_STATUS_RECEIVING_RESPONSE:
        Event(FOnReceivingResponse);
        break;
    case transport::INTERNET_STATUS_RESPONSE_RECEIVED:
        FBytesReceived = AItem.Count;
        FTotalReceived += AItem.Count;
        Event(FOnResponseReceived);
        break;
    case transport::INTERNET_STATUS_CLOSING_CONNECTION:
        Event(FOnClosingConnection);
        break;
    case transport::INTERNET_STATUS_CONNECTION_CLOSED:
        Event(FOnConnectionClosed);
        break;
    case transport::INTERNET_STATUS_REDIRECT:
        FRedirectURL = AItem.Text;
        Event(FOnRedirect);
        break;
    case transport::INTERNET_STATUS_INTERMEDIATE_RESPONSE:
        Event(FOnIntermediateResponse);
        break;
    case transport::INTERNET_STATUS_STATE_CHANGE:
        Event(FOnStateChange);
        break;
    default:
        break;
    }
}

}  // namespace uOstrel::detail
