/*
 * Keeps the table that turns the program's handles into objects, and the state those objects
 * share: options, status events and each thread's last response text. RegisterHandle puts an
 * object in the table and tells it its handle; the API functions then reach it through FindHandle
 * or TakeHandle. SetOption checks a value completely before it stores it under FOptionsMutex, and
 * Options and CaFile hand out copies made under the same mutex. Failures the program can see
 * return false, with the reason in the thread's last error.
 */
#include "transport/handles.h"

#include "common/handle_table.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace transport::detail {

namespace {

/// The live handles; a stale handle never names a newer one.
common::THandleTable<THandleBase>& Table() {
    static auto* Instance = new common::THandleTable<THandleBase>(0x1000, 8);   // handles may still be used during exit
    return *Instance;
}

// Filled by SetResponseInfo and read back by InternetGetLastResponseInfoA; a thread that never set
// it reads error 0 and an empty text.
struct TResponseInfo {
    DWORD Error = 0;
    std::string Text;
};
thread_local TResponseInfo ResponseInfo;   // per thread, as the program expects

}  // namespace

// Copies handle, context and callback as they are now, so the event needs nothing from this object
// when it is delivered later.
TStatusEvent THandleBase::Event(DWORD AStatus) const {
    TStatusEvent Event;
    Event.Handle = FHandle;
    Event.Context = FContext;
    Event.Callback = FCallback;
    Event.Status = AStatus;
    return Event;
}

// A context of 0 means that the program gets no status for this handle; nothing is queued then.
void THandleBase::PostStatus(DWORD AStatus) const {
    if (FContext == 0) return;
    FStrand->Post(Event(AStatus));
}

// The handle value exists only once the table has taken the object, so an Event made before this
// call would not carry it.
HINTERNET RegisterHandle(const std::shared_ptr<THandleBase>& AHandle) {
    AHandle->FHandle = reinterpret_cast<HINTERNET>(Table().Add(AHandle));
    return AHandle->FHandle;
}

std::shared_ptr<THandleBase> FindHandle(HINTERNET AHandle) {
    return Table().Find(reinterpret_cast<uintptr_t>(AHandle));
}

std::shared_ptr<THandleBase> TakeHandle(HINTERNET AHandle) {
    return Table().Take(reinterpret_cast<uintptr_t>(AHandle));
}

// Must run on the thread that will ask for the text, since no other thread sees it. Error and text
// are replaced together.
void SetResponseInfo(DWORD AError, std::string AText) {
    ResponseInfo.Error = AError;
    ResponseInfo.Text = std::move(AText);
}

}  // namespace transport::detail

