// InternetCrackUrlA and InternetCombineUrlA.
//
// Both are written on a small RFC 3986 splitter of our own rather than on curl's CURLU: cracking
// must be able to hand back pointers into the caller's text (CURLU keeps no offsets), and CURLU
// rewrites what it parses (an empty path becomes "/", URLDECODE turns "+" into a space and refuses
// %00-%1F, URLENCODE leaves full URLs alone, PATH_AS_IS is ignored when resolving). Neither keeps
// state, so both are safe on any thread.
//
// What comes back, where the platform leaves a choice:
// - crack: "http://host" has an empty path, as on the platform; query and fragment come together
//   as the extra information, each with its mark ("?a=1#x"); an IP literal keeps its brackets;
//   known schemes other than http and https crack with their own numbers and default ports.
// - combine: resolution is RFC 3986 §5.2 (strict); a URL with an authority and no path gets "/";
//   the scheme is lower-cased, the authority is kept as written (port 443 on https included).
// - crack decodes escapes in the path and the extra information only where the byte cannot
//   change how they split again (unreserved bytes, a blank, bytes from 0x80 up); "%26", "%2F",
//   "%3F", "%23", "%25" and the like stay as written, so a program that rebuilds the URL from its
//   parts sends what it was given.
// - neither lets a raw control byte through, and a CR, LF or NUL that an escape decodes to in the
//   host or the user info fails the call: such bytes would end up on a request line.
#include <ostrel/platform/windows.h>
#include <ostrel/transport/wininet.h>

#include <cstring>
#include <string>
#include <string_view>
#include "common/text.h"

