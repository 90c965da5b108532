// Session and request: opening the session, starting a request, sending it again, stopping it
// and releasing its handles.
#include <ostrel/uOstrel.h>

#include <ostrel/transport/seam.h>

#include <vector>

#include "uOstrel/core.h"

namespace uOstrel {

using namespace detail;

namespace {
constexpr size_t AcceptSlots = 101;   // at most 100 types; the last slot always ends the list

// The request target: the path, and the query when ExtraInfo holds one, so that a query set
// through URL or ExtraInfo reaches the server. A fragment never does.
std::string ObjectName(const std::string& APath, const std::string& AExtraInfo) {
    std::string Name = APath;
    if (!AExtraInfo.empty() && AExtraInfo[0] == '?') Name += AExtraInfo.substr(0, AExtraInfo.find('#'));
    if (Name.empty() || Name[0] == '?') Name = "/" + Name;
    return Name;
}
}  // namespace

void TOstrel::Initialize() {
    try {
        transport::HINTERNET Session =
            FProxy.empty()
                ? transport::Api().InternetOpenA(FUserAgent.c_str(), transport::INTERNET_OPEN_TYPE_PRECONFIG, nullptr,
                                                 nullptr, transport::INTERNET_FLAG_ASYNC)
                : transport::Api().InternetOpenA(FUserAgent.c_str(), transport::INTERNET_OPEN_TYPE_PROXY,
                                                 FProxy.c_str(), nullptr, transport::INTERNET_FLAG_ASYNC);
        FSession = Session;
        INetCheck(reinterpret_cast<intptr_t>(Session));
        transport::Api().InternetSetStatusCallback(Session, &TOstrel::StatusCallback);
    } catch (const EComponentGone&) {
        throw;
    } catch (...) {
        if (FRaiseExceptions) throw;
    }
}

bool TOstrel::UnInitialize() {
    Cleanup();
    transport::HINTERNET Session = FSession.exchange(nullptr);
    return Session ? transport::Api().InternetCloseHandle(Session) != 0 : true;
}

// A session change: the open session, with any request in it, is closed and opened anew with the
// new value. A value stored while no session is open applies at the next Start.
void TOstrel::SetUserAgent(const std::string& AValue) {
    FUserAgent = AValue;
    RenewSession();
}

void TOstrel::SetProxy(const std::string& AValue) {
    FProxy = AValue;
    RenewSession();
}

void TOstrel::RenewSession() {
    try {
        if (!FSession.load()) return;
        UnInitialize();
        Initialize();
    } catch (const EComponentGone&) {
    }
}

void TOstrel::CloseLeftOpen() {
    // Only a request that no worker serves any more: a running one is the worker's to end.
    {
        std::lock_guard<std::mutex> Lock(FCore->RunMutex);
        if (FThread.load()) return;
    }
    if (transport::HINTERNET Request = FRequest.exchange(nullptr)) transport::Api().InternetCloseHandle(Request);
    if (transport::HINTERNET Connection = FConnection.exchange(nullptr))
        transport::Api().InternetCloseHandle(Connection);
}

bool TOstrel::Start() {
    try {
        bool Result = true;
        CloseLeftOpen();
        FStopRequested = false;
        const uint32_t Secure = FSSL ? transport::INTERNET_FLAG_SECURE : 0;
        FTotalReceived = 0;
        FTotalRead = 0;
        FBytesReceived = 0;
        FChunkSize = 0;
        FResponseStream->Clear();
        if (!FSession.load()) Initialize();
        try {
            transport::HINTERNET Connection = transport::Api().InternetConnectA(
                FSession.load(), FHostName.c_str(), static_cast<transport::INTERNET_PORT>(FPort & 0xFFFF), nullptr,
                nullptr, transport::INTERNET_SERVICE_HTTP, 0, 0);
            FConnection = Connection;
            INetCheck(reinterpret_cast<intptr_t>(Connection));

            std::vector<const char*> Accept;
            if (FAcceptTypes->Count() > 0) {
                Accept.assign(AcceptSlots, nullptr);
                for (int32_t I = 0; I < FAcceptTypes->Count() && I < 100; ++I)
                    Accept[I] = FAcceptTypes->Strings(I).empty() ? "" : FAcceptTypes->Strings(I).c_str();
            }
            // The request's statuses carry the core, which they keep alive until the handle's
            // last status (handle closing) has been delivered.
            auto* Context = new std::shared_ptr<TOstrelCore>(FCore);
            const std::string Object = ObjectName(FURLPath, FExtraInfo);
            transport::HINTERNET Request = transport::Api().HttpOpenRequestA(
                FConnection.load(), FMethod.c_str(), Object.c_str(), nullptr, nullptr,
                Accept.empty() ? nullptr : Accept.data(), FRequestFlags | Secure,
                reinterpret_cast<transport::DWORD_PTR>(Context));
            if (!Request) delete Context;   // touches no thread error code
            FRequest = Request;
            INetCheck(reinterpret_cast<intptr_t>(Request));
            // libcurl reads 0 as its own default, so "no limit" is the largest value it takes.
            const auto Limit = [](int32_t AValue) -> transport::DWORD {
                return AValue == 0 ? 0xFFFFFFFFu : static_cast<transport::DWORD>(AValue);
            };
            const transport::DWORD Connect = Limit(FConnectTimeout), Receive = Limit(FReceiveTimeout);
            transport::Api().InternetSetOptionA(Request, transport::INTERNET_OPTION_CONNECT_TIMEOUT, &Connect, sizeof Connect);
            transport::Api().InternetSetOptionA(Request, transport::INTERNET_OPTION_RECEIVE_TIMEOUT, &Receive, sizeof Receive);
            FAuthAttempts = 0;
            SendRequest();
        } catch (const EComponentGone&) {
            throw;
        } catch (...) {
            Result = false;
            if (FRaiseExceptions) throw;
        }
        return Result;
    } catch (const EComponentGone&) {
        return false;   // a handler deleted the component: nothing is left to start
    }
}

void TOstrel::SendRequest() {
    const std::string Headers = FRequestHeaders->Count() > 0 ? FRequestHeaders->Text() + "\r\n" : std::string();
    const transport::BOOL Ok = transport::Api().HttpSendRequestA(
        FRequest.load(), Headers.empty() ? nullptr : Headers.c_str(), static_cast<transport::DWORD>(Headers.size()),
        FRequestStream->Size() > 0 ? FRequestStream->Memory() : nullptr,
        static_cast<transport::DWORD>(FRequestStream->Size()));
    INetCheck(Ok);
}

void TOstrel::Stop() {
    FStopRequested = true;   // before the wake, so that the woken worker sees it
    bool WorkerExists;
    {
        std::lock_guard<std::mutex> Lock(FCore->RunMutex);
        WorkerExists = FThread.load() != nullptr;
        if (WorkerExists) platform::SetEvent(FCore->Wake);
    }
    if (!WorkerExists) Cleanup();
}

void TOstrel::Cleanup() {
    if (transport::HINTERNET Request = FRequest.exchange(nullptr)) transport::Api().InternetCloseHandle(Request);
    if (transport::HINTERNET Connection = FConnection.exchange(nullptr))
        transport::Api().InternetCloseHandle(Connection);
    {
        std::lock_guard<std::mutex> Lock(FCore->RunMutex);
        FThread = nullptr;
    }
    FStopRequested = false;
}

}  // namespace uOstrel
