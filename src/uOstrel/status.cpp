// The status callback: every stage the transport reports reaches its event here, and a completed
// send starts the worker while a completed read wakes it.
#include <ostrel/uOstrel.h>

#include <ostrel/transport/seam.h>

#include "uOstrel/core.h"
#include "uOstrel/dispatcher.h"

namespace uOstrel {

using namespace detail;

namespace {
std::string StatusText(const void* AInfo) { return AInfo ? std::string(static_cast<const char*>(AInfo)) : std::string(); }
uint32_t StatusCount(const void* AInfo) { return AInfo ? *static_cast<const uint32_t*>(AInfo) : 0; }
}  // namespace

void TOstrel::StatusCallback(transport::HINTERNET AHandle, transport::DWORD_PTR AContext, transport::DWORD AStatus,
                             void* AInfo, transport::DWORD AInfoLength) {
    if (AContext == 0) return;   // the connection and the session name no component
    auto* Reference = reinterpret_cast<std::shared_ptr<TOstrelCore>*>(AContext);
    {
        const std::shared_ptr<TOstrelCore> Core = *Reference;
        try {
            TCoreEntry Entry(Core);
            if (Entry) {
                Core->Component->IstCallback(AHandle, AContext, AStatus, AInfo, AInfoLength);
            } else if (AStatus == transport::INTERNET_STATUS_REQUEST_COMPLETE) {
                // Being destroyed: no new worker, but one waiting for a read goes on and ends.
                platform::SetEvent(Core->Wake);
            }
        } catch (...) {
            // A handler's exception ends this status; it never passes back into the transport.
        }
    }
    // Nothing names the handle after its closing status: its reference to the core goes with it.
    if (AStatus == transport::INTERNET_STATUS_HANDLE_CLOSING) delete Reference;
}

void TOstrel::IstCallback(transport::HINTERNET AHandle, transport::DWORD_PTR AContext, transport::DWORD AStatus,
                          void* AInfo, transport::DWORD AInfoLength) {
    FStatusInfo = AInfo;
    FStatusInfoLength = AInfoLength;
    switch (AStatus) {
    case transport::INTERNET_STATUS_RESOLVING_NAME:
        Fire(FOnResolvingName);
        break;
    case transport::INTERNET_STATUS_NAME_RESOLVED:
        FServerAddress = StatusText(AInfo);
        Fire(FOnNameResolved);
        break;
    case transport::INTERNET_STATUS_CONNECTING_TO_SERVER:
        FServerAddress = StatusText(AInfo);
        Fire(FOnConnectingToServer);
        break;
    case transport::INTERNET_STATUS_CONNECTED_TO_SERVER:
        FServerAddress = StatusText(AInfo);
        Fire(FOnConnectedToServer);
        break;
    case transport::INTERNET_STATUS_SENDING_REQUEST:
        Fire(FOnSendingRequest);
        break;
    case transport::INTERNET_STATUS_REQUEST_SENT:
        FBytesSent = StatusCount(AInfo);
        Fire(FOnRequestSent);
        break;
    case transport::INTERNET_STATUS_RECEIVING_RESPONSE:
        Fire(FOnReceivingResponse);
        break;
    case transport::INTERNET_STATUS_RESPONSE_RECEIVED:
        FBytesReceived = StatusCount(AInfo);
        FTotalReceived += FBytesReceived;
        Fire(FOnResponseReceived);
        break;
    case transport::INTERNET_STATUS_CLOSING_CONNECTION:
        Fire(FOnClosingConnection);
        break;
    case transport::INTERNET_STATUS_CONNECTION_CLOSED:
        Fire(FOnConnectionClosed);
        break;
    case transport::INTERNET_STATUS_HANDLE_CLOSING:
        if (FFreeOnTerminate) PostFree();
        break;
    case transport::INTERNET_STATUS_REQUEST_COMPLETE: {
        const auto* Result = static_cast<const transport::INTERNET_ASYNC_RESULT*>(AInfo);
        const uint32_t Error = Result ? Result->dwError : 0;
        FAsyncError = Error;
        if (!Result || Result->dwResult == 0) {
            bool WorkerExists;
            {
                std::lock_guard<std::mutex> Lock(FCore->RunMutex);
                WorkerExists = FThread.load() != nullptr && FCore->Reading;
            }
            // A failed read wakes its worker whatever the OnError handler does, so that the
            // worker never stays waiting. A failed send leaves the request open; a component that
            // frees itself closes it, so that its free follows instead of a leak.
            auto Settle = [&] {
                if (WorkerExists) platform::SetEvent(FCore->Wake);
                else if (FFreeOnTerminate) Cleanup();
            };
            try {
                SetLastError(Error);
            } catch (const EComponentGone&) {
                throw;   // the core's wake is no longer needed: destruction woke the worker
            } catch (...) {
                Settle();
                throw;
            }
            Settle();
            break;
        }
        std::lock_guard<std::mutex> Lock(FCore->RunMutex);
        if (FThread.load() && FCore->Reading)
            platform::SetEvent(FCore->Wake);
        else if (!FCore->Destroying.load())
            StartWorker();
        break;
    }
    case transport::INTERNET_STATUS_REDIRECT:
        FRedirectURL = StatusText(AInfo);
        Fire(FOnRedirect);
        break;
    case transport::INTERNET_STATUS_INTERMEDIATE_RESPONSE:
        Fire(FOnIntermediateResponse);
        break;
    case transport::INTERNET_STATUS_STATE_CHANGE:
        Fire(FOnStateChange);
        break;
    default:
        break;
    }
}

}  // namespace uOstrel
