#pragma once
/// The handle table: every transport handle is an object kept alive by shared ownership and named
/// to the program by an opaque number, never by its address, so that a closed or never-issued
/// handle is recognised (ERROR_INVALID_HANDLE) instead of being dereferenced.
///
/// Thread safety: all functions may be called from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <ostrel/platform/windows.h>
#include <ostrel/transport/wininet.h>

#include "transport/delivery.h"

#include "common/text.h"

namespace transport::detail {

enum class THandleKind : uint8_t { Session, Connection, Request };

/// Timeouts in milliseconds; 0 means "not set on this handle" (the parent's, or the default).
struct TTimeouts {
    DWORD Connect = 0;
    DWORD Send = 0;
    DWORD Receive = 0;
};

struct TCredentials {
    std::optional<std::string> User, Password, ProxyUser, ProxyPassword;
};

/// What InternetSetOptionA stores on a handle: read when a request is sent, so a later send sees it.
struct TOptionValues {
    TTimeouts Timeouts;
    TCredentials Credentials;
    DWORD HeaderLimit = 0;   // INTERNET_OPTION_HEADER_BLOCK_LIMIT; 0: not set on this handle
    DWORD SecurityFlags = 0;            // INTERNET_OPTION_SECURITY_FLAGS (requests)
    std::string CaFile;                 // INTERNET_OPTION_CA_FILE; empty: not set on this handle
    std::string BodyFile;               // INTERNET_OPTION_REQUEST_BODY_FILE (requests); empty: none
    std::optional<DWORD> Protocols;   // INTERNET_OPTION_ENABLE_HTTP_PROTOCOL, when set on this handle
    std::optional<bool> Decoding;   // INTERNET_OPTION_HTTP_DECODING; empty: not set on this handle
};

/// What every handle has: its kind tag, its number, its context and the delivery strand of its
/// session. Immutable after registration.
class THandleBase {
public:
    /// AParentCallback: the callback cell of the handle this one is opened under (none for a session).
    THandleBase(THandleKind AKind, DWORD_PTR AContext, std::shared_ptr<TStrand> AStrand,
                std::shared_ptr<const TCallbackCell> AParentCallback)
        : FKind(AKind),
          FContext(AContext),
          FStrand(std::move(AStrand)),
          FCallback(std::make_shared<TCallbackCell>(std::move(AParentCallback))) {}
    virtual ~THandleBase() = default;
    THandleBase(const THandleBase&) = delete;
    THandleBase& operator=(const THandleBase&) = delete;

    THandleKind Kind() const { return FKind; }
    HINTERNET Handle() const { return FHandle; }
    DWORD_PTR Context() const { return FContext; }
    TStrand& Strand() const { return *FStrand; }
    const std::shared_ptr<TStrand>& StrandPtr() const { return FStrand; }

    const std::shared_ptr<TCallbackCell>& CallbackCell() const { return FCallback; }

    /// A status of this handle, ready for its payload: the one way every status is made.
    TStatusEvent Event(DWORD AStatus) const;
    /// Queues a status for this handle; nothing when its context is 0.
    void PostStatus(DWORD AStatus) const;

    /// Ends the handle and what was opened under it. Called once, after the handle left the
    /// table; queues HANDLE_CLOSING as the handle's last status. Never waits.
    virtual void Close() = 0;

    /// Sets a timeout (2, 5, 6; a DWORD), a credential text (28, 29, 43, 44), or one of ours
    /// (header limit, security flags, CA file, body file). False with the last error set for an
    /// unknown option, a bad buffer or a handle of the wrong kind.
    bool SetOption(DWORD AOption, const void* ABuffer, DWORD ALength);
    TOptionValues Options() const;
    /// INTERNET_OPTION_CA_FILE as set on this handle, without copying the rest.
    std::string CaFile() const;

private:
    /// True for a handle of AKind; else false, with the thread's error saying the kind is wrong.
    bool OnKind(THandleKind AKind) const;
    friend HINTERNET RegisterHandle(const std::shared_ptr<THandleBase>& AHandle);
    const THandleKind FKind;
    const DWORD_PTR FContext;
    const std::shared_ptr<TStrand> FStrand;
    const std::shared_ptr<TCallbackCell> FCallback;
    HINTERNET FHandle = nullptr;   // set once by RegisterHandle, before anyone else sees the object
    mutable std::mutex FOptionsMutex;   // guards FOptions; taken by InternetSetOptionA and by sends
    TOptionValues FOptions;
};

/// Enters AHandle into the table and returns its number.
HINTERNET RegisterHandle(const std::shared_ptr<THandleBase>& AHandle);
/// The live handle named AHandle, or nullptr.
std::shared_ptr<THandleBase> FindHandle(HINTERNET AHandle);
/// Removes AHandle from the table and returns it; nullptr when it was not there (already closed).
std::shared_ptr<THandleBase> TakeHandle(HINTERNET AHandle);

/// The live handle of kind T (T::Kind), or nullptr with ERROR_INVALID_HANDLE set.
template <typename T>
std::shared_ptr<T> FindAs(HINTERNET AHandle) {
    std::shared_ptr<THandleBase> Found = FindHandle(AHandle);
    if (!Found || Found->Kind() != T::KindTag) {
        platform::SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<T>(Found);
}

/// Records the calling thread's extended error information (InternetGetLastResponseInfoA).
void SetResponseInfo(DWORD AError, std::string AText);

/// Fails with ERROR_INVALID_PARAMETER-worthy input: CR, LF or NUL inside a text that goes into the
/// request line or one header line.
using common::HasLineBreakOrNul;

}  // namespace transport::detail
