#pragma once
// A scripted transport for the component's tests: it records every call and lets a test play
// exact status sequences, from threads of its own, that no server produces on demand.

#include <gtest/gtest.h>

#include "transport/seam.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_access.h"

namespace ostrel_test {

using namespace transport;

class TFakeTransport : public TTransportApi {
public:
    // ---- What a test scripts ----
    struct TRead {
        enum TKind { Data, Pending, Fail } Kind = Data;
        std::string Bytes;     // Data: delivered at once (empty: the end of the body)
        DWORD Error = 0;       // Fail: the call fails with this code
    };
    struct TSend {
        bool Pending = true;   // FALSE with 997
        DWORD Error = 0;       // when not pending: fail at once with this code
    };

    std::mutex Mutex;   // guards everything below
    std::deque<uint32_t> StatusCodes;        // answered in turn by the status query; the last one repeats
    std::string HeaderBlock = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    std::deque<TRead> Reads;                  // answered in turn; when empty: the end of the body
    std::deque<TSend> Sends;                  // answered in turn; when empty: pending
    std::deque<DWORD> DialogAnswers;          // InternetErrorDlg; when empty: ERROR_CANCELLED
    std::function<DWORD()> DialogHook;        // when set, answers InternetErrorDlg instead (on the prompt's thread)
    DWORD OpenError = 0, ConnectError = 0, OpenRequestError = 0;
    DWORD QueryError = 0;                     // the status query fails with it
    std::string ResponseInfo;                 // InternetGetLastResponseInfoA
    DWORD ResponseInfoCode = 4242;            // the code it names
    DWORD ResponseInfoError = 0;

    // ---- Failing the Nth call: every entry point counts, in the order the component calls them ----
    // Once: call FailAt fails as that call fails in the real transport. Async: a send or a read at
    // FailAt goes pending and its completion fails (any other call fails at once). Onwards: every
    // call from FailAt on fails at once.
    enum class TFailure { Once, Async, Onwards };
    int FailAt = 0;                           // from 1; 0: nothing fails
    TFailure Failure = TFailure::Once;
    std::vector<std::string> Entries;         // every entry point called; call N is Entries[N - 1]

    // ---- What the component did ----
    struct TCall {
        std::string Name;
        std::vector<std::string> Args;
    };
    std::vector<TCall> Calls;
    INTERNET_STATUS_CALLBACK Callback = nullptr;
    DWORD_PTR Context = 0;                    // of the last request opened
    HINTERNET LastRequest = nullptr;
    std::vector<std::vector<std::string>> AcceptLists;
    std::vector<bool> AcceptListGiven;
    int Sent = 0;
    int Dialogs = 0;

    // A read left pending, for CompleteRead.
    struct TParked {
        void* Buffer = nullptr;
        DWORD Size = 0;
        DWORD* Count = nullptr;
        std::string Bytes;     // what CompleteParked delivers
        bool Fails = false;    // CompleteParked fails it
    };
    std::optional<TParked> Parked;

    TFakeTransport() { FPrevious = SetApi(this); }
    ~TFakeTransport() override {
        JoinDeliveries();
        SetApi(FPrevious);
    }

    std::vector<std::string> CallNames() {
        std::lock_guard<std::mutex> Lock(Mutex);
        std::vector<std::string> Names;
        for (const TCall& C : Calls) Names.push_back(C.Name);
        return Names;
    }
    int Count(const std::string& AName) {
        std::lock_guard<std::mutex> Lock(Mutex);
        int N = 0;
        for (const TCall& C : Calls) N += C.Name == AName;
        return N;
    }
    std::optional<TCall> Last(const std::string& AName) {
        std::lock_guard<std::mutex> Lock(Mutex);
        for (auto It = Calls.rbegin(); It != Calls.rend(); ++It)
            if (It->Name == AName) return *It;
        return std::nullopt;
    }

    // ---- Playing statuses ----

