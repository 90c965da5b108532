/*
 * Checks how InternetCrackUrlA splits a URL into parts and how InternetCombineUrlA resolves a
 * reference against a base, including escaping, buffer sizes and error codes. Most tests are
 * tables of cases run through Crack or Combine, which prepare the buffers, clear the last error,
 * make the call and keep its result with the error. Tests of null arguments, missing buffers or
 * partly filled records call the functions directly. The last test chains both helpers on several
 * threads and expects each path to come back unchanged.
 */
#include <ostrel/platform/windows.h>
#include <ostrel/transport/wininet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace transport;

namespace {

// The component's buffer sizes, terminating zero included.
constexpr DWORD HostSize = 256, UserSize = 128, PasswordSize = 128, PathSize = 2048, ExtraSize = 2048;

// Owns the buffers that Record points into once Crack has run. Crack therefore fills it in place
// through a reference: in a copy, Record's pointers would still lead to the original's arrays.
struct TCracked {
    BOOL Ok = FALSE;
    DWORD Error = 0;
    URL_COMPONENTSA Record{};
    char Host[HostSize] = {};
    char User[UserSize] = {};
    char Password[PasswordSize] = {};
    char Path[PathSize] = {};
    char Extra[ExtraSize] = {};
};

// Cracks as the component does: every part but the scheme into a buffer of its own.
void Crack(const std::string& AUrl, DWORD AFlags, TCracked& AOut, DWORD AUrlLength = 0) {
    URL_COMPONENTSA& R = AOut.Record;
    // Starts from a clean record because the length fields work both ways: capacity going in,
    // length of the part coming out. Lengths left from an earlier call would be taken as
    // capacities.
    R = URL_COMPONENTSA{};
    R.dwStructSize = sizeof(URL_COMPONENTSA);
    R.lpszHostName = AOut.Host;
    R.dwHostNameLength = HostSize;
    R.lpszUserName = AOut.User;
    R.dwUserNameLength = UserSize;
    R.lpszPassword = AOut.Password;
    R.dwPasswordLength = PasswordSize;
    R.lpszUrlPath = AOut.Path;
    R.dwUrlPathLength = PathSize;
    R.lpszExtraInfo = AOut.Extra;
    R.dwExtraInfoLength = ExtraSize;
    // Clearing the error first means that a code read afterwards was not left behind by an earlier
    // call.
    platform::SetLastError(0);
    // An AUrlLength of 0 stands for the whole string. An empty URL thus passes 0 as well, with a
    // pointer to its terminating zero.
    AOut.Ok = InternetCrackUrlA(AUrl.c_str(), AUrlLength == 0 ? static_cast<DWORD>(AUrl.size()) : AUrlLength, AFlags, &R);
    AOut.Error = platform::GetLastError();
}

// Length holds what the call left there: the characters written on success, or the size needed,
// terminating zero included, when the buffer is too short.
struct TCombined {
    BOOL Ok = FALSE;
    DWORD Error = 0;
    DWORD Length = 0;
    std::string Url;
};

// ABufferSize is the capacity the call is told about; the real buffer is one byte larger and
// filled with zeros. Url can thus be read as a C string even after a failed call, and a size of 0
// still leaves one readable byte. By default the call is told 2055 and the buffer has 2056.
TCombined Combine(const char* ABase, const char* ARelative, DWORD AFlags, DWORD ABufferSize = 2055) {
    std::vector<char> Buffer(ABufferSize + 1, '\0');
    TCombined Out;
    Out.Length = ABufferSize;
    platform::SetLastError(0);
    Out.Ok = InternetCombineUrlA(ABase, ARelative, Buffer.data(), &Out.Length, AFlags);
    Out.Error = platform::GetLastError();
    Out.Url = Buffer.data();
    return Out;
}

}  // namespace

// ---- InternetCrackUrlA ---------------------------------------------------------------------------

