/*
 * Checks how FormatMessageA finds the text for an error code, either in the transport module's own
 * message table or in the system's. The Format helper makes one call with a cleared last error and
 * hands back length, error and text together, so that success and failure can be judged on all
 * three. The tests first settle what a found text looks like, then which table answers when one or
 * both are named, and last the failures: unknown codes, a buffer too small and malformed requests.
 * They share no state beyond the thread's last error, so their order does not matter.
 */
#include <ostrel/platform/windows.h>
#include <ostrel/transport/wininet.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace transport;

namespace {

// Left as the last error when no table that the flags name holds the code.
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;

// Source for lookups with FORMAT_MESSAGE_FROM_HMODULE: the module whose table holds the
// transport's texts.
const void* WinInet() { return platform::GetModuleHandleA("wininet.dll"); }

// Length leaves out the terminating zero, so after a success it equals Text.size(); after a
// failure it is 0 and Text is empty.
struct TFormatted {
    DWORD Length = 0;
    DWORD Error = 0;
    std::string Text;
};

// As the component asks: a 257-byte zeroed buffer of which 256 are offered.
TFormatted Format(DWORD AFlags, const void* ASource, DWORD ACode, DWORD ASize = 256) {
    // The zero fill makes Text come out as "" when the call writes nothing, which the failure
    // tests rely on.
    std::string Buffer(ASize + 1, '\0');
    // Cleared first so that a value left by an earlier call cannot pass for the result of this
    // one.
    platform::SetLastError(0);
    TFormatted Out;
    Out.Length = FormatMessageA(AFlags, ASource, ACode, 0, Buffer.data(), ASize, nullptr);
    Out.Error = platform::GetLastError();
    Out.Text = Buffer.c_str();
    return Out;
}

// Every code the transport's header lists, and those of the system it sets itself.
constexpr DWORD TransportCodes[] = {
    ERROR_INVALID_HANDLE, ERROR_NOT_ENOUGH_MEMORY, ERROR_INVALID_PARAMETER, ERROR_CALL_NOT_IMPLEMENTED,
    ERROR_INSUFFICIENT_BUFFER, ERROR_INTERNET_OUT_OF_HANDLES, ERROR_INTERNET_TIMEOUT, ERROR_INTERNET_EXTENDED_ERROR,
    ERROR_INTERNET_INTERNAL_ERROR, ERROR_INTERNET_INVALID_URL, ERROR_INTERNET_UNRECOGNIZED_SCHEME,
    ERROR_INTERNET_NAME_NOT_RESOLVED, ERROR_INTERNET_PROTOCOL_NOT_FOUND, ERROR_INTERNET_INVALID_OPTION,
    ERROR_INTERNET_BAD_OPTION_LENGTH, ERROR_INTERNET_OPTION_NOT_SETTABLE, ERROR_INTERNET_SHUTDOWN,
    ERROR_INTERNET_INCORRECT_USER_NAME, ERROR_INTERNET_INCORRECT_PASSWORD, ERROR_INTERNET_LOGIN_FAILURE,
    ERROR_INTERNET_INVALID_OPERATION, ERROR_INTERNET_OPERATION_CANCELLED, ERROR_INTERNET_INCORRECT_HANDLE_TYPE,
    ERROR_INTERNET_INCORRECT_HANDLE_STATE, ERROR_INTERNET_NOT_PROXY_REQUEST, ERROR_INTERNET_CANNOT_CONNECT,
    ERROR_INTERNET_CONNECTION_ABORTED, ERROR_INTERNET_CONNECTION_RESET, ERROR_INTERNET_FORCE_RETRY,
    ERROR_INTERNET_INVALID_PROXY_REQUEST, ERROR_INTERNET_SEC_CERT_DATE_INVALID, ERROR_INTERNET_SEC_CERT_CN_INVALID,
    ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR, ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR, ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED,
    ERROR_INTERNET_INVALID_CA, ERROR_HTTP_HEADER_NOT_FOUND, ERROR_HTTP_INVALID_SERVER_RESPONSE, ERROR_HTTP_INVALID_HEADER,
    ERROR_HTTP_INVALID_QUERY_REQUEST, ERROR_HTTP_REDIRECT_FAILED, ERROR_INTERNET_SECURITY_CHANNEL_ERROR,
    ERROR_INTERNET_DECODING_FAILED,
};

}  // namespace

TEST(FormatMessage, EveryTransportCodeHasItsOwnText) {
    std::set<std::string> Seen;
    for (DWORD Code : TransportCodes) {
        SCOPED_TRACE(Code);
        TFormatted R = Format(FORMAT_MESSAGE_FROM_HMODULE, WinInet(), Code);
        // An ASSERT, because the substr calls below compute size() - 2, which would wrap round for
        // a shorter text and make substr throw. More than 2 also means that something stands
        // before the closing CR LF.
        ASSERT_GT(R.Length, 2u);
        EXPECT_EQ(R.Text.size(), R.Length);
        EXPECT_LT(R.Length, 200u);   // well inside the component's 256 bytes
        EXPECT_EQ("\r\n", R.Text.substr(R.Text.size() - 2));
        // A text is one line: no CR or LF may come before the final pair.
        EXPECT_EQ(std::string::npos, R.Text.substr(0, R.Text.size() - 2).find_first_of("\r\n"));
        // insert() returns false in second when the text is already in the set, so two codes with
        // the same wording fail here.
        EXPECT_TRUE(Seen.insert(R.Text).second) << "text shared with another code: " << R.Text;
    }
}