    /// Delivers a status for the last request on a thread of the "library", while the main thread
    /// handles messages; returns when the callback has returned.
    void Deliver(DWORD AStatus, const void* AInfo = nullptr, DWORD ALength = 0) {
        std::atomic<bool> Done{false};
        HINTERNET Handle;
        DWORD_PTR Ctx;
        INTERNET_STATUS_CALLBACK Cb;
        {
            std::lock_guard<std::mutex> Lock(Mutex);
            Handle = LastRequest;
            Ctx = Context;
            Cb = Callback;
        }
        std::thread Library([&] {
            Cb(Handle, Ctx, AStatus, const_cast<void*>(AInfo), ALength);
            Done = true;
        });
        EXPECT_TRUE(PumpUntil([&] { return Done.load(); })) << "status " << AStatus << " did not return";
        Library.join();
        Drain();   // the component applies what was posted from its message loop
    }
    void DeliverText(DWORD AStatus, const std::string& AText) { Deliver(AStatus, AText.c_str(), AText.size() + 1); }
    void DeliverCount(DWORD AStatus, DWORD ACount) { Deliver(AStatus, &ACount, sizeof ACount); }
    void DeliverComplete(bool ASuccess, DWORD AError = 0) {
        INTERNET_ASYNC_RESULT Result{ASuccess ? DWORD_PTR{1} : DWORD_PTR{0}, AError};
        Deliver(INTERNET_STATUS_REQUEST_COMPLETE, &Result, sizeof Result);
    }
    /// Completes the parked read with these bytes (or fails it), then reports status 100.
    void CompleteRead(const std::string& ABytes, bool ASuccess = true, DWORD AError = 0) {
        {
            std::lock_guard<std::mutex> Lock(Mutex);
            ASSERT_TRUE(Parked.has_value()) << "no read is pending";
            if (ASuccess) {
                ASSERT_LE(ABytes.size(), Parked->Size);
                std::memcpy(Parked->Buffer, ABytes.data(), ABytes.size());
                *Parked->Count = static_cast<DWORD>(ABytes.size());
            }
            Parked.reset();
        }
        DeliverComplete(ASuccess, AError);
    }
    /// Request and connection handles opened and not closed yet.
    size_t OpenHandles() {
        std::lock_guard<std::mutex> Lock(Mutex);
        return FOpen.size();
    }
    bool ReadParked() {
        std::lock_guard<std::mutex> Lock(Mutex);
        return Parked.has_value();
    }
    /// Completes the parked read as the script (or the failure countdown) says.
    void CompleteParked() {
        std::string Bytes;
        bool Fails;
        {
            std::lock_guard<std::mutex> Lock(Mutex);
            ASSERT_TRUE(Parked.has_value()) << "no read is pending";
            Bytes = Parked->Bytes;
            Fails = Parked->Fails;
        }
        if (Fails) CompleteRead("", false, ERROR_INTERNET_TIMEOUT);
        else CompleteRead(Bytes);
    }
    /// Completes the pending send, with the failure the countdown chose for it if any.
    void CompleteSend() {
        bool Fails;
        {
            std::lock_guard<std::mutex> Lock(Mutex);
            Fails = std::exchange(FSendFails, false);
        }
        DeliverComplete(!Fails, Fails ? ERROR_INTERNET_CANNOT_CONNECT : 0);
    }
    /// Sessions opened and not closed yet.
    size_t OpenSessions() {
        std::lock_guard<std::mutex> Lock(Mutex);
        return FSessions.size();
    }
    /// Whether the last request opened is still open: only then may a status be played for it.
    bool RequestOpen() {
        std::lock_guard<std::mutex> Lock(Mutex);
        return LastRequest && FRequests.count(LastRequest);
    }
    bool CallbackSet() {
        std::lock_guard<std::mutex> Lock(Mutex);
        return Callback != nullptr;
    }

    // ---- The transport's operations ----

