// TOstrel's state, properties and lifetime.
#include <ostrel/uOstrel.h>

#include "transport/seam.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "uOstrel/core.h"
#include "uOstrel/dispatcher.h"
#include "common/text.h"

namespace uOstrel {

using namespace detail;

namespace {

constexpr const char* DefaultUserAgent = "Vaskerin WinInet Component";

// The constructor hands this to SetInternetFlags, so that the property and the request mask start
// out in agreement.
const TInternetFlags DefaultInternetFlags = {ifIgnoreRedirectToHttp, ifIgnoreRedirectToHttps, ifKeepConnection,
                                             ifNoUi, ifReload};

// The transport's request flag of each option, by ordinal. Two names share 0x04000000.
constexpr uint32_t RequestFlagOf[17] = {
    transport::INTERNET_FLAG_CACHE_IF_NET_FAIL,       transport::INTERNET_FLAG_DONT_CACHE,
    transport::INTERNET_FLAG_HYPERLINK,               transport::INTERNET_FLAG_IGNORE_CERT_CN_INVALID,
    transport::INTERNET_FLAG_IGNORE_CERT_DATE_INVALID, transport::INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP,
    transport::INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS, transport::INTERNET_FLAG_KEEP_CONNECTION,
    transport::INTERNET_FLAG_NEED_FILE,               transport::INTERNET_FLAG_NO_AUTH,
    transport::INTERNET_FLAG_NO_AUTO_REDIRECT,        transport::INTERNET_FLAG_NO_CACHE_WRITE,
    transport::INTERNET_FLAG_NO_COOKIES,              transport::INTERNET_FLAG_NO_UI,
    transport::INTERNET_FLAG_PRAGMA_NOCACHE,          transport::INTERNET_FLAG_RELOAD,
    transport::INTERNET_FLAG_RESYNCHRONIZE,
};

// The URL (or proxy) as a form stores it: a password in it is left out, since passwords are never
// stored; the user name stays. A proxy may be given without a scheme ("user:pass@host:port").
std::string UrlWithoutPassword(const std::string& AUrl) {
    const auto [Begin, Length] = common::UrlPasswordSpan(AUrl);
    if (Begin == std::string::npos) return AUrl;
    return AUrl.substr(0, Begin - 1) + AUrl.substr(Begin + Length);   // the ':' goes with it
}

}  // namespace

// The core is a shared object of its own, so that an operation can hold it past the component's
// deletion.
TOstrel::TOstrel(vcl::TComponent* AOwner) : vcl::TComponent(AOwner), FCore(std::make_shared<TOstrelCore>(this)) {
    OstrelClassInfo();   // registers the class before its first instance can be streamed
    // Has to wait until make_shared has returned: inside the core's own constructor no shared_ptr
    // to it exists yet.
    FCore->Inbox->Core = FCore;
    FCore->FUserAgent = DefaultUserAgent;
    FCore->FMethod = "GET";
    FCore->FHostName = "localhost";
    FCore->FPort = 80;
    FCore->FAuthRetries = 3;
    // Goes through the setter because StartGuarded passes FRequestFlags, not the set, to
    // HttpOpenRequestA. Storing the set alone would leave that mask without the defaults.
    SetInternetFlags(DefaultInternetFlags);
    // Stays last: when a constructor throws, the destructor does not run, so a count taken before
    // a failing step would never be given back and the window would stay open.
    if (FCore->Counted()) CountInstance();
}

TOstrel::~TOstrel() {
    Destroying();
    // Our own reference: a step that fired the handler running this destruction holds another,
    // and finds the core marked gone when the handler returns.
    const std::shared_ptr<TOstrelCore> Core = FCore;
    // Comes before the count drops, so that the dispatcher is still accounted for while the core
    // shuts down.
    Core->Destroy();
    // Undone by the decision made at construction, whatever design mode says now.
    if (Core->Counted()) {
        // The count drops first, so that the test for the last component no longer includes this
        // one.
        UncountInstance();
        QueueCloseIfLast();
    }
}

// ---- Plain properties ----

bool TOstrel::RaiseExceptions() const { return FCore->FRaiseExceptions; }
// When set, a failure caught in Initialize or StartGuarded is raised again by RaiseIfAsked;
// otherwise Start just returns false and LastError tells why.
void TOstrel::SetRaiseExceptions(bool AValue) { FCore->FRaiseExceptions = AValue; }
std::string TOstrel::UserAgent() const { return FCore->FUserAgent; }
std::string TOstrel::Proxy() const { return FCore->FProxy; }
bool TOstrel::SSL() const { return FCore->FSSL; }
std::string TOstrel::URL() const { return FCore->FURL; }
std::string TOstrel::URLPath() const { return FCore->FURLPath; }
std::string TOstrel::ExtraInfo() const { return FCore->FExtraInfo; }
int32_t TOstrel::Port() const { return FCore->FPort; }
std::string TOstrel::UserName() const { return FCore->FUserName; }
std::string TOstrel::Password() const { return FCore->FPassword; }
std::string TOstrel::ProxyUserName() const { return FCore->FProxyUserName; }
std::string TOstrel::ProxyPassword() const { return FCore->FProxyPassword; }
std::string TOstrel::HostName() const { return FCore->FHostName; }
bool TOstrel::DefaultUi() const { return FCore->FDefaultUi; }
void TOstrel::SetDefaultUi(bool AValue) { FCore->FDefaultUi = AValue; }
// Hands out the core's own list, which the caller must not free. Items added through it are
// checked by SendRequest, not here: one that is not a single header line makes the send fail.
vcl::TStringList* TOstrel::RequestHeaders() const { return FCore->FRequestHeaders.get(); }
// StartGuarded passes on at most the first 100 items, and the list ends at its first empty one.
vcl::TStringList* TOstrel::AcceptTypes() const { return FCore->FAcceptTypes.get(); }
std::string TOstrel::Method() const { return FCore->FMethod; }
int32_t TOstrel::AuthRetries() const { return FCore->FAuthRetries; }
void TOstrel::SetAuthRetries(int32_t AValue) { FCore->FAuthRetries = AValue; }
TInternetFlags TOstrel::InternetFlags() const { return FCore->FInternetFlags; }
int32_t TOstrel::ConnectTimeout() const { return FCore->FConnectTimeout; }
int32_t TOstrel::ReceiveTimeout() const { return FCore->FReceiveTimeout; }
bool TOstrel::ChallengeAsResponse() const { return FCore->FChallengeAsResponse; }
void TOstrel::SetChallengeAsResponse(bool AValue) { FCore->FChallengeAsResponse = AValue; }
bool TOstrel::Http2() const { return FCore->FHttp2; }
// Just stores the choice. StartGuarded puts it on the request handle it opens, so a change made
// here does not touch a request that is already open.
void TOstrel::SetHttp2(bool AValue) { FCore->FHttp2 = AValue; }

std::string TOstrel::HttpVersion() const {
    // The status line as the library reports it: "HTTP/1.1 200 OK", "HTTP/2 200".
    const vcl::TStringList& Headers = *FCore->FResponseHeaders;
    if (Headers.Count() == 0) return {};
    const std::string& Line = Headers.Strings(0);
    if (Line.rfind("HTTP/", 0) != 0) return {};
    // The version lies between the five characters of "HTTP/" and the first blank: in "HTTP/1.1
    // 200 OK" the blank is at 8, so 3 characters give "1.1"; "HTTP/2 200" gives "2". Without a
    // blank the rest of the line is taken.
    return Line.substr(5, Line.find(' ') == std::string::npos ? std::string::npos : Line.find(' ') - 5);
}

namespace {
// The getter answers from this copy and does not query the transport; it starts at the transport's
// own default.
int32_t MaxPerServer = static_cast<int32_t>(transport::DefaultMaxConnectionsPerServer);   // main thread
}  // namespace

void SetMaxConnectionsPerServer(int32_t AValue) {
    // A negative number would turn into a huge limit in the unsigned cast below: -1 becomes
    // 4294967295.
    if (AValue < 0) throw vcl::Exception("MaxConnectionsPerServer must not be negative");
    const transport::DWORD Value = static_cast<transport::DWORD>(AValue);
    // The null handle addresses the library as a whole, not one session, so the limit is shared by
    // all components of the process.
    transport::Api().InternetSetOptionA(nullptr, transport::INTERNET_OPTION_MAX_CONNS_PER_SERVER, &Value, sizeof Value);
    MaxPerServer = AValue;
}

int32_t MaxConnectionsPerServer() { return MaxPerServer; }

bool TOstrel::Decompress() const { return FCore->FDecompress; }
void TOstrel::SetDecompress(bool AValue) { FCore->FDecompress = AValue; }
uint32_t TOstrel::LastError() const { return FCore->FLastError; }
vcl::TStringList* TOstrel::ResponseHeaders() const { return FCore->FResponseHeaders.get(); }
vcl::TMemoryStream* TOstrel::ResponseStream() const { return FCore->FResponseStream.get(); }
vcl::TMemoryStream* TOstrel::RequestStream() const { return FCore->FRequestStream.get(); }
int64_t TOstrel::ChunkPosition() const { return FCore->FChunkPosition; }
uint32_t TOstrel::StatusCode() const { return FCore->FStatusCode; }
// Exactly 200 counts: 201, 204 or 206 give false, so a program that expects those has to look at
// StatusCode.
bool TOstrel::GetSuccess() const { return FCore->FStatusCode == 200; }
std::string TOstrel::ServerAddress() const { return FCore->FServerAddress; }
uint64_t TOstrel::BytesSent() const { return FCore->FBytesSent; }
uint64_t TOstrel::BytesReceived() const { return FCore->FBytesReceived; }
// Start sets this back to 0 together with TotalRead, BytesReceived and ChunkSize. Its refusals for
// design mode and a missing window return before that and leave the old figures.
uint64_t TOstrel::TotalReceived() const { return FCore->FTotalReceived; }
uint32_t TOstrel::ChunkSize() const { return FCore->FChunkSize; }
uint64_t TOstrel::TotalRead() const { return FCore->FTotalRead; }
std::string TOstrel::RedirectURL() const { return FCore->FRedirectURL; }
std::string TOstrel::SentHeaders() const { return FCore->FSentHeaders; }
bool TOstrel::FromCache() const { return FCore->FFromCache; }
bool TOstrel::FreeOnTerminate() const { return FCore->FFreeOnTerminate; }
void TOstrel::SetFreeOnTerminate(bool AValue) { FCore->FFreeOnTerminate = AValue; }
std::string TOstrel::CertificateAuthorities() const { return FCore->FCertificateAuthorities; }
bool TOstrel::IgnoreUnknownCa() const { return FCore->FIgnoreUnknownCa; }
void TOstrel::SetIgnoreUnknownCa(bool AValue) { FCore->FIgnoreUnknownCa = AValue; }
std::string TOstrel::RequestBodyFile() const { return FCore->FRequestBodyFile; }
// With a session open this asks the transport for its current store and raises an exception when
// that fails; without one it returns the text kept in the core.
std::string TOstrel::Cookies() const { return FCore->Cookies(); }

// The new text replaces the whole store. With a session open the transport has to accept it first:
// if it refuses, an exception is raised and the kept text stays as it was.
void TOstrel::SetCookies(const std::string& AValue) {
    const std::shared_ptr<TOstrelCore> Core = FCore;
    Core->SetCookies(AValue);
}

// Makes the getter and setter of one event by pasting its name: an entry OnError gives OnError,
// SetOnError and the core's field FOnError. The getter returns a copy of the handler.
#define OSTREL_EVENT(E)                                                 \
    vcl::TNotifyEvent TOstrel::E() const { return FCore->F##E; }        \
    void TOstrel::Set##E(vcl::TNotifyEvent AValue) { FCore->F##E = std::move(AValue); }
OSTREL_EVENTS(OSTREL_EVENT)
#undef OSTREL_EVENT

// ---- Operations: each keeps the core alive, since a handler may delete the component ----

bool TOstrel::Start() {
    // After this copy nothing may go through this or FCore: a handler fired inside the call can
    // delete the component, while the local still carries the core and its return value.
    const std::shared_ptr<TOstrelCore> Core = FCore;
    return Core->Start();
}

// Does not wait for a run to end. A request waiting for its send, or left open, is closed at once
// without an event; one waiting for data or a prompt is closed here and ends from the message
// loop; a step in progress sees the request to stop at its next step.
void TOstrel::Stop() {
    const std::shared_ptr<TOstrelCore> Core = FCore;
    Core->Stop();
}

// More than a store: any code but 0 and ERROR_IO_PENDING fires OnError, and the detail text kept
// for an earlier failure is dropped.
void TOstrel::SetLastError(uint32_t AValue) {
    const std::shared_ptr<TOstrelCore> Core = FCore;
    Core->SetLastError(AValue);
}

std::string TOstrel::LastErrorText() const {
    // No local reference to the core is needed here, since building the text runs no handler.
    const uint32_t Code = FCore->FLastError;
    if (Code == 0 || Code == transport::ERROR_IO_PENDING) return {};
    // The exception's text, without the closing line break that would print a blank line.
    std::string Text = FCore->FailureText();
    while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r')) Text.pop_back();
    return Text;
}

// With a session open, this closes it together with any request in it and opens a new one,
// carrying the cookies over; a failure there can fire OnError. A NUL in the value is refused when
// the session is opened, so without a session it shows at a later Start.
void TOstrel::SetUserAgent(const std::string& AValue) {
    const std::shared_ptr<TOstrelCore> Core = FCore;
    Core->SetUserAgent(AValue);
}

// Renews an open session as SetUserAgent does. An empty value opens it with the preconfigured
// proxy settings, any other value with the proxy named.
void TOstrel::SetProxy(const std::string& AValue) {
    const std::shared_ptr<TOstrelCore> Core = FCore;
    Core->SetProxy(AValue);
}

// ---- Setters that store, copy or check ----

void TOstrel::SetMethod(const std::string& AValue) {
    static constexpr const char* Methods[] = {"POST", "GET", "PUT", "HEAD", "DELETE", "PATCH", "OPTIONS"};
    // Case does not matter for the check, and the value is stored as given: "post" is accepted and
    // reads back as "post", while StartGuarded sends "POST". A refused value leaves the old method
    // in place.
    if (std::none_of(std::begin(Methods), std::end(Methods),
                     [&](const char* AMethod) { return common::SameTextAscii(AValue, AMethod); }))
        throw vcl::Exception("Invalid method");
    FCore->FMethod = AValue;
}

void TOstrel::SetUserName(const std::string& AValue) {
    const std::shared_ptr<TOstrelCore> Core = FCore;
    // SetCredential writes the field through a reference into the core and, if a connection is
    // open, sets the option on it too. A value with a line break or NUL is refused before either
    // happens.
    Core->SetCredential(Core->FUserName, transport::INTERNET_OPTION_USERNAME, AValue);
}

void TOstrel::SetPassword(const std::string& AValue) {
    const std::shared_ptr<TOstrelCore> Core = FCore;
    Core->SetCredential(Core->FPassword, transport::INTERNET_OPTION_PASSWORD, AValue);
}

void TOstrel::SetProxyUserName(const std::string& AValue) {
    const std::shared_ptr<TOstrelCore> Core = FCore;
    // Unlike SetProxy, this leaves the session and its request open; the value goes to the
    // connection handle.
    Core->SetCredential(Core->FProxyUserName, transport::INTERNET_OPTION_PROXY_USERNAME, AValue);
}

void TOstrel::SetProxyPassword(const std::string& AValue) {
    const std::shared_ptr<TOstrelCore> Core = FCore;
    Core->SetCredential(Core->FProxyPassword, transport::INTERNET_OPTION_PROXY_PASSWORD, AValue);
}

// Copies the items into the core's list: the caller keeps its own, and a pointer taken from
// RequestHeaders stays valid.
void TOstrel::SetRequestHeaders(const vcl::TStringList* AValue) { FCore->FRequestHeaders->Assign(AValue); }

void TOstrel::SetAcceptTypes(const vcl::TStringList* AValue) { FCore->FAcceptTypes->Assign(AValue); }

std::string TOstrel::GetText() const {
    const auto* Bytes = static_cast<const char*>(FCore->FResponseStream->Memory());
    const size_t Size = static_cast<size_t>(FCore->FResponseStream->Size());
    // An empty stream may have no memory at all, and neither memchr nor the string may be given a
    // null pointer.
    if (!Bytes || Size == 0) return {};
    const void* Zero = std::memchr(Bytes, 0, Size);
    // The text ends at the first zero byte, or at Size, as the stream's memory carries no
    // terminator. The five bytes "ab", 0, "cd" give "ab"; a binary body has to be read from
    // ResponseStream.
    return std::string(Bytes, Zero ? static_cast<const char*>(Zero) - Bytes : Size);
}

// The counterpart of GetText in name only: it fills the request's body, while GetText reads the
// response, so a value set here does not read back. An empty value means no body, and SendRequest
// ignores the stream while RequestBodyFile is set.
void TOstrel::SetText(const std::string& AValue) {
    FCore->FRequestStream->Clear();
    FCore->FRequestStream->Write(AValue.data(), static_cast<int64_t>(AValue.size()));
}

void TOstrel::SetInternetFlags(TInternetFlags AValue) {
    FCore->FInternetFlags = AValue;
    // The mask is built anew each time, so that flags taken out of the set disappear from it.
    FCore->FRequestFlags = 0;
    // The ordinal is the index into RequestFlagOf: 7 adds INTERNET_FLAG_KEEP_CONNECTION. A flag
    // added to or moved in the enumeration needs the same change in the table, or the wrong bits
    // go out or the read runs past its 17 entries.
    for (unsigned Ordinal = 0; Ordinal < TInternetFlags::Size(); ++Ordinal)
        if (AValue.Contains(static_cast<TInternetFlag>(Ordinal))) FCore->FRequestFlags |= RequestFlagOf[Ordinal];
}

void TOstrel::SetConnectTimeout(int32_t AValue) {
    // 0 is allowed and means no limit: TimeoutOption turns it into 0xFFFFFFFF when the request is
    // opened.
    if (AValue < 0) throw vcl::Exception("ConnectTimeout must not be negative");
    FCore->FConnectTimeout = AValue;
}

void TOstrel::SetReceiveTimeout(int32_t AValue) {
    if (AValue < 0) throw vcl::Exception("ReceiveTimeout must not be negative");
    FCore->FReceiveTimeout = AValue;
}

// A path goes to the transport as a C string: a NUL would name another file.
void TOstrel::SetCertificateAuthorities(const std::string& AValue) {
    // The exception is raised straight from here: LastError keeps its value and OnError does not
    // fire. The file itself is not opened, so a path that cannot be read shows at the send.
    if (common::HasNul(AValue)) throw vcl::Exception(FCore->FormatMessage(transport::ERROR_INVALID_PARAMETER));
    FCore->FCertificateAuthorities = AValue;
}

void TOstrel::SetRequestBodyFile(const std::string& AValue) {
    if (common::HasNul(AValue)) throw vcl::Exception(FCore->FormatMessage(transport::ERROR_INVALID_PARAMETER));
    // While this is not empty, the file is the body and RequestStream is left aside; setting it to
    // empty brings the stream back into use.
    FCore->FRequestBodyFile = AValue;
}

std::string TOstrel::ResponseHeader(const std::string& AName) const {
    const vcl::TStringList& Lines = *FCore->FResponseHeaders;
    for (int32_t I = 0; I < Lines.Count(); ++I) {
        const std::string& Line = Lines.Strings(I);
        const size_t Colon = Line.find(':');
        // A status line such as "HTTP/1.1 200 OK" has no colon and is passed over. Names are
        // compared without regard to case.
        if (Colon == std::string::npos || !common::SameTextAscii(Line.substr(0, Colon), AName)) continue;
        return common::TrimBlanks(Line.substr(Colon + 1));
    }
    // An absent header and one with an empty value look the same to the caller.
    return {};
}

// ---- Published interface ----

const vcl::TClassInfo& OstrelClassInfo() {
    // The first call builds and registers the description; later calls return the same reference.
    static const vcl::TClassInfo& Info = [] () -> const vcl::TClassInfo& {
        using namespace vcl::props;
        vcl::TClassInfo I;
        I.ClassName = "TOstrel";
        I.Parent = &vcl::ComponentClassInfo();
        // Must just be stored while Info is being set up, not called: the constructor calls
        // OstrelClassInfo, and entering a static's initialisation again from within itself is
        // undefined.
        I.Create = [](vcl::TComponent* AOwner) -> vcl::TComponent* { return new TOstrel(AOwner); };
#define OSTREL_FLAG_NAME(F) #F,
        std::vector<std::string> FlagNames = {OSTREL_INTERNET_FLAGS(OSTREL_FLAG_NAME)};
#undef OSTREL_FLAG_NAME
        // The override changes what a form stores; the URL property itself still returns the
        // password.
        vcl::TPropInfo UrlProp = String("URL", &TOstrel::URL, &TOstrel::SetURL);
        UrlProp.GetStoredString = [](vcl::TComponent* C) {
            return UrlWithoutPassword(static_cast<TOstrel*>(C)->URL());
        };
        // Without a scheme it works the same way: "user:pass@host:8080" is stored as
        // "user@host:8080".
        vcl::TPropInfo ProxyProp = String("Proxy", &TOstrel::Proxy, &TOstrel::SetProxy);
        ProxyProp.GetStoredString = [](vcl::TComponent* C) {
            return UrlWithoutPassword(static_cast<TOstrel*>(C)->Proxy());
        };
        // The last argument of the Boolean entries and of some Integer ones is the default. A form
        // leaves out a value equal to it, so it must match what a new component holds, as Port's
        // 80 matches the constructor. The false on the two passwords keeps them out of the form.
        I.Properties = {
            Boolean("RaiseExceptions", &TOstrel::RaiseExceptions, &TOstrel::SetRaiseExceptions, true),
            String("UserAgent", &TOstrel::UserAgent, &TOstrel::SetUserAgent),
            ProxyProp,
            Boolean("SSL", &TOstrel::SSL, &TOstrel::SetSSL, false),
            UrlProp,
            String("URLPath", &TOstrel::URLPath, &TOstrel::SetURLPath),
            String("ExtraInfo", &TOstrel::ExtraInfo, &TOstrel::SetExtraInfo),
            Integer("Port", &TOstrel::Port, &TOstrel::SetPort, 80),
            String("UserName", &TOstrel::UserName, &TOstrel::SetUserName),
            String("Password", &TOstrel::Password, &TOstrel::SetPassword, false),
            String("ProxyUserName", &TOstrel::ProxyUserName, &TOstrel::SetProxyUserName),
            String("ProxyPassword", &TOstrel::ProxyPassword, &TOstrel::SetProxyPassword, false),
            String("HostName", &TOstrel::HostName, &TOstrel::SetHostName),
            Boolean("DefaultUi", &TOstrel::DefaultUi, &TOstrel::SetDefaultUi, true),
            List("RequestHeaders", &TOstrel::RequestHeaders, &TOstrel::SetRequestHeaders),
            List("AcceptTypes", &TOstrel::AcceptTypes, &TOstrel::SetAcceptTypes),
            String("Method", &TOstrel::Method, &TOstrel::SetMethod),
            String("Text", &TOstrel::GetText, &TOstrel::SetText),
            Integer("AuthRetries", &TOstrel::AuthRetries, &TOstrel::SetAuthRetries),
            Set("InternetFlags", &TOstrel::InternetFlags, &TOstrel::SetInternetFlags, FlagNames),
            Integer("ConnectTimeout", &TOstrel::ConnectTimeout, &TOstrel::SetConnectTimeout, 60000),
            Integer("ReceiveTimeout", &TOstrel::ReceiveTimeout, &TOstrel::SetReceiveTimeout, 60000),
            String("CertificateAuthorities", &TOstrel::CertificateAuthorities, &TOstrel::SetCertificateAuthorities),
            Boolean("IgnoreUnknownCa", &TOstrel::IgnoreUnknownCa, &TOstrel::SetIgnoreUnknownCa, false),
            Boolean("Http2", &TOstrel::Http2, &TOstrel::SetHttp2, true),
            Boolean("Decompress", &TOstrel::Decompress, &TOstrel::SetDecompress, false),
            Boolean("ChallengeAsResponse", &TOstrel::ChallengeAsResponse, &TOstrel::SetChallengeAsResponse, false),
#define OSTREL_EVENT_PROP(E) Event(#E, &TOstrel::E, &TOstrel::Set##E),
            OSTREL_EVENTS(OSTREL_EVENT_PROP)
#undef OSTREL_EVENT_PROP
        };
        return vcl::RegisterClassInfo(typeid(TOstrel), std::move(I));
    }();
    return Info;
}

// The entry point by which the form designer puts the component on its "Samples" palette page;
// asking for the class description here registers the class as well.
void Register() { vcl::RegisterComponents("Samples", {&OstrelClassInfo()}); }

}  // namespace uOstrel