TEST(CrackUrl, SplitsWellFormedUrls) {
    struct TCase {
        const char* Name;
        const char* Url;
        DWORD Flags;
        INTERNET_SCHEME Scheme;
        const char* Host;
        INTERNET_PORT Port;
        const char* User;
        const char* Password;
        const char* Path;
        const char* Extra;
    };
    const TCase Cases[] = {
        {"http with port, query and fragment", "http://example.com:8080/a/b?x=1#f", ICU_ESCAPE, INTERNET_SCHEME_HTTP,
         "example.com", 8080, "", "", "/a/b", "?x=1#f"},
        {"https without port gives 443", "https://h/x", ICU_ESCAPE, INTERNET_SCHEME_HTTPS, "h", 443, "", "", "/x", ""},
        {"http without port gives 80", "http://h/", ICU_ESCAPE, INTERNET_SCHEME_HTTP, "h", 80, "", "", "/", ""},
        {"no path gives an empty path", "http://h", ICU_ESCAPE, INTERNET_SCHEME_HTTP, "h", 80, "", "", "", ""},
        {"query without path", "http://h?q=1", ICU_ESCAPE, INTERNET_SCHEME_HTTP, "h", 80, "", "", "", "?q=1"},
        {"fragment alone", "http://h/p#frag", ICU_ESCAPE, INTERNET_SCHEME_HTTP, "h", 80, "", "", "/p", "#frag"},
        {"user only", "http://bob@h/", ICU_ESCAPE, INTERNET_SCHEME_HTTP, "h", 80, "bob", "", "/", ""},
        {"password only", "http://:pw@h/", ICU_ESCAPE, INTERNET_SCHEME_HTTP, "h", 80, "", "pw", "/", ""},
        {"user and password", "https://bob:pw@h:81/", ICU_ESCAPE, INTERNET_SCHEME_HTTPS, "h", 81, "bob", "pw", "/", ""},
        {"a blank decoded in the path, a slash kept escaped", "http://h/a%20b%2Fc", ICU_ESCAPE, INTERNET_SCHEME_HTTP, "h",
         80, "", "", "/a b%2Fc", ""},
        {"escapes kept without ICU_ESCAPE", "http://h/a%20b%2Fc", 0, INTERNET_SCHEME_HTTP, "h", 80, "", "", "/a%20b%2Fc",
         ""},
        {"plus is not a space", "http://h/a+b?x=a+b", ICU_ESCAPE, INTERNET_SCHEME_HTTP, "h", 80, "", "", "/a+b", "?x=a+b"},
        {"escapes decoded in user, password and extra", "http://b%40x:p%3Aw@h/?q=%41", ICU_ESCAPE, INTERNET_SCHEME_HTTP,
         "h", 80, "b@x", "p:w", "/", "?q=A"},
        {"escaped host decoded", "http://%6Cocalhost/", ICU_ESCAPE, INTERNET_SCHEME_HTTP, "localhost", 80, "", "", "/", ""},
        {"stray percent kept", "http://h/100%", ICU_ESCAPE, INTERNET_SCHEME_HTTP, "h", 80, "", "", "/100%", ""},
        {"tab escape kept", "http://h/a%09b", ICU_ESCAPE, INTERNET_SCHEME_HTTP, "h", 80, "", "", "/a%09b", ""},
        {"ftp has its own number", "ftp://x/", ICU_ESCAPE, INTERNET_SCHEME_FTP, "x", 21, "", "", "/", ""},
        {"scheme case ignored", "HTTPS://H/", ICU_ESCAPE, INTERNET_SCHEME_HTTPS, "H", 443, "", "", "/", ""},
        {"IP literal keeps brackets", "http://[::1]:8080/", ICU_ESCAPE, INTERNET_SCHEME_HTTP, "[::1]", 8080, "", "", "/",
         ""},
        {"empty port means the default", "http://h:/", ICU_ESCAPE, INTERNET_SCHEME_HTTP, "h", 80, "", "", "/", ""},
        {"highest port", "http://h:65535/", ICU_ESCAPE, INTERNET_SCHEME_HTTP, "h", 65535, "", "", "/", ""},
        {"space in the path", "http://h/a b", ICU_ESCAPE, INTERNET_SCHEME_HTTP, "h", 80, "", "", "/a b", ""},
        {"mailto is opaque", "mailto:a@b?subject=x", ICU_ESCAPE, INTERNET_SCHEME_MAILTO, "", 0, "", "", "a@b?subject=x", ""},
        {"file with empty host", "file:///etc/hosts", ICU_ESCAPE, INTERNET_SCHEME_FILE, "", 0, "", "", "/etc/hosts", ""},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TCracked R;
        Crack(C.Url, C.Flags, R);
        ASSERT_TRUE(R.Ok) << "error " << R.Error;
        EXPECT_EQ(C.Scheme, R.Record.nScheme);
        EXPECT_EQ(C.Port, R.Record.nPort);
        EXPECT_STREQ(C.Host, R.Host);
        // Checks that the capacity was replaced by the real length, without the terminating zero:
        // 256 becomes 1 for the host "h". An absent part must report 0, not the capacity it was
        // given.
        EXPECT_EQ(std::strlen(C.Host), R.Record.dwHostNameLength);
        EXPECT_STREQ(C.User, R.User);
        EXPECT_EQ(std::strlen(C.User), R.Record.dwUserNameLength);
        EXPECT_STREQ(C.Password, R.Password);
        EXPECT_EQ(std::strlen(C.Password), R.Record.dwPasswordLength);
        EXPECT_STREQ(C.Path, R.Path);
        EXPECT_EQ(std::strlen(C.Path), R.Record.dwUrlPathLength);
        EXPECT_STREQ(C.Extra, R.Extra);
        EXPECT_EQ(std::strlen(C.Extra), R.Record.dwExtraInfoLength);
    }
}