TEST(FormatMessage, TextsSayWhatHappened) {
    struct TCase {
        DWORD Code;
        const char* Words;
    };
    const TCase Cases[] = {
        {ERROR_INTERNET_NAME_NOT_RESOLVED, "could not be resolved"},
        {ERROR_INTERNET_CANNOT_CONNECT, "could not be established"},
        {ERROR_INTERNET_TIMEOUT, "timed out"},
        {ERROR_INTERNET_OPERATION_CANCELLED, "canceled"},
        {ERROR_INTERNET_EXTENDED_ERROR, "InternetGetLastResponseInfo"},
        {ERROR_INTERNET_INVALID_URL, "URL"},
        {ERROR_INTERNET_SEC_CERT_DATE_INVALID, "expired"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Code);
        // Only a fragment is looked for, so the rest of the wording can change without breaking
        // the test.
        EXPECT_NE(std::string::npos, Format(FORMAT_MESSAGE_FROM_HMODULE, WinInet(), C.Code).Text.find(C.Words));
    }
}

TEST(FormatMessage, CodesWithoutTextGiveNothing) {
    struct TCase {
        const char* Name;
        DWORD Flags;
        const void* Source;
        DWORD Code;
    };
    // Each code is missing from the one table that is asked, though some exist in the other: 997
    // has a system text, as SystemTableHasTheCommonCodes shows, yet the module must not supply it.
    // Nothing falls back to a table whose flag is not set.
    const TCase Cases[] = {
        {"unknown transport code", FORMAT_MESSAGE_FROM_HMODULE, WinInet(), 12999},
        {"gap in the transport codes", FORMAT_MESSAGE_FROM_HMODULE, WinInet(), 12021},
        {"system code asked of the transport", FORMAT_MESSAGE_FROM_HMODULE, WinInet(), 997},
        {"transport code asked of the system", FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_INTERNET_TIMEOUT},
        {"module without a table", FORMAT_MESSAGE_FROM_HMODULE, platform::GetModuleHandleA(nullptr),
         ERROR_INTERNET_TIMEOUT},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TFormatted R = Format(C.Flags, C.Source, C.Code);
        EXPECT_EQ(0u, R.Length);
        EXPECT_EQ(ERROR_MR_MID_NOT_FOUND, R.Error);
        EXPECT_EQ("", R.Text);
    }
}

TEST(FormatMessage, SystemTableHasTheCommonCodes) {
    // Code 0 is in the list as well: success has a text of its own and is not treated as an
    // unknown code.
    for (DWORD Code : {0u, 6u, 8u, 87u, 120u, 122u, 997u, 1223u}) {
        SCOPED_TRACE(Code);
        TFormatted R = Format(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, Code);
        EXPECT_GT(R.Length, 2u);
        EXPECT_EQ("\r\n", R.Text.substr(R.Text.size() - 2));
    }
}

TEST(FormatMessage, ModuleFirstThenSystem) {
    // With both flags set the module's table wins for a code it holds. Comparing with the text
    // from a single-flag call shows which table answered.
    TFormatted Module = Format(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, WinInet(), ERROR_INTERNET_TIMEOUT);
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE, WinInet(), ERROR_INTERNET_TIMEOUT).Text, Module.Text);
    // This code has no text in the module, so the same flags must go on to the system's table.
    TFormatted System = Format(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, WinInet(), ERROR_IO_PENDING);
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_IO_PENDING).Text, System.Text);
}

TEST(FormatMessage, TextMustFitWithItsZero) {
    const std::string Full = Format(FORMAT_MESSAGE_FROM_HMODULE, WinInet(), ERROR_INTERNET_TIMEOUT).Text;
    const DWORD Needed = static_cast<DWORD>(Full.size() + 1);

    TFormatted Exact = Format(FORMAT_MESSAGE_FROM_HMODULE, WinInet(), ERROR_INTERNET_TIMEOUT, Needed);
    EXPECT_EQ(Full.size(), Exact.Length);
    EXPECT_EQ(Full, Exact.Text);

    // Room for the characters but not for the zero: the call fails as a whole instead of giving a
    // shortened text, and its error differs from the one for an unknown code.
    TFormatted Short = Format(FORMAT_MESSAGE_FROM_HMODULE, WinInet(), ERROR_INTERNET_TIMEOUT, Needed - 1);
    EXPECT_EQ(0u, Short.Length);
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, Short.Error);
    EXPECT_EQ("", Short.Text);
}

TEST(FormatMessage, BadRequestsFailWith87) {
    char Buffer[256];
    struct TCase {
        const char* Name;
        DWORD Flags;
        char* Target;
    };
    // The call below always names a code that the module holds, so a failure comes from the flags
    // or the target and not from the lookup.
    const TCase Cases[] = {
        {"no buffer", FORMAT_MESSAGE_FROM_HMODULE, nullptr},
        {"no table named", FORMAT_MESSAGE_IGNORE_INSERTS, Buffer},
        {"allocated buffer asked for", FORMAT_MESSAGE_FROM_HMODULE | 0x100, Buffer},
        {"format string", 0x400, Buffer},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        platform::SetLastError(0);
        EXPECT_EQ(0u, FormatMessageA(C.Flags, WinInet(), ERROR_INTERNET_TIMEOUT, 0, C.Target, sizeof(Buffer), nullptr));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, platform::GetLastError());
    }
}