namespace transport {

namespace {

// RFC 3986 §3: the five components of a reference. The Has* flags tell an absent component from
// an empty one ("http://h?" has an empty query, "http://h" none), which resolution needs (§5.2.2).
struct TReference {
    bool HasScheme = false;
    std::string_view Scheme;
    bool HasAuthority = false;
    std::string_view Authority;
    std::string_view Path;
    bool HasQuery = false;
    std::string_view Query;      // without its "?"
    bool HasFragment = false;
    std::string_view Fragment;   // without its "#"
};

// The authority's parts (RFC 3986 §3.2), as slices of the authority text.
struct TAuthority {
    bool HasUserInfo = false;
    std::string_view UserName;
    bool HasPassword = false;
    std::string_view Password;
    std::string_view Host;       // an IP literal keeps its brackets
    bool HasPort = false;
    std::string_view Port;       // digits only once validated; may be empty ("h:")
    uint32_t PortNumber = 0;
};

bool IsAlpha(char C) { return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z'); }
bool IsDigit(char C) { return C >= '0' && C <= '9'; }
bool IsControl(unsigned char C) { return C < 0x20 || C == 0x7F; }

int HexValue(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
}

// RFC 3986 §3.1: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool IsValidScheme(std::string_view AText) {
    if (AText.empty() || !IsAlpha(AText[0])) return false;
    for (char C : AText)
        if (!IsAlpha(C) && !IsDigit(C) && C != '+' && C != '-' && C != '.') return false;
    return true;
}

// RFC 3986 appendix B, with the scheme taken only when it is a valid one, so that a relative
// reference such as "a b:c" stays a path.
TReference SplitReference(std::string_view AText) {
    TReference R;
    size_t Pos = 0;
    size_t Colon = AText.find_first_of(":/?#");
    if (Colon != std::string_view::npos && AText[Colon] == ':' && IsValidScheme(AText.substr(0, Colon))) {
        R.HasScheme = true;
        R.Scheme = AText.substr(0, Colon);
        Pos = Colon + 1;
    }
    if (AText.substr(Pos, 2) == "//") {
        size_t End = AText.find_first_of("/?#", Pos + 2);
        if (End == std::string_view::npos) End = AText.size();
        R.HasAuthority = true;
        R.Authority = AText.substr(Pos + 2, End - Pos - 2);
        Pos = End;
    }
    size_t PathEnd = AText.find_first_of("?#", Pos);
    if (PathEnd == std::string_view::npos) PathEnd = AText.size();
    R.Path = AText.substr(Pos, PathEnd - Pos);
    Pos = PathEnd;
    if (Pos < AText.size() && AText[Pos] == '?') {
        size_t End = AText.find('#', Pos);
        if (End == std::string_view::npos) End = AText.size();
        R.HasQuery = true;
        R.Query = AText.substr(Pos + 1, End - Pos - 1);
        Pos = End;
    }
    if (Pos < AText.size() && AText[Pos] == '#') {
        R.HasFragment = true;
        R.Fragment = AText.substr(Pos + 1);
    }
    return R;
}

// A host may not hold what would break the authority or a Host header: blanks, control bytes, or
// the delimiters RFC 3986 never allows there. Percent escapes are checked once decoded.
bool IsValidHost(std::string_view AHost) {
    if (!AHost.empty() && AHost.front() == '[') {
        if (AHost.size() < 3 || AHost.back() != ']') return false;
        for (char C : AHost.substr(1, AHost.size() - 2))
            if (HexValue(C) < 0 && C != ':' && C != '.') return false;
        return true;
    }
    for (size_t I = 0; I < AHost.size(); ++I) {
        unsigned char C = static_cast<unsigned char>(AHost[I]);
        if (IsControl(C) || std::strchr(" <>\"{}|\\^`[]@/?#", C) != nullptr) return false;
        if (C == '%') {
            if (I + 2 >= AHost.size() || HexValue(AHost[I + 1]) < 0 || HexValue(AHost[I + 2]) < 0) return false;
            int Decoded = HexValue(AHost[I + 1]) * 16 + HexValue(AHost[I + 2]);
            if (IsControl(static_cast<unsigned char>(Decoded)) || Decoded == ' ') return false;
        }
    }
    return true;
}

// Splits and validates an authority: user info up to the last "@", then host and an optional
// port of at most 65535 (an empty port means the scheme's default, RFC 3986 §3.2.3).
bool SplitAuthority(std::string_view AText, TAuthority& AOut) {
    size_t At = AText.rfind('@');
    std::string_view HostPort = AText;
    if (At != std::string_view::npos) {
        std::string_view UserInfo = AText.substr(0, At);
        HostPort = AText.substr(At + 1);
        AOut.HasUserInfo = true;
        size_t Colon = UserInfo.find(':');
        AOut.UserName = UserInfo.substr(0, Colon);
        if (Colon != std::string_view::npos) {
            AOut.HasPassword = true;
            AOut.Password = UserInfo.substr(Colon + 1);
        }
    }
    size_t PortColon = std::string_view::npos;
    if (!HostPort.empty() && HostPort.front() == '[') {
        size_t Close = HostPort.find(']');
        if (Close == std::string_view::npos) return false;
        if (Close + 1 < HostPort.size()) {
            if (HostPort[Close + 1] != ':') return false;
            PortColon = Close + 1;
        }
    } else {
        PortColon = HostPort.rfind(':');
    }
    AOut.Host = HostPort.substr(0, PortColon);
    if (PortColon != std::string_view::npos) {
        AOut.HasPort = true;
        AOut.Port = HostPort.substr(PortColon + 1);
        if (AOut.Port.size() > 5) return false;
        uint32_t Number = 0;
        for (char C : AOut.Port) {
            if (!IsDigit(C)) return false;
            Number = Number * 10 + static_cast<uint32_t>(C - '0');
        }
        if (Number > 65535) return false;
        AOut.PortNumber = Number;
    }
    return IsValidHost(AOut.Host);
}

struct TSchemeInfo {
    const char* Name;
    INTERNET_SCHEME Number;
    INTERNET_PORT DefaultPort;
    bool NeedsHost;   // "scheme://host" is its only valid form
};

constexpr TSchemeInfo Schemes[] = {
    {"ftp", INTERNET_SCHEME_FTP, 21, true},
    {"gopher", INTERNET_SCHEME_GOPHER, 70, true},
    {"http", INTERNET_SCHEME_HTTP, INTERNET_DEFAULT_HTTP_PORT, true},
    {"https", INTERNET_SCHEME_HTTPS, INTERNET_DEFAULT_HTTPS_PORT, true},
    {"file", INTERNET_SCHEME_FILE, 0, false},
    {"news", INTERNET_SCHEME_NEWS, 119, false},
    {"mailto", INTERNET_SCHEME_MAILTO, 0, false},
    {"socks", INTERNET_SCHEME_SOCKS, 1080, true},
    {"javascript", INTERNET_SCHEME_JAVASCRIPT, 0, false},
    {"vbscript", INTERNET_SCHEME_VBSCRIPT, 0, false},
    {"res", INTERNET_SCHEME_RES, 0, false},
};


const TSchemeInfo* FindScheme(std::string_view AName) {
    for (const TSchemeInfo& S : Schemes)
        if (common::SameTextAscii(AName, S.Name)) return &S;
    return nullptr;
}

bool HasControl(std::string_view AText) {
    for (char C : AText)
        if (IsControl(static_cast<unsigned char>(C))) return true;
    return false;
}

// Bytes that an escape in a path or query may stand for without changing what the URL means when
// it is split again: unreserved ones (RFC 3986 section 2.3), a blank, and bytes from 0x80 up.
// Reserved bytes, "%", controls and the unsafe set stay escaped, so that "%26" is never taken for
// a parameter separator nor "%2F" for a segment's end once the parts are put back together.
bool DecodesInPath(unsigned char C) {
    return IsAlpha(static_cast<char>(C)) || IsDigit(static_cast<char>(C)) || C == '-' || C == '.' || C == '_' ||
           C == '~' || C == ' ' || C >= 0x80;
}

enum class TDecode : uint8_t { All, PathSafe };

// %xx becomes its byte (with PathSafe only when DecodesInPath); anything else, "+" and a stray
// "%" included, stays as it is. With ARefuseBreaking, CR, LF and NUL coming out of an escape make
// the text invalid (false): they would cut it short or reach a request line or header as they are.
bool Decode(std::string_view AText, std::string& AOut, bool ARefuseBreaking, TDecode AMode = TDecode::All) {
    AOut.clear();
    AOut.reserve(AText.size());
    for (size_t I = 0; I < AText.size(); ++I) {
        if (AText[I] == '%' && I + 2 < AText.size() && HexValue(AText[I + 1]) >= 0 && HexValue(AText[I + 2]) >= 0) {
            char C = static_cast<char>(HexValue(AText[I + 1]) * 16 + HexValue(AText[I + 2]));
            if (AMode == TDecode::PathSafe && !DecodesInPath(static_cast<unsigned char>(C))) {
                AOut.append(AText.substr(I, 3));
                I += 2;
                continue;
            }
            if (ARefuseBreaking && (C == '\0' || C == '\r' || C == '\n')) return false;
            AOut += C;
            I += 2;
        } else {
            AOut += AText[I];
        }
    }
    return true;
}

// One URL_COMPONENTSA part at a time: copied (decoded when asked) into the caller's buffer, or
// pointed at inside the caller's text, always as written. A buffer too small records the size
// needed (zero included); the call fails with 122 once every part has been looked at, so that the
// caller learns every size at once.
struct TPartWriter {
    bool Decoding = false;
    TDecode Mode = TDecode::All;
    bool TooSmall = false;
    bool BadEscape = false;