TEST(CrackUrl, DecodesOnlyWhatCannotChangeThePathOrQuery) {
    // Unreserved bytes, a blank and bytes from 0x80 up read decoded; every other escape stays as
    // written, so that splitting the result again gives the same path and parameters.
    struct TCase {
        const char* Url;
        const char* Path;
        const char* Extra;
    };
    // In "?x=a%26y%3D1" the value of x is "a&y=1". Decoding it in place would give "?x=a&y=1",
    // which reads as two parameters. An escaped percent sign stays for the same reason, and
    // escapes that are kept also keep the case of their hex digits, as "%0d%0a" does.
    const TCase Cases[] = {
        {"http://h/a%3Fb/c?x=a%26y%3D1&t=%23z&p=1%2B1", "/a%3Fb/c", "?x=a%26y%3D1&t=%23z&p=1%2B1"},
        {"http://h/%41%7a%30%2D%2E%5F%7E", "/Az0-._~", ""},
        {"http://h/caf%C3%A9%20x?q=%C3%A9%20", "/caf\xC3\xA9 x", "?q=\xC3\xA9 "},
        {"http://h/%25%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A",
         "/%25%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A", ""},
        {"http://h/%22%3C%3E%5C%5E%60%7B%7C%7D%7F%01", "/%22%3C%3E%5C%5E%60%7B%7C%7D%7F%01", ""},
        {"http://h/p?a=%0D%0A&b=%00", "/p", "?a=%0D%0A&b=%00"},
        {"http://h/a%0d%0aX-Injected:%201", "/a%0d%0aX-Injected: 1", ""},
        {"http://h/p#%41%23", "/p", "#A%23"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Url);
        TCracked R;
        Crack(C.Url, ICU_ESCAPE, R);
        ASSERT_TRUE(R.Ok) << R.Error;
        EXPECT_STREQ(C.Path, R.Path);
        EXPECT_STREQ(C.Extra, R.Extra);
    }
}

