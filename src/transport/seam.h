#pragma once
/// The seam through which the component makes every transport call. By default each method calls
/// the real transport; a test derives from TTransportApi, overrides what it scripts and installs
/// it with SetApi, so that exact status sequences can be played that no server produces on demand.
///
/// Thread safety: Api() may be called from any thread; SetApi only while no component has a
/// transport handle open.

#include <ostrel/transport/wininet.h>

namespace transport {

class TTransportApi {
public:
    virtual ~TTransportApi() = default;
    virtual HINTERNET InternetOpenA(const char* Agent, DWORD AccessType, const char* Proxy, const char* ProxyBypass,
                                    DWORD Flags);
    virtual INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET Internet, INTERNET_STATUS_CALLBACK Callback);
    virtual HINTERNET InternetConnectA(HINTERNET Internet, const char* ServerName, INTERNET_PORT ServerPort,
                                       const char* UserName, const char* Password, DWORD Service, DWORD Flags,
                                       DWORD_PTR Context);
    virtual HINTERNET HttpOpenRequestA(HINTERNET Connect, const char* Verb, const char* ObjectName,
                                       const char* Version, const char* Referrer, const char** AcceptTypes,
                                       DWORD Flags, DWORD_PTR Context);
    virtual BOOL HttpSendRequestA(HINTERNET Request, const char* Headers, DWORD HeadersLength, const void* Optional,
                                  DWORD OptionalLength);
    virtual BOOL HttpQueryInfoA(HINTERNET Request, DWORD InfoLevel, void* Buffer, DWORD* BufferLength, DWORD* Index);
    virtual BOOL InternetReadFile(HINTERNET File, void* Buffer, DWORD NumberOfBytesToRead, DWORD* NumberOfBytesRead);
    virtual BOOL InternetSetOptionA(HINTERNET Internet, DWORD Option, const void* Buffer, DWORD BufferLength);
    virtual BOOL InternetCloseHandle(HINTERNET Internet);
    virtual BOOL InternetCombineUrlA(const char* BaseUrl, const char* RelativeUrl, char* Buffer, DWORD* BufferLength,
                                     DWORD Flags);
    virtual BOOL InternetCrackUrlA(const char* Url, DWORD UrlLength, DWORD Flags, URL_COMPONENTSA* Components);
    virtual BOOL InternetGetLastResponseInfoA(DWORD* Error, char* Buffer, DWORD* BufferLength);
    virtual DWORD InternetErrorDlg(HWND Wnd, HINTERNET Request, DWORD Error, DWORD Flags, void** Data);
    virtual DWORD FormatMessageA(DWORD Flags, const void* Source, DWORD MessageId, DWORD LanguageId, char* Buffer,
                                 DWORD Size, void* Arguments);
};

/// The transport the component calls now.
TTransportApi& Api();

/// Installs AApi (nullptr restores the real transport); returns the previous one, or nullptr when it
/// was the real one. The caller keeps ownership.
TTransportApi* SetApi(TTransportApi* AApi);

}  // namespace transport