namespace transport {

// On success the length excludes the terminator, on a short buffer it includes it. For the text
// "abc", Needed is 4: a null buffer or one of 3 bytes fails and sets the length to 4, while one of
// 4 bytes is filled and sets it to 3. The error code is written in both cases.
BOOL InternetGetLastResponseInfoA(DWORD* lpdwError, char* lpszBuffer, DWORD* lpdwBufferLength) {
    if (!lpdwError || !lpdwBufferLength) {
        platform::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const detail::TResponseInfo& Info = detail::ResponseInfo;
    *lpdwError = Info.Error;
    const DWORD Needed = static_cast<DWORD>(Info.Text.size() + 1);
    if (!lpszBuffer || *lpdwBufferLength < Needed) {
        *lpdwBufferLength = Needed;
        platform::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(lpszBuffer, Info.Text.c_str(), Needed);
    *lpdwBufferLength = Needed - 1;
    return TRUE;
}

}  // namespace transport

namespace transport::detail {

namespace {
/// A DWORD option's value; false, with the thread's error, when the buffer cannot hold one.
bool DwordOption(const void* ABuffer, DWORD ALength, DWORD& AValue) {
    if (!ABuffer || ALength < sizeof(DWORD)) {
        // A short length is reported before a null buffer: null with length 0 is a bad length,
        // null with length 4 an invalid parameter.
        platform::SetLastError(ALength < sizeof(DWORD) ? ERROR_INTERNET_BAD_OPTION_LENGTH : ERROR_INVALID_PARAMETER);
        return false;
    }
    // Copied bytewise because the program's buffer need not be aligned for a DWORD. Bytes beyond
    // the first DWORD are ignored.
    std::memcpy(&AValue, ABuffer, sizeof AValue);
    return true;
}
}  // namespace

bool THandleBase::OnKind(THandleKind AKind) const {
    if (Kind() == AKind) return true;
    platform::SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    return false;
}

// Every case returns before its assignment when a check fails, so a refused call leaves the
// earlier value in place.
bool THandleBase::SetOption(DWORD AOption, const void* ABuffer, DWORD ALength) {
    switch (AOption) {
    case INTERNET_OPTION_CALLBACK_RETURNS_AT_ONCE: {
        DWORD Value;
        if (!DwordOption(ABuffer, ALength, Value) || !OnKind(THandleKind::Session)) return false;
        // This goes to the strand, not into FOptions, so Options never shows it. A direct strand's
        // callback runs on the engine's thread and must only copy and return.
        Strand().SetDirect(Value != 0);
        return true;
    }
    case INTERNET_OPTION_CONNECT_TIMEOUT:
    case INTERNET_OPTION_SEND_TIMEOUT:
    case INTERNET_OPTION_RECEIVE_TIMEOUT: {
        DWORD Value;
        if (!DwordOption(ABuffer, ALength, Value)) return false;
        std::lock_guard Lock(FOptionsMutex);
        DWORD& Slot = AOption == INTERNET_OPTION_CONNECT_TIMEOUT ? FOptions.Timeouts.Connect
                      : AOption == INTERNET_OPTION_SEND_TIMEOUT  ? FOptions.Timeouts.Send
                                                                 : FOptions.Timeouts.Receive;
        Slot = Value;
        return true;
    }
    case INTERNET_OPTION_HEADER_BLOCK_LIMIT: {
        DWORD Value;
        if (!DwordOption(ABuffer, ALength, Value)) return false;
        std::lock_guard Lock(FOptionsMutex);
        FOptions.HeaderLimit = Value;
        return true;
    }
    case INTERNET_OPTION_SECURITY_FLAGS: {
        DWORD Value;
        if (!DwordOption(ABuffer, ALength, Value) || !OnKind(THandleKind::Request)) return false;
        std::lock_guard Lock(FOptionsMutex);
        FOptions.SecurityFlags = Value;
        return true;
    }
    case INTERNET_OPTION_CA_FILE:
    case INTERNET_OPTION_REQUEST_BODY_FILE: {
        if (!ABuffer && ALength != 0) {
            platform::SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        if (AOption == INTERNET_OPTION_REQUEST_BODY_FILE && !OnKind(THandleKind::Request)) return false;
        const char* Text = static_cast<const char*>(ABuffer);
        // The length bounds the scan, so the text needs no terminator: "a.pem" with length 3 gives
        // "a.p", with length 6 "a.pem". Null with length 0 stores an empty string.
        std::string Value = Text ? std::string(Text, strnlen(Text, ALength)) : std::string();
        std::lock_guard Lock(FOptionsMutex);
        (AOption == INTERNET_OPTION_CA_FILE ? FOptions.CaFile : FOptions.BodyFile) = std::move(Value);
        return true;
    }
    case INTERNET_OPTION_ENABLE_HTTP_PROTOCOL: {
        DWORD Value;
        if (!DwordOption(ABuffer, ALength, Value)) return false;
        std::lock_guard Lock(FOptionsMutex);
        FOptions.Protocols = Value;
        return true;
    }
    case INTERNET_OPTION_HTTP_DECODING: {
        // DwordOption reads sizeof(DWORD) bytes, which fits the program's BOOL only while both
        // have the same size.
        static_assert(sizeof(BOOL) == sizeof(DWORD));
        DWORD Value;
        if (!DwordOption(ABuffer, ALength, Value)) return false;
        std::lock_guard Lock(FOptionsMutex);
        FOptions.Decoding = Value != 0;
        return true;
    }
    case INTERNET_OPTION_USERNAME:
    case INTERNET_OPTION_PASSWORD:
    case INTERNET_OPTION_PROXY_USERNAME:
    case INTERNET_OPTION_PROXY_PASSWORD: {
        if (!ABuffer && ALength != 0) {
            platform::SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        // The length counts characters; a zero inside ends the text early, as a C string would.
        const char* Text = static_cast<const char*>(ABuffer);
        std::string Value = Text ? std::string(Text, strnlen(Text, ALength)) : std::string();
        // Digest and NTLM put the user name into a header line as it is.
        if (Value.find_first_of("\r\n") != std::string::npos) {
            // A line break would end that header line and begin another. Passwords are checked
            // too, but only up to the first zero, where the text was already cut.
            platform::SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        std::lock_guard Lock(FOptionsMutex);
        TCredentials& C = FOptions.Credentials;
        std::optional<std::string>& Slot = AOption == INTERNET_OPTION_USERNAME   ? C.User
                                           : AOption == INTERNET_OPTION_PASSWORD ? C.Password
                                           : AOption == INTERNET_OPTION_PROXY_USERNAME ? C.ProxyUser
                                                                                       : C.ProxyPassword;
        // Null with length 0 leaves the slot holding an empty string, which differs from a slot
        // never set.
        Slot = std::move(Value);
        return true;
    }
    default:
        platform::SetLastError(ERROR_INTERNET_INVALID_OPTION);
        return false;
    }
}

// Returns the whole set as one copy, so a SetOption on another thread can neither change it
// afterwards nor be seen half done.
TOptionValues THandleBase::Options() const {
    std::lock_guard Lock(FOptionsMutex);
    return FOptions;
}

std::string THandleBase::CaFile() const {
    std::lock_guard Lock(FOptionsMutex);
    return FOptions.CaFile;
}

}  // namespace transport::detail