// Malformed text gives ERROR_INTERNET_INVALID_URL, while a well-formed URL with a scheme the
// function does not know gives ERROR_INTERNET_UNRECOGNIZED_SCHEME.
TEST(CrackUrl, RejectsMalformedUrlsAndUnknownSchemes) {
    struct TCase {
        const char* Name;
        // A std::string, not a char pointer, because one case has a NUL in the middle and needs
        // its length kept.
        std::string Url;
        DWORD Error;
    };
    const TCase Cases[] = {
        {"empty", "", ERROR_INTERNET_INVALID_URL},
        {"no colon after the scheme", "http//x", ERROR_INTERNET_INVALID_URL},
        {"no scheme at all", "/just/a/path", ERROR_INTERNET_INVALID_URL},
        {"scheme starting with a digit", "1http://x/", ERROR_INTERNET_INVALID_URL},
        {"unknown scheme", "foo://x", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"port above 65535", "http://h:99999/", ERROR_INTERNET_INVALID_URL},
        {"port 65536", "http://h:65536/", ERROR_INTERNET_INVALID_URL},
        {"negative port", "http://h:-1/", ERROR_INTERNET_INVALID_URL},
        {"port with letters", "http://h:8x/", ERROR_INTERNET_INVALID_URL},
        {"space in the host", "http://a b/", ERROR_INTERNET_INVALID_URL},
        {"escaped space in the host", "http://a%20b/", ERROR_INTERNET_INVALID_URL},
        {"escaped CR LF in the host", "http://h%0d%0a/", ERROR_INTERNET_INVALID_URL},
        {"empty host", "http:///x", ERROR_INTERNET_INVALID_URL},
        {"http without authority", "http:x", ERROR_INTERNET_INVALID_URL},
        {"CR LF in the path", "http://h/\r\nX-Injected: 1", ERROR_INTERNET_INVALID_URL},
        {"tab in the path", "http://h/a\tb", ERROR_INTERNET_INVALID_URL},
        {"NUL inside the given length", std::string("http://h/a\0b", 12), ERROR_INTERNET_INVALID_URL},
        {"unclosed IP literal", "http://[::1/", ERROR_INTERNET_INVALID_URL},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TCracked R;
        Crack(C.Url, ICU_ESCAPE, R, static_cast<DWORD>(C.Url.size()));
        EXPECT_FALSE(R.Ok);
        EXPECT_EQ(C.Error, R.Error);
    }
}

TEST(CrackUrl, UnknownSchemeReportsSchemeUnknown) {
    TCracked R;
    R.Record.nScheme = INTERNET_SCHEME_HTTP;
    Crack("gopherx://x/", ICU_ESCAPE, R);
    EXPECT_FALSE(R.Ok);
    EXPECT_EQ(INTERNET_SCHEME_UNKNOWN, R.Record.nScheme);
}

TEST(CrackUrl, PartLongerThanItsBufferFailsWithTheLengthNeeded) {
    struct TCase {
        const char* Name;
        size_t HostLength;
        // Counts the leading slash, so the smallest usable value is 1.
        size_t PathLength;
        bool Fits;
    };
    // The limits sit one below the buffer sizes because the terminating zero needs a place: 255 +
    // 1 fills the 256-byte host buffer exactly, while a host of 256 needs 257.
    const TCase Cases[] = {
        {"host of 255 fits 256", 255, 1, true},
        {"host of 256 does not fit", 256, 1, false},
        {"host of 300 does not fit", 300, 1, false},
        {"path of 2047 fits 2048", 3, 2047, true},
        {"path of 2048 does not fit", 3, 2048, false},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        std::string Host(C.HostLength, 'h');
        std::string Path = "/" + std::string(C.PathLength - 1, 'p');
        TCracked R;
        Crack("http://" + Host + Path, ICU_ESCAPE, R);
        if (C.Fits) {
            ASSERT_TRUE(R.Ok) << R.Error;
            EXPECT_EQ(Host, R.Host);
            EXPECT_EQ(Path, R.Path);
            continue;
        }
        EXPECT_FALSE(R.Ok);
        EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, R.Error);
        // Only the part that did not fit is checked for a needed size. With a path of 2048 the
        // host has 3 characters and is skipped, and the path length must come back as 2049.
        if (C.HostLength >= HostSize) {
            EXPECT_EQ(C.HostLength + 1, R.Record.dwHostNameLength);
        }
        if (C.PathLength >= PathSize) {
            EXPECT_EQ(C.PathLength + 1, R.Record.dwUrlPathLength);
        }
    }
}

