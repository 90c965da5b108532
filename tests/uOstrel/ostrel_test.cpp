// TOstrel's data model: defaults, the setters that store, copy or check, Text, Success,
// request options and the form text of a component.
#include <gtest/gtest.h>

#include "transport/seam.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "test_access.h"

using namespace uOstrel;
using ostrel_test::Drain;

namespace {

TEST(OstrelDefaults, AfterConstruction) {
    TOstrel Http(nullptr);
    EXPECT_EQ("", Http.URL());
    EXPECT_EQ("localhost", Http.HostName());
    EXPECT_EQ(80, Http.Port());
    EXPECT_FALSE(Http.SSL());
    EXPECT_EQ("GET", Http.Method());
    EXPECT_EQ("Vaskerin WinInet Component", Http.UserAgent());
    EXPECT_TRUE(Http.RaiseExceptions());
    EXPECT_TRUE(Http.DefaultUi());
    EXPECT_EQ(3, Http.AuthRetries());
    EXPECT_FALSE(Http.FreeOnTerminate());
    EXPECT_EQ(0u, Http.StatusCode());
    EXPECT_FALSE(Http.Success());
    EXPECT_EQ("", Http.Text());
    EXPECT_EQ(0u, Http.LastError());
    EXPECT_EQ(0, Http.RequestHeaders()->Count());
    EXPECT_EQ(0, Http.AcceptTypes()->Count());
    EXPECT_EQ(0, Http.ResponseStream()->Size());
    EXPECT_EQ(0xA0E0u, Http.InternetFlags().Value());
    EXPECT_EQ(TInternetFlags({ifIgnoreRedirectToHttp, ifIgnoreRedirectToHttps, ifKeepConnection, ifNoUi, ifReload}),
              Http.InternetFlags());
    EXPECT_EQ(0x8040C200u, TOstrelTestAccess::RequestFlags(Http));
}

TEST(OstrelMethod, AcceptsTheThreeVerbsInAnyCaseAndKeepsTheOldValueOtherwise) {
    struct TCase { const char* Name; const char* Given; bool Accepted; };
    const TCase Cases[] = {
        {"post lower", "post", true}, {"Get mixed", "Get", true}, {"PUT", "PUT", true},
        {"DELETE", "DELETE", false},  {"empty", "", false},        {"GETX", "GETX", false},
        {"trailing blank", "GET ", false}, {"non-ASCII fold", "P\xd6ST", false},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TOstrel Http(nullptr);
        Http.SetMethod("Put");
        if (C.Accepted) {
            Http.SetMethod(C.Given);
            EXPECT_EQ(C.Given, Http.Method());
        } else {
            try {
                Http.SetMethod(C.Given);
                ADD_FAILURE() << "no exception";
            } catch (const vcl::Exception& E) {
                EXPECT_EQ("Invalid method", E.Message());
            }
            EXPECT_EQ("Put", Http.Method());
        }
    }
}

TEST(OstrelText, ReadsTheBodyUpToItsFirstZeroAndWritesTheRequestBody) {
    TOstrel Http(nullptr);
    const char Body[] = {'h', 'e', 'l', 'l', 'o', '\0', 'x', 'y'};
    Http.ResponseStream()->Write(Body, sizeof Body);
    EXPECT_EQ("hello", Http.Text());
    EXPECT_EQ(8, Http.ResponseStream()->Size());
    EXPECT_EQ(8, Http.ResponseStream()->Position()) << "reading Text leaves the position alone";

    Http.SetText("abc");
    ASSERT_EQ(3, Http.RequestStream()->Size());
    EXPECT_EQ(0, std::memcmp(Http.RequestStream()->Memory(), "abc", 3));
    EXPECT_EQ(3, Http.RequestStream()->Position());
    EXPECT_EQ("hello", Http.Text()) << "the response body is untouched";

    Http.SetText("");
    EXPECT_EQ(0, Http.RequestStream()->Size());
}

TEST(OstrelSuccess, IsTrueFor200Only) {
    TOstrel Http(nullptr);
    for (uint32_t Code : {0u, 199u, 200u, 201u, 204u, 304u, 401u, 500u}) {
        TOstrelTestAccess::SetStatusCode(Http, Code);
        EXPECT_EQ(Code == 200, Http.Success()) << Code;
    }
}

TEST(OstrelLists, SettersCopyIntoTheOwnedLists) {
    TOstrel Http(nullptr);
    vcl::TStringList* Own = Http.RequestHeaders();
    vcl::TStringList L;
    L.Add("X-A: 1");
    L.Add("X-B: 2");
    Http.SetRequestHeaders(&L);
    Http.SetAcceptTypes(&L);
    L.Add("X-C: 3");
    L.SetStrings(0, "changed");
    EXPECT_EQ(Own, Http.RequestHeaders());
    EXPECT_EQ("X-A: 1\r\nX-B: 2\r\n", Http.RequestHeaders()->Text());
    EXPECT_EQ("X-A: 1\r\nX-B: 2\r\n", Http.AcceptTypes()->Text());
}

TEST(OstrelStoredSetters, StoreAnyValue) {
    TOstrel Http(nullptr);
    Http.SetAuthRetries(0);
    EXPECT_EQ(0, Http.AuthRetries());
    Http.SetAuthRetries(-5);
    EXPECT_EQ(-5, Http.AuthRetries());
    Http.SetDefaultUi(false);
    Http.SetRaiseExceptions(false);
    Http.SetFreeOnTerminate(true);
    EXPECT_FALSE(Http.DefaultUi());
    EXPECT_FALSE(Http.RaiseExceptions());
    EXPECT_TRUE(Http.FreeOnTerminate());
    Http.SetFreeOnTerminate(false);
}

TEST(OstrelExtraInfo, LeadingMarkIsAddedOnlyWhenMissing) {
    struct TCase { const char* Name; const char* Given; const char* Stored; };
    const TCase Cases[] = {
        {"empty", "", ""}, {"bare query", "a=1", "?a=1"}, {"query", "?a=1", "?a=1"}, {"fragment", "#top", "#top"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TOstrel Http(nullptr);
        Http.SetExtraInfo(C.Given);
        EXPECT_EQ(C.Stored, Http.ExtraInfo());
    }
}

TEST(OstrelInternetFlags, GiveTheRequestFlagsOfTheirMembers) {
    TInternetFlags All;
    for (unsigned I = 0; I < 17; ++I) All.Include(static_cast<TInternetFlag>(I));
    struct TCase { const char* Name; TInternetFlags Flags; uint32_t Request; };
    const TCase Cases[] = {
        {"empty", {}, 0},
        {"default", {ifIgnoreRedirectToHttp, ifIgnoreRedirectToHttps, ifKeepConnection, ifNoUi, ifReload}, 0x8040C200},
        {"dont cache", {ifDontCache}, 0x04000000},
        {"no cache write", {ifNoCacheWrite}, 0x04000000},
        {"both cache names", {ifDontCache, ifNoCacheWrite}, 0x04000000},
        {"certificate options", {ifIgnoreCertCnInvalid, ifIgnoreCertDateInvalid}, 0x3000},
        {"all seventeen", All, 0x846DFF10},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TOstrel Http(nullptr);
        Http.SetInternetFlags(C.Flags);
        EXPECT_EQ(C.Request, TOstrelTestAccess::RequestFlags(Http));
        EXPECT_EQ(C.Flags, Http.InternetFlags());
    }
    TOstrel Http(nullptr);
    Http.SetInternetFlags({ifDontCache, ifNoCacheWrite});
    Http.SetInternetFlags({ifNoCacheWrite});
    EXPECT_EQ(0x04000000u, TOstrelTestAccess::RequestFlags(Http)) << "recomputed from nothing";
    Http.SetInternetFlags({});
    EXPECT_EQ(0u, TOstrelTestAccess::RequestFlags(Http));
}

// Records the options set on a connection.
class TOptionRecorder : public transport::TTransportApi {
public:
    struct TCall { transport::HINTERNET Handle; uint32_t Option; std::string Value; uint32_t Length; };
    transport::BOOL InternetSetOptionA(transport::HINTERNET Internet, transport::DWORD Option, const void* Buffer,
                                       transport::DWORD BufferLength) override {
        std::lock_guard<std::mutex> Lock(FMutex);
        FCalls.push_back({Internet, Option, std::string(static_cast<const char*>(Buffer), BufferLength), BufferLength});
        return transport::FALSE;   // the result is not examined
    }
    transport::BOOL InternetCloseHandle(transport::HINTERNET) override { return transport::TRUE; }
    std::vector<TCall> Calls() {
        std::lock_guard<std::mutex> Lock(FMutex);
        return FCalls;
    }

private:
    std::mutex FMutex;
    std::vector<TCall> FCalls;
};

TEST(OstrelCredentials, AreStoredAndAppliedOnlyToAnOpenConnection) {
    TOptionRecorder Recorder;
    transport::SetApi(&Recorder);
    {
        TOstrel Http(nullptr);
        Http.SetUserName("alice");
        Http.SetPassword("secret");
        EXPECT_TRUE(Recorder.Calls().empty()) << "no connection is open";
        EXPECT_EQ("alice", Http.UserName());

        auto* Connection = reinterpret_cast<transport::HINTERNET>(0x1000);
        TOstrelTestAccess::SetConnection(Http, Connection);
        Http.SetUserName("bob");
        Http.SetPassword("pa:ss");
        Http.SetProxyUserName("proxy-user");
        Http.SetProxyPassword("");
        const auto Calls = Recorder.Calls();
        ASSERT_EQ(4u, Calls.size());
        const uint32_t Options[] = {28, 29, 43, 44};
        const std::string Values[] = {"bob", "pa:ss", "proxy-user", ""};
        for (size_t I = 0; I < 4; ++I) {
            EXPECT_EQ(Connection, Calls[I].Handle);
            EXPECT_EQ(Options[I], Calls[I].Option);
            EXPECT_EQ(Values[I], Calls[I].Value);
        }
        EXPECT_EQ("bob", Http.UserName());
        EXPECT_EQ(0u, Http.LastError()) << "the option's result is not reported";
        TOstrelTestAccess::SetConnection(Http, nullptr);
    }
    transport::SetApi(nullptr);
    Drain();
}

// ---- Form text ----

TEST(OstrelForm, StoresOnlyWhatDiffersFromTheDeclaredDefaults) {
    {
        TOstrel Http(nullptr);
        Http.SetName("Ostrel1");
        EXPECT_EQ("object Ostrel1: TOstrel\n"
                  "  UserAgent = 'Vaskerin WinInet Component'\n"
                  "  HostName = 'localhost'\n"
                  "  Method = 'GET'\n"
                  "  AuthRetries = 3\n"
                  "  InternetFlags = [ifIgnoreRedirectToHttp, ifIgnoreRedirectToHttps, ifKeepConnection, ifNoUi, "
                  "ifReload]\n"
                  "end\n",
                  vcl::WriteComponentText(&Http));
    }
    Drain();
}

TEST(OstrelForm, NeverStoresPasswordsAndRoundTripsTheRest) {
    std::string Form;
    {
        TOstrel Http(nullptr);
        Http.SetName("Ostrel1");
        Http.SetTag(7);
        Http.SetRaiseExceptions(false);
        Http.SetPort(81);
        Http.SetURL("http://bob:hunter2@example.test:81/a?b=1");
        Http.SetUserName("bob");
        Http.SetPassword("hunter2");
        Http.SetProxyUserName("carol");
        Http.SetProxyPassword("swordfish");
        Http.SetProxy("http://carol:swordfish@127.0.0.1:3128");
        Http.SetMethod("post");
        Http.SetText("ignored: the stored Text is the response body");
        Http.ResponseStream()->Write("it's", 4);
        Http.RequestHeaders()->Add("X-A: 1");
        Http.AcceptTypes()->Add("text/html");
        Http.SetAuthRetries(-1);
        Http.SetInternetFlags({ifNoCookies});
        Http.SetOnRequestComplete(vcl::TNotifyEvent("Ostrel1RequestComplete", [](vcl::TObject*) {}));
        Http.SetOnError([](vcl::TObject*) {});   // no name: not stored
        Form = vcl::WriteComponentText(&Http);
    }
    EXPECT_EQ(std::string::npos, Form.find("hunter2"));
    EXPECT_EQ(std::string::npos, Form.find("swordfish"));
    EXPECT_EQ(std::string::npos, Form.find("Password"));
    EXPECT_NE(std::string::npos, Form.find("URL = 'http://bob@example.test:81/a?b=1'"));
    EXPECT_NE(std::string::npos, Form.find("Text = 'it''s'"));
    EXPECT_EQ(std::string::npos, Form.find("OnError"));

    int Resolved = 0;
    {
        TOstrel Copy(nullptr);
        vcl::ReadComponentText(Form, &Copy, [&](const std::string& AName) {
            ++Resolved;
            EXPECT_EQ("Ostrel1RequestComplete", AName);
            return vcl::TNotifyEvent(AName, [](vcl::TObject*) {});
        });
        EXPECT_EQ(1, Resolved);
        EXPECT_EQ("Ostrel1", Copy.Name());
        EXPECT_EQ(7, Copy.Tag());
        EXPECT_FALSE(Copy.RaiseExceptions());
        EXPECT_EQ(81, Copy.Port());
        EXPECT_EQ("bob", Copy.UserName());
        EXPECT_EQ("", Copy.Password());
        EXPECT_EQ("carol", Copy.ProxyUserName());
        EXPECT_EQ("", Copy.ProxyPassword());
        EXPECT_EQ("post", Copy.Method());
        EXPECT_EQ(-1, Copy.AuthRetries());
        EXPECT_EQ(TInternetFlags({ifNoCookies}), Copy.InternetFlags());
        EXPECT_EQ("X-A: 1\r\n", Copy.RequestHeaders()->Text());
        EXPECT_EQ("text/html\r\n", Copy.AcceptTypes()->Text());
        ASSERT_EQ(4, Copy.RequestStream()->Size()) << "a stored Text becomes the request body";
        EXPECT_EQ(0, std::memcmp(Copy.RequestStream()->Memory(), "it's", 4));
        EXPECT_TRUE(static_cast<bool>(Copy.OnRequestComplete()));
    }
    Drain();
}

TEST(OstrelForm, APasswordFoundInAFormIsStillApplied) {
    {
        TOstrel Http(nullptr);
        vcl::ReadComponentText("object Ostrel1: TOstrel\r\n  Password = 'p'\r\n  ProxyPassword = 'q'\r\nend\r\n", &Http);
        EXPECT_EQ("p", Http.Password());
        EXPECT_EQ("q", Http.ProxyPassword());
    }
    Drain();
}

TEST(OstrelForm, AStoredInvalidMethodRaisesWhileLoading) {
    {
        TOstrel Http(nullptr);
        try {
            vcl::ReadComponentText("object Ostrel1: TOstrel\r\n  Method = 'DELETE'\r\nend\r\n", &Http);
            ADD_FAILURE() << "no exception";
        } catch (const vcl::Exception& E) {
            EXPECT_EQ("Invalid method", E.Message());
        }
        EXPECT_EQ("GET", Http.Method());
        EXPECT_FALSE(Http.ComponentState().Contains(vcl::csLoading));
    }
    Drain();
}

}  // namespace

TEST(Ostrel, TimeoutsRefuseNegativeValuesAndKeepTheOldOne) {
    TOstrel Http(nullptr);
    EXPECT_EQ(60000, Http.ConnectTimeout());
    EXPECT_EQ(60000, Http.ReceiveTimeout());
    Http.SetConnectTimeout(0);
    Http.SetReceiveTimeout(250);
    EXPECT_THROW(Http.SetConnectTimeout(-1), vcl::Exception);
    EXPECT_THROW(Http.SetReceiveTimeout(-5), vcl::Exception);
    EXPECT_EQ(0, Http.ConnectTimeout());
    EXPECT_EQ(250, Http.ReceiveTimeout());
}

TEST(Ostrel, LastErrorTextIsTheLibrarysTextWithoutItsLineBreak) {
    const uint32_t Codes[] = {transport::ERROR_INTERNET_TIMEOUT, transport::ERROR_INTERNET_NAME_NOT_RESOLVED,
                              transport::ERROR_INTERNET_CANNOT_CONNECT, transport::ERROR_INTERNET_INCORRECT_HANDLE_STATE};
    for (const uint32_t Code : Codes) {
        SCOPED_TRACE(Code);
        TOstrel Http(nullptr);
        char Library[257] = {};
        transport::FormatMessageA(transport::FORMAT_MESSAGE_FROM_HMODULE, platform::GetModuleHandleA("wininet.dll"),
                                  Code, 0, Library, 256, nullptr);
        const std::string Text(Library);
        ASSERT_GE(Text.size(), 3u);
        ASSERT_EQ("\r\n", Text.substr(Text.size() - 2));
        Http.SetLastError(Code);
        EXPECT_EQ(Text.substr(0, Text.size() - 2), Http.LastErrorText());
    }
}

TEST(Ostrel, ResponseHeaderFindsTheFirstLineOfThatNameInAnyCase) {
    TOstrel Http(nullptr);
    Http.ResponseHeaders()->SetText("HTTP/1.1 200 OK\r\nContent-Type:  text/plain \r\nX-Twice: one\r\nx-twice: two\r\n");
    EXPECT_EQ("text/plain", Http.ResponseHeader("content-type"));
    EXPECT_EQ("one", Http.ResponseHeader("X-TWICE"));
    EXPECT_EQ("", Http.ResponseHeader("X-Missing"));
    EXPECT_EQ("", Http.ResponseHeader("HTTP/1.1 200 OK"));
    EXPECT_EQ("", Http.LastErrorText());
}