    void Write(std::string_view APart, char*& ABuffer, DWORD& ALength) {
        if (ABuffer == nullptr) {
            if (ALength == 0) return;   // not asked for
            ABuffer = APart.empty() ? nullptr : const_cast<char*>(APart.data());
            ALength = static_cast<DWORD>(APart.size());
            return;
        }
        std::string Decoded;
        std::string_view Text = APart;
        if (Decoding) {
            if (!Decode(APart, Decoded, true, Mode)) {
                BadEscape = true;
                return;
            }
            Text = Decoded;
        }
        if (Text.size() + 1 > ALength) {
            ALength = static_cast<DWORD>(Text.size() + 1);
            TooSmall = true;
            return;
        }
        if (!Text.empty()) std::memcpy(ABuffer, Text.data(), Text.size());
        ABuffer[Text.size()] = '\0';
        ALength = static_cast<DWORD>(Text.size());
    }
};

BOOL Fail(DWORD ACode) {
    platform::SetLastError(ACode);
    return FALSE;
}

// ---- Combining -----------------------------------------------------------------------------------

// RFC 3986 §5.2.4.
std::string RemoveDotSegments(std::string_view AInput) {
    std::string In(AInput);
    std::string Out;
    while (!In.empty()) {
        if (In.rfind("../", 0) == 0) {
            In.erase(0, 3);
        } else if (In.rfind("./", 0) == 0) {
            In.erase(0, 2);
        } else if (In.rfind("/./", 0) == 0) {
            In.erase(0, 2);
        } else if (In == "/.") {
            In = "/";
        } else if (In.rfind("/../", 0) == 0 || In == "/..") {
            In = In.size() == 3 ? std::string("/") : In.substr(3);
            size_t Last = Out.rfind('/');
            Out.erase(Last == std::string::npos ? 0 : Last);
        } else if (In == "." || In == "..") {
            In.clear();
        } else {
            size_t Next = In.find('/', 1);
            if (Next == std::string::npos) Next = In.size();
            Out.append(In, 0, Next);
            In.erase(0, Next);
        }
    }
    return Out;
}

// RFC 3986 §5.2.3.
std::string MergePaths(const TReference& ABase, std::string_view ARelative) {
    // Appended rather than added up: GCC's -Wrestrict misreads a literal + std::string here.
    std::string Out;
    if (ABase.HasAuthority && ABase.Path.empty()) {
        Out = '/';
    } else {
        const size_t Slash = ABase.Path.rfind('/');
        if (Slash != std::string_view::npos) Out = ABase.Path.substr(0, Slash + 1);
    }
    Out += ARelative;
    return Out;
}

// The resolved reference, RFC 3986 §5.2.2 (strict: a scheme in the relative reference is taken as
// given even when it equals the base's) and §5.3 recomposition.
std::string Resolve(const TReference& ABase, const TReference& ARel, bool AKeepDots) {
    auto Dots = [AKeepDots](std::string_view APath) { return AKeepDots ? std::string(APath) : RemoveDotSegments(APath); };
    std::string_view Scheme;
    bool HasAuthority = false;
    std::string_view Authority;
    std::string Path;
    bool HasQuery = false;
    std::string_view Query;
    if (ARel.HasScheme) {
        Scheme = ARel.Scheme;
        HasAuthority = ARel.HasAuthority;
        Authority = ARel.Authority;
        Path = Dots(ARel.Path);
        HasQuery = ARel.HasQuery;
        Query = ARel.Query;
    } else {
        if (ARel.HasAuthority) {
            HasAuthority = true;
            Authority = ARel.Authority;
            Path = Dots(ARel.Path);
            HasQuery = ARel.HasQuery;
            Query = ARel.Query;
        } else {
            if (ARel.Path.empty()) {
                Path = std::string(ABase.Path);
                HasQuery = ARel.HasQuery || ABase.HasQuery;
                Query = ARel.HasQuery ? ARel.Query : ABase.Query;
            } else {
                Path = ARel.Path.front() == '/' ? Dots(ARel.Path) : Dots(MergePaths(ABase, ARel.Path));
                HasQuery = ARel.HasQuery;
                Query = ARel.Query;
            }
            HasAuthority = ABase.HasAuthority;
            Authority = ABase.Authority;
        }
        Scheme = ABase.Scheme;
    }
    std::string Out;
    for (char C : Scheme) Out += (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
    Out += ':';
    if (HasAuthority) {
        Out += "//";
        Out += Authority;
        if (Path.empty()) Path += '/';   // "http://host" names the root, "http://host/"
    }
    Out += Path;
    if (HasQuery) {
        Out += '?';
        Out += Query;
    }
    if (ARel.HasFragment) {
        Out += '#';
        Out += ARel.Fragment;
    }
    return Out;
}

// What the default combination escapes: bytes that may not appear in a URL as they are (RFC 3986
// §2, and the "unsafe" set of RFC 1738 §2.2). A "%" that starts an escape is kept, as the text is
// taken to be escaped already; one that starts none is escaped itself.
bool NeedsEscape(unsigned char C) {
    return C <= 0x20 || C >= 0x7F || std::strchr("<>\"{}|\\^`", C) != nullptr;
}

void AppendEscaped(std::string& AOut, unsigned char C) {
    static const char Hex[] = "0123456789ABCDEF";
    AOut += '%';
    AOut += Hex[C >> 4];
    AOut += Hex[C & 15];
}

// Escapes after the authority (scheme and authority are validated, never rewritten); with
// ABrowserMode only the path, up to the first "?" or "#".
std::string Encode(const std::string& AUrl, size_t AStart, bool ASpacesOnly, bool ABrowserMode) {
    std::string Out = AUrl.substr(0, AStart);
    for (size_t I = AStart; I < AUrl.size(); ++I) {
        unsigned char C = static_cast<unsigned char>(AUrl[I]);
        if (ABrowserMode && (C == '?' || C == '#')) {
            Out.append(AUrl, I, std::string::npos);
            break;
        }
        const bool StrayPercent = C == '%' && (I + 2 >= AUrl.size() || HexValue(AUrl[I + 1]) < 0 || HexValue(AUrl[I + 2]) < 0);
        if (ASpacesOnly ? C == ' ' : NeedsEscape(C) || StrayPercent)
            AppendEscaped(Out, C);
        else
            Out += static_cast<char>(C);
    }
    return Out;
}

// Where the path starts in a URL that Resolve produced.
size_t PathStart(const std::string& AUrl) {
    TReference R = SplitReference(AUrl);
    return static_cast<size_t>(R.Path.data() - AUrl.data());
}

// A base, or the result, must be an absolute URL whose authority (when it has one, or when its
// scheme requires one) is well formed.
bool IsValidAbsolute(const TReference& AUrl) {
    if (!AUrl.HasScheme) return false;
    const TSchemeInfo* Known = FindScheme(AUrl.Scheme);
    if (Known != nullptr && Known->NeedsHost && !AUrl.HasAuthority) return false;
    if (!AUrl.HasAuthority) return true;
    TAuthority Parts;
    if (!SplitAuthority(AUrl.Authority, Parts)) return false;
    return !(Known != nullptr && Known->NeedsHost && Parts.Host.empty());
}

}  // namespace

BOOL InternetCrackUrlA(const char* lpszUrl, DWORD dwUrlLength, DWORD dwFlags, URL_COMPONENTSA* lpUrlComponents) {
    if (lpszUrl == nullptr || lpUrlComponents == nullptr || lpUrlComponents->dwStructSize != sizeof(URL_COMPONENTSA))
        return Fail(ERROR_INVALID_PARAMETER);
    std::string_view Url(lpszUrl, dwUrlLength == 0 ? std::strlen(lpszUrl) : dwUrlLength);

    // Control bytes never belong in a URL; refusing them here keeps them off the request line.
    if (Url.empty() || HasControl(Url)) return Fail(ERROR_INTERNET_INVALID_URL);
    TReference Ref = SplitReference(Url);
    if (!Ref.HasScheme) return Fail(ERROR_INTERNET_INVALID_URL);
    const TSchemeInfo* Scheme = FindScheme(Ref.Scheme);
    if (Scheme == nullptr) {
        lpUrlComponents->nScheme = INTERNET_SCHEME_UNKNOWN;
        return Fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    }

    TAuthority Authority;
    std::string_view Path = Ref.Path;
    if (Ref.HasAuthority) {
        if (!SplitAuthority(Ref.Authority, Authority)) return Fail(ERROR_INTERNET_INVALID_URL);
        if (Scheme->NeedsHost && Authority.Host.empty()) return Fail(ERROR_INTERNET_INVALID_URL);
    } else if (Scheme->NeedsHost) {
        return Fail(ERROR_INTERNET_INVALID_URL);
    }
    // Query and fragment travel together, each with its mark: "?a=1#x".
    std::string_view Extra;
    if (Ref.HasQuery || Ref.HasFragment) {
        const char* From = Ref.HasQuery ? Ref.Query.data() - 1 : Ref.Fragment.data() - 1;
        Extra = std::string_view(From, static_cast<size_t>(Url.data() + Url.size() - From));
    }
    if (!Scheme->NeedsHost && !Ref.HasAuthority) {
        // An opaque form such as "mailto:a@b?subject=x": everything after the colon is the path.
        Path = Url.substr(Ref.Scheme.size() + 1);
        Extra = {};
    }

    TPartWriter Writer{(dwFlags & (ICU_ESCAPE | ICU_DECODE)) != 0};
    URL_COMPONENTSA& C = *lpUrlComponents;
    C.nScheme = Scheme->Number;
    C.nPort = Authority.HasPort && !Authority.Port.empty() ? static_cast<INTERNET_PORT>(Authority.PortNumber)
                                                           : Scheme->DefaultPort;
    // The scheme is given as written; escapes are decoded in every other part.
    TPartWriter SchemeWriter;
    SchemeWriter.Write(Ref.Scheme, C.lpszScheme, C.dwSchemeLength);
    Writer.Write(Authority.Host, C.lpszHostName, C.dwHostNameLength);
    Writer.Write(Authority.UserName, C.lpszUserName, C.dwUserNameLength);
    Writer.Write(Authority.Password, C.lpszPassword, C.dwPasswordLength);
    // Path and extra information decode only what cannot change how they split.
    Writer.Mode = TDecode::PathSafe;
    Writer.Write(Path, C.lpszUrlPath, C.dwUrlPathLength);
    Writer.Write(Extra, C.lpszExtraInfo, C.dwExtraInfoLength);
    if (Writer.BadEscape) return Fail(ERROR_INTERNET_INVALID_URL);
    if (Writer.TooSmall || SchemeWriter.TooSmall) return Fail(ERROR_INSUFFICIENT_BUFFER);
    return TRUE;
}

BOOL InternetCombineUrlA(const char* lpszBaseUrl, const char* lpszRelativeUrl, char* lpszBuffer,
                         DWORD* lpdwBufferLength, DWORD dwFlags) {
    if (lpszBaseUrl == nullptr || lpszRelativeUrl == nullptr || lpdwBufferLength == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    std::string BaseText = lpszBaseUrl;
    std::string RelativeText = lpszRelativeUrl;
    if ((dwFlags & ICU_DECODE) != 0) {
        // Whatever this decodes to is checked below like raw input: control bytes fail.
        std::string Decoded;
        Decode(lpszBaseUrl, Decoded, false);
        BaseText = Decoded;
        Decode(lpszRelativeUrl, Decoded, false);
        RelativeText = Decoded;
    }

    TReference Relative = SplitReference(RelativeText);
    TReference Base = SplitReference(BaseText);
    // A full URL as the relative text does not need the base, so only a base that is used must be
    // valid; its host is checked before anything is escaped.
    if (!Relative.HasScheme && (HasControl(BaseText) || !IsValidAbsolute(Base))) return Fail(ERROR_INTERNET_INVALID_URL);

    std::string Url = Resolve(Base, Relative, (dwFlags & ICU_NO_META) != 0);
    TReference Result = SplitReference(Url);
    if (!IsValidAbsolute(Result)) return Fail(ERROR_INTERNET_INVALID_URL);
    if ((dwFlags & ICU_NO_ENCODE) == 0)
        Url = Encode(Url, PathStart(Url), (dwFlags & ICU_ENCODE_SPACES_ONLY) != 0, (dwFlags & ICU_BROWSER_MODE) != 0);
    // Raw control bytes left by a mode that does not escape them would make a URL that cannot be
    // parsed again, and could end up on a request line.
    if (HasControl(Url) || Url.find('\0') != std::string::npos) return Fail(ERROR_INTERNET_INVALID_URL);

    DWORD Needed = static_cast<DWORD>(Url.size() + 1);
    if (lpszBuffer == nullptr || *lpdwBufferLength < Needed) {
        *lpdwBufferLength = Needed;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(lpszBuffer, Url.c_str(), Needed);
    *lpdwBufferLength = Needed - 1;
    return TRUE;
}

}  // namespace transport