TEST(CrackUrl, BufferSizeIsCheckedAfterDecoding) {
    // 255 decoded bytes written as 765 escaped ones still fit the 256-byte host buffer.
    std::string Escaped;
    for (int I = 0; I < 255; ++I) Escaped += "%41";
    TCracked R;
    // Measured as written, the host would be three times too long for the check to pass, so this
    // succeeds only if decoding comes first.
    Crack("http://" + Escaped + "/", ICU_ESCAPE, R);
    ASSERT_TRUE(R.Ok) << R.Error;
    EXPECT_EQ(255u, R.Record.dwHostNameLength);
    EXPECT_EQ(std::string(255, 'A'), R.Host);
}

// A null buffer with a nonzero length asks for a pointer to the part inside the caller's text.
// Nothing is copied, so the parts are valid only as long as that text, and escapes stay undecoded
// even with ICU_ESCAPE.
TEST(CrackUrl, NullBufferWithLengthPointsIntoTheInput) {
    const char* Url = "https://user:pw@host.example:8443/p/q?x=%41#f";
    URL_COMPONENTSA R{};
    R.dwStructSize = sizeof(R);
    // The 1 is a request and not a capacity: the host still comes back with its full 12
    // characters.
    R.dwSchemeLength = 1;
    R.dwHostNameLength = 1;
    R.dwUserNameLength = 1;
    R.dwPasswordLength = 1;
    R.dwUrlPathLength = 1;
    R.dwExtraInfoLength = 1;
    // A length of 0 makes the function take the text up to its terminating zero.
    ASSERT_TRUE(InternetCrackUrlA(Url, 0, ICU_ESCAPE, &R));
    // The parts do not end in a zero of their own, so each must be read with its length. Read as a
    // C string, the scheme would run on to the end of the URL.
    auto Part = [](const char* P, DWORD L) { return P == nullptr ? std::string("(null)") : std::string(P, L); };
    EXPECT_EQ("https", Part(R.lpszScheme, R.dwSchemeLength));
    EXPECT_EQ("host.example", Part(R.lpszHostName, R.dwHostNameLength));
    EXPECT_EQ("user", Part(R.lpszUserName, R.dwUserNameLength));
    EXPECT_EQ("pw", Part(R.lpszPassword, R.dwPasswordLength));
    EXPECT_EQ("/p/q", Part(R.lpszUrlPath, R.dwUrlPathLength));
    EXPECT_EQ("?x=%41#f", Part(R.lpszExtraInfo, R.dwExtraInfoLength));   // the text as written
    EXPECT_EQ(Url + 16, R.lpszHostName);   // "https://user:pw@" comes before the host
    EXPECT_EQ(8443, R.nPort);
}

// A part with a null pointer and a zero length was not asked for. The URL does contain a user and
// a path, so the untouched fields are not explained by the parts being absent.
TEST(CrackUrl, PartsNotAskedForAreLeftAlone) {
    URL_COMPONENTSA R{};
    R.dwStructSize = sizeof(R);
    char Host[64];
    R.lpszHostName = Host;
    R.dwHostNameLength = sizeof(Host);
    ASSERT_TRUE(InternetCrackUrlA("http://u:p@h/x?y", 0, 0, &R));
    EXPECT_STREQ("h", Host);
    EXPECT_EQ(nullptr, R.lpszUserName);
    EXPECT_EQ(0u, R.dwUserNameLength);
    EXPECT_EQ(nullptr, R.lpszUrlPath);
    EXPECT_EQ(0u, R.dwUrlPathLength);
}

TEST(CrackUrl, GivenLengthLimitsTheText) {
    TCracked R;
    Crack("http://h/abcdef", ICU_ESCAPE, R, 11);
    ASSERT_TRUE(R.Ok);
    EXPECT_STREQ("/ab", R.Path);
}

