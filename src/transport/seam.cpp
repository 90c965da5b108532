/*
 * Routes transport calls through a replaceable object. Api() reads a shared atomic pointer and
 * SetApi() swaps it, while the default object's virtual methods forward their arguments unchanged
 * to the free functions of the same name in the transport namespace. A derived class that
 * overrides some methods therefore still reaches the real transport through the others.
 */
#include "transport/seam.h"

#include <atomic>

namespace transport {

namespace {
// Stands for "nothing installed": its address is the pointer's first value and the one
// SetApi(nullptr) puts back, so CurrentApi is never null and Api() can dereference it unchecked.
TTransportApi RealApi;
std::atomic<TTransportApi*> CurrentApi{&RealApi};
}  // namespace

// The acquire load pairs with the release half of the exchange in SetApi, so a thread that sees a
// new object also sees the writes made before it was installed.
TTransportApi& Api() { return *CurrentApi.load(std::memory_order_acquire); }

// The raw pointer extends no lifetime: an installed object must stay alive until it has been
// replaced and no call through it is still running.
TTransportApi* SetApi(TTransportApi* AApi) {
    TTransportApi* Previous = CurrentApi.exchange(AApi ? AApi : &RealApi, std::memory_order_acq_rel);
    // Reporting RealApi as nullptr lets a caller hand the result back to SetApi to restore the
    // earlier state: the first SetApi(&Fake) returns nullptr, and SetApi(nullptr) then returns
    // &Fake.
    return Previous == &RealApi ? nullptr : Previous;
}

HINTERNET TTransportApi::InternetOpenA(const char* Agent, DWORD AccessType, const char* Proxy,
                                       const char* ProxyBypass, DWORD Flags) {
    // The qualifier is needed here and in the forwards below: the unqualified name would find this
    // member first and call itself without end.
    return transport::InternetOpenA(Agent, AccessType, Proxy, ProxyBypass, Flags);
}
INTERNET_STATUS_CALLBACK TTransportApi::InternetSetStatusCallback(HINTERNET Internet, INTERNET_STATUS_CALLBACK Callback) {
    return transport::InternetSetStatusCallback(Internet, Callback);
}
HINTERNET TTransportApi::InternetConnectA(HINTERNET Internet, const char* ServerName, INTERNET_PORT ServerPort,
                                          const char* UserName, const char* Password, DWORD Service, DWORD Flags,
                                          DWORD_PTR Context) {
    return transport::InternetConnectA(Internet, ServerName, ServerPort, UserName, Password, Service, Flags, Context);
}
HINTERNET TTransportApi::HttpOpenRequestA(HINTERNET Connect, const char* Verb, const char* ObjectName,
                                          const char* Version, const char* Referrer, const char** AcceptTypes,
                                          DWORD Flags, DWORD_PTR Context) {
    return transport::HttpOpenRequestA(Connect, Verb, ObjectName, Version, Referrer, AcceptTypes, Flags, Context);
}
BOOL TTransportApi::HttpSendRequestA(HINTERNET Request, const char* Headers, DWORD HeadersLength,
                                     const void* Optional, DWORD OptionalLength) {
    return transport::HttpSendRequestA(Request, Headers, HeadersLength, Optional, OptionalLength);
}
BOOL TTransportApi::HttpQueryInfoA(HINTERNET Request, DWORD InfoLevel, void* Buffer, DWORD* BufferLength,
                                   DWORD* Index) {
    return transport::HttpQueryInfoA(Request, InfoLevel, Buffer, BufferLength, Index);
}
BOOL TTransportApi::InternetReadFile(HINTERNET File, void* Buffer, DWORD NumberOfBytesToRead,
                                     DWORD* NumberOfBytesRead) {
    return transport::InternetReadFile(File, Buffer, NumberOfBytesToRead, NumberOfBytesRead);
}
BOOL TTransportApi::InternetSetOptionA(HINTERNET Internet, DWORD Option, const void* Buffer, DWORD BufferLength) {
    return transport::InternetSetOptionA(Internet, Option, Buffer, BufferLength);
}
BOOL TTransportApi::InternetCloseHandle(HINTERNET Internet) { return transport::InternetCloseHandle(Internet); }
BOOL TTransportApi::InternetCombineUrlA(const char* BaseUrl, const char* RelativeUrl, char* Buffer,
                                        DWORD* BufferLength, DWORD Flags) {
    return transport::InternetCombineUrlA(BaseUrl, RelativeUrl, Buffer, BufferLength, Flags);
}
BOOL TTransportApi::InternetCrackUrlA(const char* Url, DWORD UrlLength, DWORD Flags, URL_COMPONENTSA* Components) {
    return transport::InternetCrackUrlA(Url, UrlLength, Flags, Components);
}
BOOL TTransportApi::InternetGetLastResponseInfoA(DWORD* Error, char* Buffer, DWORD* BufferLength) {
    return transport::InternetGetLastResponseInfoA(Error, Buffer, BufferLength);
}
DWORD TTransportApi::InternetErrorDlg(HWND Wnd, HINTERNET Request, DWORD Error, DWORD Flags, void** Data) {
    return transport::InternetErrorDlg(Wnd, Request, Error, Flags, Data);
}
DWORD TTransportApi::FormatMessageA(DWORD Flags, const void* Source, DWORD MessageId, DWORD LanguageId, char* Buffer,
                                    DWORD Size, void* Arguments) {
    return transport::FormatMessageA(Flags, Source, MessageId, LanguageId, Buffer, Size, Arguments);
}

}  // namespace transport
