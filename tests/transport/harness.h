#pragma once
// Helpers shared by the transport tests: a probe that records every status of the handles it is
// the context of, bounded waits, and a reader that drives InternetReadFile to the end of a body.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ostrel/platform/windows.h>
#include <ostrel/transport/wininet.h>

namespace transport_test {

using namespace transport;
using namespace std::chrono_literals;

struct TEvent {
    HINTERNET Handle = nullptr;
    DWORD Status = 0;
    std::string Text;
    DWORD Number = 0;
    bool Succeeded = false;   // status 100
    DWORD Error = 0;          // status 100
};

/// The context of a handle: records its statuses and lets a test run code inside the callback.
class TProbe {
public:
    DWORD_PTR Context() { return reinterpret_cast<DWORD_PTR>(this); }

    /// Runs inside the callback, before the status is recorded.
    std::function<void(const TEvent&)> OnStatus;

    void Record(const TEvent& AEvent) {
        std::lock_guard Lock(FMutex);
        if (FInside) FOverlap = true;
        FInside = true;
        FEvents.push_back(AEvent);
        FInside = false;
        FChanged.notify_all();
    }

    std::vector<TEvent> Events() const {
        std::lock_guard Lock(FMutex);
        return FEvents;
    }
    /// The statuses in arrival order, 40/41 pairs of body reads left out when ASkipReads.
    std::vector<DWORD> Statuses() const {
        std::vector<DWORD> Result;
        for (const TEvent& E : Events()) Result.push_back(E.Status);
        return Result;
    }
    size_t Count(DWORD AStatus) const {
        size_t N = 0;
        for (const TEvent& E : Events()) N += E.Status == AStatus;
        return N;
    }
    /// Waits (at most ATimeout) until status AStatus has arrived ACount times.
    bool WaitFor(DWORD AStatus, size_t ACount = 1, std::chrono::milliseconds ATimeout = 10s) const {
        std::unique_lock Lock(FMutex);
        return FChanged.wait_for(Lock, ATimeout, [&] {
            size_t N = 0;
            for (const TEvent& E : FEvents) N += E.Status == AStatus;
            return N >= ACount;
        });
    }
    /// Waits (at most 10 s) for HANDLE_CLOSING of AHandle: after it nothing names the handle.
    bool WaitClosed(HINTERNET AHandle) const {
        std::unique_lock Lock(FMutex);
        return FChanged.wait_for(Lock, 10s, [&] {
            for (const TEvent& E : FEvents)
                if (E.Handle == AHandle && E.Status == INTERNET_STATUS_HANDLE_CLOSING) return true;
            return false;
        });
    }
    /// The Nth (0-based) status 100.
    TEvent Completion(size_t AIndex) const {
        size_t N = 0;
        for (const TEvent& E : Events())
            if (E.Status == INTERNET_STATUS_REQUEST_COMPLETE && N++ == AIndex) return E;
        return {};
    }
    bool Overlapped() const {
        std::lock_guard Lock(FMutex);
        return FOverlap;
    }

private:
    mutable std::mutex FMutex;
    mutable std::condition_variable FChanged;
    std::vector<TEvent> FEvents;
    bool FInside = false;
    bool FOverlap = false;
};

inline void Callback(HINTERNET AHandle, DWORD_PTR AContext, DWORD AStatus, void* AInfo, DWORD ALength) {
    auto* Probe = reinterpret_cast<TProbe*>(AContext);
    TEvent Event;
    Event.Handle = AHandle;
    Event.Status = AStatus;
    switch (AStatus) {
    case INTERNET_STATUS_RESOLVING_NAME:
    case INTERNET_STATUS_NAME_RESOLVED:
    case INTERNET_STATUS_CONNECTING_TO_SERVER:
    case INTERNET_STATUS_CONNECTED_TO_SERVER:
    case INTERNET_STATUS_REDIRECT:
        if (AInfo) Event.Text = static_cast<const char*>(AInfo);
        break;
    case INTERNET_STATUS_REQUEST_SENT:
    case INTERNET_STATUS_RESPONSE_RECEIVED:
        if (AInfo && ALength == sizeof(DWORD)) Event.Number = *static_cast<const DWORD*>(AInfo);
        break;
    case INTERNET_STATUS_REQUEST_COMPLETE: {
        auto* Result = static_cast<const INTERNET_ASYNC_RESULT*>(AInfo);
        Event.Succeeded = Result && Result->dwResult != 0;
        Event.Error = Result ? Result->dwError : 0;
        break;
    }
    default:
        break;
    }
    if (Probe->OnStatus) Probe->OnStatus(Event);
    Probe->Record(Event);
}

/// A session with the recording callback, closed at the end of the scope.
struct TSession {
    HINTERNET Handle = nullptr;
    explicit TSession(DWORD AAccess = INTERNET_OPEN_TYPE_DIRECT, const char* AProxy = nullptr,
                      const char* AAgent = "ostrel-test") {
        Handle = InternetOpenA(AAgent, AAccess, AProxy, nullptr, INTERNET_FLAG_ASYNC);
        EXPECT_NE(nullptr, Handle) << platform::GetLastError();
        if (Handle) InternetSetStatusCallback(Handle, Callback);
    }
    ~TSession() {
        if (Handle) InternetCloseHandle(Handle);
    }
    TSession(const TSession&) = delete;
    TSession& operator=(const TSession&) = delete;
};

/// A connection and a request on it, each closed at the end of the scope unless closed before.
struct TRequest {
    HINTERNET Connection = nullptr;
    HINTERNET Handle = nullptr;
    TProbe& Probe;
    TRequest(HINTERNET ASession, TProbe& AProbe, uint16_t APort, const char* APath, DWORD AFlags = 0,
             const char* AVerb = "GET", const char* AHost = "127.0.0.1", const char** AAccept = nullptr)
        : Probe(AProbe) {
        Connection = InternetConnectA(ASession, AHost, APort, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
        EXPECT_NE(nullptr, Connection) << platform::GetLastError();
        Handle = HttpOpenRequestA(Connection, AVerb, APath, nullptr, nullptr, AAccept, AFlags, AProbe.Context());
        EXPECT_NE(nullptr, Handle) << platform::GetLastError();
    }
    ~TRequest() {
        Close();
        if (Connection) InternetCloseHandle(Connection);
    }
    /// Closes the request and waits for its last status, so that the probe may go.
    void Close() {
        if (!Handle) return;
        InternetCloseHandle(Handle);
        EXPECT_TRUE(Probe.WaitClosed(Handle));
        Handle = nullptr;
    }
    TRequest(const TRequest&) = delete;
    TRequest& operator=(const TRequest&) = delete;
};

/// Sends and expects FALSE with ERROR_IO_PENDING.
inline void SendPending(HINTERNET ARequest, const std::string& AHeaders = "", const std::string& ABody = "") {
    BOOL Ok = HttpSendRequestA(ARequest, AHeaders.empty() ? nullptr : AHeaders.c_str(),
                               static_cast<DWORD>(AHeaders.size()), ABody.empty() ? nullptr : ABody.data(),
                               static_cast<DWORD>(ABody.size()));
    EXPECT_EQ(FALSE, Ok);
    EXPECT_EQ(ERROR_IO_PENDING, platform::GetLastError());
}

/// Sends and waits for the send's status 100; returns it.
inline TEvent SendAndWait(HINTERNET ARequest, TProbe& AProbe, const std::string& AHeaders = "",
                          const std::string& ABody = "") {
    size_t Before = AProbe.Count(INTERNET_STATUS_REQUEST_COMPLETE);
    SendPending(ARequest, AHeaders, ABody);
    EXPECT_TRUE(AProbe.WaitFor(INTERNET_STATUS_REQUEST_COMPLETE, Before + 1)) << "no completion";
    return AProbe.Completion(Before);
}

inline DWORD StatusCode(HINTERNET ARequest) {
    DWORD Code = 0, Length = sizeof Code;
    EXPECT_TRUE(HttpQueryInfoA(ARequest, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &Code, &Length, nullptr))
        << platform::GetLastError();
    return Code;
}

inline std::string RawHeaders(HINTERNET ARequest) {
    std::string Buffer(65536, '\0');
    DWORD Length = static_cast<DWORD>(Buffer.size());
    EXPECT_TRUE(HttpQueryInfoA(ARequest, HTTP_QUERY_RAW_HEADERS_CRLF, Buffer.data(), &Length, nullptr));
    Buffer.resize(Length);
    return Buffer;
}

struct TReadResult {
    std::string Body;
    DWORD Error = 0;          // 0: the body ended cleanly
    size_t Immediate = 0;     // reads that returned TRUE with data
    size_t Pending = 0;       // reads that went pending
};

/// Reads the body to its end (or its error) in AChunk-byte reads.
inline TReadResult ReadAll(HINTERNET ARequest, TProbe& AProbe, DWORD AChunk = 16384) {
    TReadResult Result;
    std::vector<char> Buffer(AChunk);
    for (int Turn = 0; Turn < 1000000; ++Turn) {
        DWORD Count = 0;
        size_t Before = AProbe.Count(INTERNET_STATUS_REQUEST_COMPLETE);
        if (InternetReadFile(ARequest, Buffer.data(), AChunk, &Count)) {
            if (Count == 0) return Result;
            ++Result.Immediate;
            Result.Body.append(Buffer.data(), Count);
            continue;
        }
        DWORD Error = platform::GetLastError();
        if (Error != ERROR_IO_PENDING) {
            Result.Error = Error;
            return Result;
        }
        ++Result.Pending;
        if (!AProbe.WaitFor(INTERNET_STATUS_REQUEST_COMPLETE, Before + 1)) {
            ADD_FAILURE() << "a pending read never completed";
            Result.Error = 0xFFFFFFFF;
            return Result;
        }
        TEvent Done = AProbe.Completion(Before);
        if (!Done.Succeeded) {
            Result.Error = Done.Error;
            return Result;
        }
        if (Count == 0) return Result;
        Result.Body.append(Buffer.data(), Count);
    }
    ADD_FAILURE() << "the body never ended";
    return Result;
}

}  // namespace transport_test