// The last error is cleared before every call, since all three expect the same code and one left
// over would let the next check pass.
TEST(CrackUrl, BadParametersFailWith87) {
    URL_COMPONENTSA R{};
    R.dwStructSize = sizeof(R);
    platform::SetLastError(0);
    EXPECT_FALSE(InternetCrackUrlA(nullptr, 0, 0, &R));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, platform::GetLastError());
    platform::SetLastError(0);
    EXPECT_FALSE(InternetCrackUrlA("http://h/", 0, 0, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, platform::GetLastError());
    // Changed last, so that the two calls above fail because of their null pointers and not
    // because of the record's size.
    R.dwStructSize = sizeof(R) - 4;
    platform::SetLastError(0);
    EXPECT_FALSE(InternetCrackUrlA("http://h/", 0, 0, &R));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, platform::GetLastError());
}

// ---- InternetCombineUrlA -------------------------------------------------------------------------

TEST(CombineUrl, ResolvesReferencesAsRfc3986Section5_4) {
    // RFC 3986 §5.4.1 and §5.4.2 against its base, with "http://g" ending in "/" as every URL with an
    // authority and no path does here.
    const char* Base = "http://a/b/c/d;p?q";
    struct TCase {
        const char* Relative;
        const char* Expected;
    };
    // The reference replaces what follows the last slash of the base path, "/b/c/", and dot
    // segments are removed afterwards. "../g" drops "c/" and gives "/b/g"; further ".." steps stop
    // at the root, so "../../../g" gives "/g". A parameter belongs to its segment: in "g;x=1/../y"
    // the ".." removes "g;x=1" whole. Dots after "?" or "#" are plain text and stay.
    const TCase Cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g/"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Relative);
        TCombined R = Combine(Base, C.Relative, 0);
        ASSERT_TRUE(R.Ok) << R.Error;
        EXPECT_EQ(C.Expected, R.Url);
        // On success the length leaves out the terminating zero.
        EXPECT_EQ(std::strlen(C.Expected), R.Length);
    }
}