    HINTERNET InternetOpenA(const char* Agent, DWORD AccessType, const char* Proxy, const char*, DWORD Flags) override {
        std::lock_guard<std::mutex> Lock(Mutex);
        Calls.push_back({"InternetOpenA", {Agent ? Agent : "", std::to_string(AccessType), Proxy ? Proxy : "(none)",
                                           std::to_string(Flags)}});
        if (Counted("InternetOpenA")) return Fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
        if (Fail(OpenError)) return nullptr;
        HINTERNET H = NewHandle();
        FSessions.insert(H);
        return H;
    }
    INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET, INTERNET_STATUS_CALLBACK ACallback) override {
        std::lock_guard<std::mutex> Lock(Mutex);
        Calls.push_back({"InternetSetStatusCallback", {}});
        // The transport fails it only for a handle it does not know; the callback is then not set.
        if (Counted("InternetSetStatusCallback")) return Fail(ERROR_INVALID_HANDLE), INTERNET_INVALID_STATUS_CALLBACK;
        Callback = ACallback;
        return nullptr;
    }
    HINTERNET InternetConnectA(HINTERNET Session, const char* Server, INTERNET_PORT Port, const char* User,
                               const char* Pass, DWORD Service, DWORD Flags, DWORD_PTR Ctx) override {
        std::lock_guard<std::mutex> Lock(Mutex);
        Calls.push_back({"InternetConnectA", {Server ? Server : "", std::to_string(Port), User ? User : "(none)",
                                              Pass ? Pass : "(none)", std::to_string(Service), std::to_string(Ctx)}});
        if (Counted("InternetConnectA")) return Fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
        if (!Session) {
            Fail(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        if (Fail(ConnectError)) return nullptr;
        HINTERNET H = NewHandle();
        FOpen.insert(H);
        return H;
    }
    HINTERNET HttpOpenRequestA(HINTERNET Connection, const char* Verb, const char* Object, const char*, const char*,
                               const char** Accept, DWORD Flags, DWORD_PTR Ctx) override {
        std::lock_guard<std::mutex> Lock(Mutex);
        char FlagText[16];
        std::snprintf(FlagText, sizeof FlagText, "0x%08X", Flags);
        Calls.push_back({"HttpOpenRequestA", {Verb, Object, FlagText}});
        std::vector<std::string> Types;
        for (size_t I = 0; Accept && Accept[I] && Accept[I][0]; ++I) Types.push_back(Accept[I]);
        AcceptLists.push_back(Types);
        AcceptListGiven.push_back(Accept != nullptr);
        if (Counted("HttpOpenRequestA")) return Fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
        if (!Connection) {
            Fail(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        if (Fail(OpenRequestError)) return nullptr;
        LastRequest = NewHandle();
        FOpen.insert(LastRequest);
        Context = Ctx;
        FRequests[LastRequest] = Ctx;
        return LastRequest;
    }
    BOOL HttpSendRequestA(HINTERNET Request, const char* Headers, DWORD HeadersLength, const void* Body,
                          DWORD BodyLength) override {
        std::lock_guard<std::mutex> Lock(Mutex);
        Calls.push_back({"HttpSendRequestA",
                         {Headers ? std::string(Headers, HeadersLength) : "(none)", std::to_string(HeadersLength),
                          Body ? std::string(static_cast<const char*>(Body), BodyLength) : "(none)",
                          std::to_string(BodyLength)}});
        ++Sent;
        if (Counted("HttpSendRequestA")) {
            if (Failure != TFailure::Async) return Fail(ERROR_INTERNET_INTERNAL_ERROR), FALSE;
            FSendFails = true;   // pending; CompleteSend fails it
            return Fail(ERROR_IO_PENDING), FALSE;
        }
        if (!Request || !FRequests.count(Request)) {
            Fail(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        TSend S;
        if (!Sends.empty()) {
            S = Sends.front();
            Sends.pop_front();
        }
        Fail(S.Pending ? ERROR_IO_PENDING : S.Error);
        return FALSE;
    }
    BOOL HttpQueryInfoA(HINTERNET Request, DWORD Level, void* Buffer, DWORD* Length, DWORD*) override {
        std::lock_guard<std::mutex> Lock(Mutex);
        Calls.push_back({"HttpQueryInfoA", {std::to_string(Level)}});
        if (Counted("HttpQueryInfoA")) return Fail(ERROR_HTTP_HEADER_NOT_FOUND), FALSE;
        if (!Request || !FRequests.count(Request)) {
            Fail(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (Level == (HTTP_QUERY_FLAG_NUMBER | HTTP_QUERY_STATUS_CODE)) {
            if (QueryError) {
                Fail(QueryError);
                return FALSE;
            }
            uint32_t Code = StatusCodes.empty() ? 200 : StatusCodes.front();
            if (StatusCodes.size() > 1) StatusCodes.pop_front();
            std::memcpy(Buffer, &Code, 4);
            *Length = 4;
            return TRUE;
        }
        if (HeaderBlock.size() + 1 > *Length) {
            *Length = static_cast<DWORD>(HeaderBlock.size() + 1);
            Fail(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::memcpy(Buffer, HeaderBlock.c_str(), HeaderBlock.size() + 1);
        *Length = static_cast<DWORD>(HeaderBlock.size());
        return TRUE;
    }
    BOOL InternetReadFile(HINTERNET Request, void* Buffer, DWORD Size, DWORD* Count) override {
        std::lock_guard<std::mutex> Lock(Mutex);
        Calls.push_back({"InternetReadFile", {}});
        *Count = 0;
        const bool Failing = Counted("InternetReadFile");
        if (Failing && Failure != TFailure::Async) return Fail(ERROR_INTERNET_CONNECTION_ABORTED), FALSE;
        if (!Request || !FRequests.count(Request)) {
            Fail(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        TRead R;
        if (!Reads.empty()) {
            R = Reads.front();
            Reads.pop_front();
        }
        if (Failing) {   // pending; CompleteParked fails it
            Parked = TParked{Buffer, Size, Count, "", true};
            return Fail(ERROR_IO_PENDING), FALSE;
        }
        switch (R.Kind) {
        case TRead::Data:
            std::memcpy(Buffer, R.Bytes.data(), std::min<size_t>(Size, R.Bytes.size()));
            *Count = static_cast<DWORD>(std::min<size_t>(Size, R.Bytes.size()));
            return TRUE;
        case TRead::Pending:
            Parked = TParked{Buffer, Size, Count, R.Bytes, false};
            Fail(ERROR_IO_PENDING);
            return FALSE;
        case TRead::Fail:
            Fail(R.Error);
            return FALSE;
        }
        return FALSE;
    }
    BOOL InternetSetOptionA(HINTERNET Handle, DWORD Option, const void* Buffer, DWORD Length) override {
        std::lock_guard<std::mutex> Lock(Mutex);
        Calls.push_back({"InternetSetOptionA", {std::to_string(Option), std::string(static_cast<const char*>(Buffer), Length)}});
        if (Counted("InternetSetOptionA")) return Fail(ERROR_INTERNET_INVALID_OPTION), FALSE;
        return TRUE;
    }
    BOOL InternetCloseHandle(HINTERNET Handle) override {
        DWORD_PTR Ctx = 0;
        bool IsRequest = false, Failing;
        INTERNET_STATUS_CALLBACK Cb;
        {
            std::lock_guard<std::mutex> Lock(Mutex);
            Calls.push_back({"InternetCloseHandle", {}});
            // A failed close still releases the handle, as the transport's close of a handle it no
            // longer knows: whatever stays open at the end is the component's own leak.
            Failing = Counted("InternetCloseHandle");
            Cb = Callback;
            FOpen.erase(Handle);
            FSessions.erase(Handle);
            auto It = FRequests.find(Handle);
            if (It != FRequests.end()) {
                IsRequest = true;
                Ctx = It->second;
                FRequests.erase(It);
                if (Handle == LastRequest) Parked.reset();   // a pending read ends with the handle
            }
        }
        // Like the real transport, the closing status arrives later on a thread of its own (and
        // never without a callback).
        if (IsRequest && Ctx && Cb) {
            std::lock_guard<std::mutex> DeliveriesLock(FDeliveriesMutex);
            FDeliveries.emplace_back([Cb, Handle, Ctx] { Cb(Handle, Ctx, INTERNET_STATUS_HANDLE_CLOSING, nullptr, 0); });
        }
        if (Failing) return Fail(ERROR_INVALID_HANDLE), FALSE;
        return TRUE;
    }
    BOOL InternetGetLastResponseInfoA(DWORD* Error, char* Buffer, DWORD* Length) override {
        std::lock_guard<std::mutex> Lock(Mutex);
        if (Counted("InternetGetLastResponseInfoA")) return Fail(ERROR_INSUFFICIENT_BUFFER), FALSE;
        if (ResponseInfoError) {
            Fail(ResponseInfoError);
            return FALSE;
        }
        *Error = ResponseInfoCode;
        const size_t N = std::min<size_t>(ResponseInfo.size(), *Length);
        std::memcpy(Buffer, ResponseInfo.data(), N);
        *Length = static_cast<DWORD>(N);
        return TRUE;
    }
    DWORD InternetErrorDlg(HWND, HINTERNET, DWORD, DWORD Flags, void**) override {
        std::function<DWORD()> Hook;
        {
            std::lock_guard<std::mutex> Lock(Mutex);
            Hook = DialogHook;
        }
        if (Hook) {
            const DWORD Answer = Hook();
            std::lock_guard<std::mutex> Lock(Mutex);
            Calls.push_back({"InternetErrorDlg", {std::to_string(Flags)}});
            ++Dialogs;
            return Counted("InternetErrorDlg") ? ERROR_INVALID_HANDLE : Answer;
        }
        std::lock_guard<std::mutex> Lock(Mutex);
        Calls.push_back({"InternetErrorDlg", {std::to_string(Flags)}});
        ++Dialogs;
        // The transport's prompt fails by not knowing the request.
        if (Counted("InternetErrorDlg")) return ERROR_INVALID_HANDLE;
        if (DialogAnswers.empty()) return ERROR_CANCELLED;
        const DWORD Answer = DialogAnswers.front();
        DialogAnswers.pop_front();
        return Answer;
    }
    DWORD FormatMessageA(DWORD Flags, const void* Source, DWORD Id, DWORD, char* Buffer, DWORD Size, void*) override {
        {
            std::lock_guard<std::mutex> Lock(Mutex);
            if (Counted("FormatMessageA")) return Fail(ERROR_NOT_ENOUGH_MEMORY), 0;   // nothing written
        }
        const std::string Text = Id == 0x7777 ? "" : "text of " + std::to_string(Id);
        std::snprintf(Buffer, Size, "%s", Text.c_str());
        return static_cast<DWORD>(Text.size());
    }
    // The URL operations are the real ones, counted.
    BOOL InternetCombineUrlA(const char* Base, const char* Relative, char* Buffer, DWORD* Length, DWORD Flags) override {
        {
            std::lock_guard<std::mutex> Lock(Mutex);
            if (Counted("InternetCombineUrlA")) return Fail(ERROR_INTERNET_INVALID_URL), FALSE;
        }
        return TTransportApi::InternetCombineUrlA(Base, Relative, Buffer, Length, Flags);
    }
    BOOL InternetCrackUrlA(const char* Url, DWORD Length, DWORD Flags, URL_COMPONENTSA* Parts) override {
        {
            std::lock_guard<std::mutex> Lock(Mutex);
            if (Counted("InternetCrackUrlA")) return Fail(ERROR_INTERNET_INVALID_URL), FALSE;
        }
        return TTransportApi::InternetCrackUrlA(Url, Length, Flags, Parts);
    }

    /// Waits for the closing statuses handed to threads of their own.
    void JoinDeliveries() {
        for (;;) {
            std::vector<std::thread> Pending;
            {
                std::lock_guard<std::mutex> Lock(FDeliveriesMutex);
                Pending.swap(FDeliveries);
            }
            if (Pending.empty()) return;
            for (auto& T : Pending) {
                // The closing status may fire no event, but it may queue a free: keep the loop going.
                while (T.joinable()) {
                    vcl::Application->ProcessMessages();
                    T.join();
                }
            }
        }
    }

private:
    // Sets the thread's last error; true when it is a failure code.
    static bool Fail(DWORD ACode) {
        platform::SetLastError(ACode);
        return ACode != 0;
    }
    HINTERNET NewHandle() { return reinterpret_cast<HINTERNET>(++FNextHandle * 16); }
    // Numbers the call AName (under Mutex); true when the countdown fails it.
    bool Counted(const char* AName) {
        Entries.push_back(AName);
        const int N = static_cast<int>(Entries.size());
        return FailAt > 0 && (N == FailAt || (Failure == TFailure::Onwards && N > FailAt));
    }

    TTransportApi* FPrevious = nullptr;
    uintptr_t FNextHandle = 0x100;
    std::map<HINTERNET, DWORD_PTR> FRequests;   // open request handles and their contexts
    std::set<HINTERNET> FOpen;                  // open request and connection handles
    std::set<HINTERNET> FSessions;              // open sessions
    bool FSendFails = false;                    // the pending send's completion fails
    std::mutex FDeliveriesMutex;
    std::vector<std::thread> FDeliveries;
};

/// A test with the scripted transport installed. At its end no prompt thread, closing status or
/// component is left over.
class TFakeTransportTest : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_TRUE(PumpUntil([] { return uOstrel::detail::PromptThreadsRunning() == 0; }));
        Fake.JoinDeliveries();
        Drain();
        EXPECT_EQ(0, uOstrel::detail::InstanceCount.load());
    }
    TFakeTransport Fake;
};

}  // namespace ostrel_test