// Runs with ICU_ENCODE_SPACES_ONLY, under which a blank becomes %20 in the query as well as in the
// path, and other bytes pass through as they are.
TEST(CombineUrl, ComposesAsTheComponentDoes) {
    struct TCase {
        const char* Name;
        const char* Base;
        const char* Relative;
        const char* Expected;
    };
    const TCase Cases[] = {
        {"spaces encoded in path and query", "http://localhost", "/a b?x=1 2", "http://localhost/a%20b?x=1%202"},
        {"empty relative gives the root", "http://localhost", "", "http://localhost/"},
        {"https with its port written", "https://h:443", "/x", "https://h:443/x"},
        {"other port kept", "http://localhost:81", "/x?y", "http://localhost:81/x?y"},
        {"nothing but spaces encoded", "http://localhost", "/a<b>\"{}|^`%41\xC3\xA9",
         "http://localhost/a<b>\"{}|^`%41\xC3\xA9"},
        {"query only", "http://localhost", "?a=1", "http://localhost/?a=1"},
        {"fragment only", "http://localhost", "#top", "http://localhost/#top"},
        {"path without leading slash", "http://localhost", "a/b", "http://localhost/a/b"},
        {"dot segments removed", "http://localhost", "/a/./b/../c", "http://localhost/a/c"},
        {"existing escape kept", "http://localhost", "/a%20b c", "http://localhost/a%20b%20c"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TCombined R = Combine(C.Base, C.Relative, ICU_ENCODE_SPACES_ONLY);
        ASSERT_TRUE(R.Ok) << R.Error;
        EXPECT_EQ(C.Expected, R.Url);
        EXPECT_EQ(std::strlen(C.Expected), R.Length);
    }
}

TEST(CombineUrl, EncodingFollowsTheFlags) {
    struct TCase {
        const char* Name;
        DWORD Flags;
        const char* Relative;
        const char* Expected;
    };
    // With no flags, a percent sign is escaped unless two hex digits follow it. In
    // "/100%/%zz%4?q=%%41" the first three become %25, and of the pair in the query the first does
    // too, while "%41" stays as a valid escape. ICU_DECODE is paired with ICU_NO_ENCODE so that
    // the decoded blank is not encoded again.
    const TCase Cases[] = {
        {"default escapes unsafe bytes", 0, "/a b<\"{}|\\^`>", "http://h/a%20b%3C%22%7B%7D%7C%5C%5E%60%3E"},
        {"default keeps existing escapes", 0, "/%41 b", "http://h/%41%20b"},
        {"default escapes bytes above 0x7F", 0, "/\xC3\xA9", "http://h/%C3%A9"},
        {"default escapes control bytes", 0, "/a\tb\r\n", "http://h/a%09b%0D%0A"},
        {"default escapes the query too", 0, "/p?q=a b", "http://h/p?q=a%20b"},
        {"default keeps reserved characters", 0, "/a;b=c&d+e@f:g,h$i!j'k(l)*m", "http://h/a;b=c&d+e@f:g,h$i!j'k(l)*m"},
        {"browser mode leaves query and fragment", ICU_BROWSER_MODE, "/a b?q=a b#f g", "http://h/a%20b?q=a b#f g"},
        {"no encode", ICU_NO_ENCODE, "/a b<>", "http://h/a b<>"},
        {"decode", ICU_DECODE | ICU_NO_ENCODE, "/%41%20b", "http://h/A b"},
        {"no meta keeps dot segments", ICU_NO_META, "/a/../b/./c", "http://h/a/../b/./c"},
        {"full URL replaces the base", 0, "https://b:8443/x", "https://b:8443/x"},
        {"network-path reference", ICU_ENCODE_SPACES_ONLY, "//other:82/y", "http://other:82/y"},
        {"default escapes a percent sign that starts no escape", 0, "/100%/%zz%4?q=%%41", "http://h/100%25/%25zz%254?q=%25%41"},
        {"default keeps reserved escapes as written", 0, "/a%3Fb/c?x=a%26y%3D1&t=%23z&p=1%2B1",
         "http://h/a%3Fb/c?x=a%26y%3D1&t=%23z&p=1%2B1"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TCombined R = Combine("http://h/", C.Relative, C.Flags);
        ASSERT_TRUE(R.Ok) << R.Error;
        EXPECT_EQ(C.Expected, R.Url);
    }
}

// The result is validated as well as the base, so a sound base does not save a bad reference.
// Every case must report ERROR_INTERNET_INVALID_URL.
TEST(CombineUrl, RejectsInvalidBasesAndResults) {
    struct TCase {
        const char* Name;
        const char* Base;
        const char* Relative;
        DWORD Flags;
    };
    // Whether raw CR LF is an error depends on the flags: default encoding turns it into %0D%0A,
    // but ICU_ENCODE_SPACES_ONLY leaves it raw and the result is refused. Likewise "%00" fails
    // here because ICU_DECODE would put a NUL in the URL. "http:g" has a scheme of its own, so it
    // is not resolved against the base and lacks a host.
    const TCase Cases[] = {
        {"negative port", "http://localhost:-1", "/x", ICU_ENCODE_SPACES_ONLY},
        {"port above 65535", "http://localhost:99999", "/x", ICU_ENCODE_SPACES_ONLY},
        {"space in the host", "http://local host", "/", ICU_ENCODE_SPACES_ONLY},
        {"CR LF in the host", "http://local\r\nhost", "/", 0},
        {"empty host", "http://", "/x", ICU_ENCODE_SPACES_ONLY},
        {"empty base", "", "/x", ICU_ENCODE_SPACES_ONLY},
        {"base without scheme", "localhost", "/x", ICU_ENCODE_SPACES_ONLY},
        {"CR LF left raw in the path", "http://localhost", "/a\r\nX: y", ICU_ENCODE_SPACES_ONLY},
        {"NUL escape decoded", "http://localhost", "/a%00b", ICU_DECODE | ICU_NO_ENCODE},
        {"full URL with a bad port", "http://localhost", "http://h:70000/", 0},
        {"http without authority", "http://localhost", "http:g", 0},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TCombined R = Combine(C.Base, C.Relative, C.Flags);
        EXPECT_FALSE(R.Ok) << R.Url;
        EXPECT_EQ(ERROR_INTERNET_INVALID_URL, R.Error);
    }
}

// A reference with its own scheme and host takes nothing from the base, so even the empty base
// that fails with "/x" is accepted here.
TEST(CombineUrl, FullUrlNeedsNoValidBase) {
    TCombined R = Combine("", "http://b/x", ICU_ENCODE_SPACES_ONLY);
    ASSERT_TRUE(R.Ok) << R.Error;
    EXPECT_EQ("http://b/x", R.Url);
}

TEST(CombineUrl, ShortBufferGivesTheLengthNeeded) {
    const std::string Expected = "http://localhost/abc";
    // Twenty characters and the terminating zero make 21. A buffer of exactly 21 succeeds and
    // reports 20; a buffer of 20 fails and reports 21.
    const DWORD Needed = static_cast<DWORD>(Expected.size() + 1);

    TCombined Exact = Combine("http://localhost", "/abc", ICU_ENCODE_SPACES_ONLY, Needed);
    ASSERT_TRUE(Exact.Ok);
    EXPECT_EQ(Expected, Exact.Url);
    EXPECT_EQ(Needed - 1, Exact.Length);

    TCombined Short = Combine("http://localhost", "/abc", ICU_ENCODE_SPACES_ONLY, Needed - 1);
    EXPECT_FALSE(Short.Ok);
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, Short.Error);
    EXPECT_EQ(Needed, Short.Length);
    EXPECT_EQ("", Short.Url);   // nothing written

    // The usual way to ask for the size first: no buffer and a length of 0. The flags differ from
    // the calls above, but this URL has nothing to encode, so the size is the same.
    DWORD Length = 0;
    platform::SetLastError(0);
    EXPECT_FALSE(InternetCombineUrlA("http://localhost", "/abc", nullptr, &Length, 0));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, platform::GetLastError());
    EXPECT_EQ(Needed, Length);
}

TEST(CombineUrl, BadParametersFailWith87) {
    char Buffer[64];
    DWORD Length = sizeof(Buffer);
    struct TCase {
        const char* Name;
        const char* Base;
        const char* Relative;
        // A pointer, so that one case can pass null in place of the length. The other two share
        // the local Length.
        DWORD* LengthSlot;
    };
    const TCase Cases[] = {
        {"no base", nullptr, "/x", &Length},
        {"no relative", "http://h", nullptr, &Length},
        {"no length", "http://h", "/x", nullptr},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        platform::SetLastError(0);
        EXPECT_FALSE(InternetCombineUrlA(C.Base, C.Relative, Buffer, C.LengthSlot, 0));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, platform::GetLastError());
    }
}

// Every thread builds paths no other thread uses, so a result mixed up between threads would show
// as a wrong path.
TEST(UrlOperations, RunConcurrentlyWithoutSharedState) {
    std::vector<std::thread> Threads;
    // One counter for each thread, sized before any of them starts. A thread writes its own
    // element alone, so no lock is needed.
    std::vector<int> Failures(8, 0);
    for (int T = 0; T < 8; ++T) {
        // T is captured by value because the loop goes on changing it while the thread runs.
        Threads.emplace_back([T, &Failures] {
            for (int I = 0; I < 200; ++I) {
                // The blank makes both directions work: for thread 3 and step 7, "/t3/7 x" is
                // combined as "/t3/7%20x" and cracked back to "/t3/7 x".
                std::string Path = "/t" + std::to_string(T) + "/" + std::to_string(I) + " x";
                TCombined C = Combine("http://localhost:8080", Path.c_str(), ICU_ENCODE_SPACES_ONLY);
                TCracked R;
                Crack(C.Url, ICU_ESCAPE, R);
                if (!C.Ok || !R.Ok || std::string(R.Path) != Path || R.Record.nPort != 8080) ++Failures[T];
            }
        });
    }
    // The counters are read after every thread has been joined, so the last writes are complete
    // and visible.
    for (std::thread& T : Threads) T.join();
    for (int T = 0; T < 8; ++T) EXPECT_EQ(0, Failures[T]) << "thread " << T;
}
