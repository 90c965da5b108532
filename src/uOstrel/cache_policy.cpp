// The HTTP cache's decisions over header lines (RFC 9111, a private cache).
#include "uOstrel/cache_policy.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>

#include "common/text.h"

namespace uOstrel::cache {

namespace {

// A field line's name and value, or false for a line that is none (the status line, say).
bool SplitField(std::string_view ALine, std::string_view& AName, std::string_view& AValue) {
    // A status line such as "HTTP/1.1 200 OK" has no colon, and one whose reason text holds a
    // colon still fails at the blank check below.
    const size_t Colon = ALine.find(':');
    if (Colon == std::string_view::npos || Colon == 0) return false;
    AName = ALine.substr(0, Colon);
    AValue = ALine.substr(Colon + 1);
    // Both outputs are already set when this check fails, so callers read them only after true.
    // They are views into ALine and last no longer than the line does.
    return AName.find(' ') == std::string_view::npos && AName.find('\t') == std::string_view::npos;
}

// Calls AVisit with each comma-separated element of AValue, trimmed; commas inside quotes stay.
template <typename F>
void ForEachElement(std::string_view AValue, F&& AVisit) {
    size_t Start = 0;
    bool Quoted = false;
    for (size_t I = 0; I <= AValue.size(); ++I) {
        if (I < AValue.size() && AValue[I] == '"') Quoted = !Quoted;
        if (I == AValue.size() || (AValue[I] == ',' && !Quoted)) {
            const std::string Element = common::TrimBlanks(AValue.substr(Start, I - Start));
            // Empty elements are dropped: "a,,b" yields a and b, and an empty value makes no call
            // at all.
            if (!Element.empty()) AVisit(Element);
            Start = I + 1;
        }
    }
}

// A delta-seconds value (RFC 9111 §1.2.2); a value too large for the type counts as the largest.
int64_t DeltaSeconds(std::string_view AText) {
    // The quoted form is accepted as well, so "60" in quotes counts as 60.
    if (AText.size() >= 2 && AText.front() == '"' && AText.back() == '"') AText = AText.substr(1, AText.size() - 2);
    // -1 stands for "no number", which callers tell from a real 0. A sign or a fraction gives the
    // same result through the digit check.
    if (AText.empty()) return -1;
    int64_t Value = 0;
    for (char C : AText) {
        if (!common::IsDigitAscii(C)) return -1;
        // The check comes before the multiplication. The bound is 214748363, so the largest value
        // built digit by digit is 2147483639; one more digit after 214748364 already returns
        // 2147483647. Sums of such values stay far below the int64_t limit.
        if (Value > (std::numeric_limits<int32_t>::max() - 9) / 10) return std::numeric_limits<int32_t>::max();
        Value = Value * 10 + (C - '0');
    }
    return Value;
}

// Fields a 304 does not replace in the stored response (RFC 9111 §3.1, §3.2).
bool KeptOn304(std::string_view AName) {
    // Freshened asks this both when it collects names and when it appends lines, so a field listed
    // here keeps its stored line and the 304's line is dropped.
    for (const char* Name : {"Content-Length", "Content-MD5", "Connection", "Keep-Alive", "Transfer-Encoding", "TE", "Upgrade",
                             "Trailer", "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authentication-Info",
                             "Content-Encoding", "Content-Range"})
        if (common::SameTextAscii(AName, Name)) return true;
    return false;
}

// Host and the rest of an absolute URL's authority: "scheme://[userinfo@]host[:port]/...".
std::string HostOf(std::string_view AUrl) {
    const size_t Scheme = AUrl.find("://");
    if (Scheme == std::string_view::npos) return {};
    std::string_view Rest = AUrl.substr(Scheme + 3);
    // The authority is cut off before the search for '@', otherwise an '@' in the path or query
    // would be taken for the end of the userinfo.
    Rest = Rest.substr(0, Rest.find_first_of("/?#"));
    if (const size_t At = Rest.rfind('@'); At != std::string_view::npos) Rest = Rest.substr(At + 1);
    // A bracketed IPv6 address holds colons of its own, so it is kept through ']'. Without a
    // closing bracket find returns npos, npos + 1 wraps to 0, and the host comes out empty.
    if (!Rest.empty() && Rest.front() == '[') return common::LowerAscii(Rest.substr(0, Rest.find(']') + 1));
    return common::LowerAscii(Rest.substr(0, Rest.find(':')));
}

}  // namespace

// Joins the values of repeated fields with ", " in line order, so two Cache-Control lines read as
// one list. The result is empty both for a missing field and for one with a blank value; HasField
// tells the two apart.
std::string FieldValue(const THeaderLines& ALines, std::string_view AName) {
    std::string Out;
    std::string_view Name, Value;
    for (const std::string& Line : ALines) {
        if (!SplitField(Line, Name, Value) || !common::SameTextAscii(Name, AName)) continue;
        const std::string Trimmed = common::TrimBlanks(Value);
        if (!Out.empty()) Out += ", ";
        Out += Trimmed;
    }
    return Out;
}

bool HasField(const THeaderLines& ALines, std::string_view AName) {
    std::string_view Name, Value;
    for (const std::string& Line : ALines)
        if (SplitField(Line, Name, Value) && common::SameTextAscii(Name, AName)) return true;
    return false;
}

// Returns 0 when the first line is no status line with three digits after its first space.
// Understood accepts no 0, so Storable refuses such a response.
uint32_t StatusOf(const THeaderLines& ALines) {
    if (ALines.empty() || !common::StartsWithTextAscii(ALines.front(), "HTTP/")) return 0;
    const std::string& Line = ALines.front();
    const size_t Space = Line.find(' ');
    // Three characters must follow the space: "HTTP/2 200" has its space at 6 and a size of 10,
    // which is just enough.
    if (Space == std::string::npos || Line.size() < Space + 4) return 0;
    uint32_t Code = 0;
    for (size_t I = Space + 1; I < Space + 4; ++I) {
        if (!common::IsDigitAscii(Line[I])) return 0;
        Code = Code * 10 + static_cast<uint32_t>(Line[I] - '0');
    }
    return Code;
}

THeaderLines SplitLines(std::string_view ABlock) {
    THeaderLines Lines;
    common::ForEachCrLfLine(ABlock, [&Lines](std::string_view ALine) { Lines.emplace_back(ALine); });
    return Lines;
}

// Each line gets its line end, the last one too, but the blank line that closes a header block is
// not added.
std::string JoinLines(const THeaderLines& ALines) {
    std::string Out;
    for (const std::string& Line : ALines) Out += Line + "\r\n";
    return Out;
}

TCacheControl ParseCacheControl(std::string_view AValue) {
    TCacheControl Out;
    ForEachElement(AValue, [&Out](const std::string& AElement) {
        const size_t Equals = AElement.find('=');
        // Without '=' Equals is npos, and substr then takes the whole element as the name.
        const std::string Name = common::LowerAscii(common::TrimBlanks(std::string_view(AElement).substr(0, Equals)));
        const std::string_view Argument =
            Equals == std::string::npos ? std::string_view() : std::string_view(AElement).substr(Equals + 1);
        // Names not tested here are passed over. That includes s-maxage, which is addressed to
        // shared caches.
        if (Name == "no-store") Out.NoStore = true;
        else if (Name == "no-cache") Out.NoCache = true;   // with field names too: the whole response
        else if (Name == "private") Out.Private = true;
        else if (Name == "public") Out.Public = true;
        else if (Name == "must-revalidate") Out.MustRevalidate = true;
        else if (Name == "max-age") {
            // A malformed max-age makes the response stale (RFC 9111 §4.2.1).
            const int64_t Seconds = DeltaSeconds(common::TrimBlanks(Argument));
            // A negative MaxAge means none was given, so the first max-age wins: "max-age=60,
            // max-age=5" gives 60. "max-age=abc" and a bare "max-age" give 0, which also blocks
            // the fall back to Expires in FreshnessLifetime.
            if (Out.MaxAge < 0) Out.MaxAge = Seconds < 0 ? 0 : Seconds;
        }
    });
    return Out;
}

TCacheControl CacheControlOf(const THeaderLines& ALines, bool AIsRequest) {
    TCacheControl Out = ParseCacheControl(FieldValue(ALines, "Cache-Control"));
    if (AIsRequest && !HasField(ALines, "Cache-Control")) {
        ForEachElement(FieldValue(ALines, "Pragma"), [&Out](const std::string& AElement) {
            if (common::SameTextAscii(AElement, "no-cache")) Out.NoCache = true;
        });
    }
    return Out;
}

int64_t ParseHttpDate(std::string_view AText) {
    const std::string Text = common::TrimBlanks(AText);
    if (Text.empty() || Text.size() > 64) return -1;
    // curl_getdate needs a terminated string, hence the copy in Text. It returns -1 for text it
    // cannot read, and dates before 1970 are turned into -1 as well.
    const time_t Value = curl_getdate(Text.c_str(), nullptr);
    // Up to the year 5000, so that differences of dates cannot overflow.
    return Value < 0 || Value >= 100000000000 ? -1 : static_cast<int64_t>(Value);
}

std::string FormatHttpDate(int64_t ASeconds) {
    // The names are written out: strftime's would follow the program's locale.
    static constexpr const char* Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t When = static_cast<time_t>(ASeconds);
    struct tm Parts {};
    // The year must fit the four digits of the format; otherwise the result is empty. The usual
    // text, "Thu, 01 Jan 1970 00:00:00 GMT" for 0, takes 29 characters of the buffer.
    if (!gmtime_r(&When, &Parts) || Parts.tm_year + 1900 > 9999 || Parts.tm_year + 1900 < 0) return {};
    char Text[40];
    std::snprintf(Text, sizeof Text, "%s, %02d %s %04d %02d:%02d:%02d GMT", Days[Parts.tm_wday], Parts.tm_mday,
                  Months[Parts.tm_mon], Parts.tm_year + 1900, Parts.tm_hour, Parts.tm_min, Parts.tm_sec);
    return Text;
}

// These statuses may be stored without any explicit freshness and may get a heuristic lifetime.
// 206 is in neither this list nor that of Understood, so partial responses are not stored.
bool CacheableByDefault(uint32_t AStatus) {
    switch (AStatus) {
    case 200: case 203: case 204: case 300: case 301: case 308: case 404: case 405: case 410: case 414: case 501:
        return true;
    default:
        return false;
    }
}

// The statuses added here need an explicit sign in the response: a 302 is stored with max-age,
// Expires, public or private, but not on its own. 304 is absent, as it updates a stored response
// through Freshened instead.
bool Understood(uint32_t AStatus) {
    if (CacheableByDefault(AStatus)) return true;
    switch (AStatus) {
    case 302: case 303: case 307: case 400: case 403: case 500: case 502: case 503: case 504:
        return true;
    default:
        return false;
    }
}

bool Storable(std::string_view AMethod, const THeaderLines& ARequest, const THeaderLines& AResponse) {
    if (AMethod != "GET" && AMethod != "HEAD") return false;
    const uint32_t Status = StatusOf(AResponse);
    if (!Understood(Status)) return false;
    const TCacheControl Request = CacheControlOf(ARequest, true);
    const TCacheControl Response = CacheControlOf(AResponse, false);
    // no-cache does not prevent storing: UseOf reports it later as MustValidate.
    if (Request.NoStore || Response.NoStore) return false;
    if (VaryNames(AResponse) == "*") return false;   // it could never be selected again
    // Private responses and those to requests with Authorization are stored: this is a private
    // cache. One of these makes a response storable (RFC 9111 §3 list).
    return Response.MaxAge >= 0 || HasField(AResponse, "Expires") || Response.Public || Response.Private ||
           CacheableByDefault(Status);
}

// The sources are tried in order: max-age, then Expires, then the heuristic. Each one that is
// present settles the result, even when its value is malformed and yields 0.
int64_t FreshnessLifetime(const THeaderLines& AResponse, int64_t AResponseTime, bool AHeuristic) {
    const TCacheControl Control = CacheControlOf(AResponse, false);
    if (Control.MaxAge >= 0) return Control.MaxAge;
    int64_t Date = ParseHttpDate(FieldValue(AResponse, "Date"));
    // Without a readable Date the time of receipt stands in for it, as it does in CurrentAge; the
    // two must agree, since UseOf compares their results.
    if (Date < 0) Date = AResponseTime;
    if (HasField(AResponse, "Expires")) {
        // An invalid Expires, "0" say, means already expired.
        const int64_t Expires = ParseHttpDate(FieldValue(AResponse, "Expires"));
        // Expires is measured against the server's own Date, so a wrong local clock does not
        // change the lifetime. Date 1000 and Expires 1600 give 600.
        return Expires < 0 ? 0 : std::max<int64_t>(0, Expires - Date);
    }
    if (!AHeuristic || !CacheableByDefault(StatusOf(AResponse))) return 0;
    const int64_t Modified = ParseHttpDate(FieldValue(AResponse, "Last-Modified"));
    // A missing or unreadable Last-Modified gives -1 and ends here, as does one that is not older
    // than Date.
    if (Modified < 0 || Modified >= Date) return 0;
    // A tenth of the time since the last change: a page modified 100 days before Date stays fresh
    // for 10 days.
    return (Date - Modified) / 10;
}

// Takes the larger of two estimates of the age on arrival and adds the time spent in the cache.
// With Date 1001, Age 30, request at 1000, response at 1004 and now 1100, the estimates are 3 and
// 30 + 4 = 34, the resident time is 96, and the age is 130.
int64_t CurrentAge(const THeaderLines& AResponse, int64_t ARequestTime, int64_t AResponseTime, int64_t ANow) {
    int64_t Date = ParseHttpDate(FieldValue(AResponse, "Date"));
    if (Date < 0) Date = AResponseTime;
    // A list counts by its first member, and a value that is no delta-seconds is ignored (RFC 9111 §5.1).
    std::string First;
    ForEachElement(FieldValue(AResponse, "Age"), [&First](const std::string& AElement) {
        if (First.empty()) First = AElement;
    });
    int64_t AgeValue = DeltaSeconds(First);
    if (AgeValue < 0) AgeValue = 0;
    const int64_t ApparentAge = std::max<int64_t>(0, AResponseTime - Date);
    // The whole round trip is added to Age, because it is unknown when in between the sender
    // computed it. The clamps to 0 here and around it cover a clock that was set back.
    const int64_t ResponseDelay = std::max<int64_t>(0, AResponseTime - ARequestTime);
    const int64_t CorrectedAgeValue = AgeValue + ResponseDelay;
    const int64_t CorrectedInitialAge = std::max(ApparentAge, CorrectedAgeValue);
    const int64_t ResidentTime = std::max<int64_t>(0, ANow - AResponseTime);
    return CorrectedInitialAge + ResidentTime;
}

THeaderLines WithoutHopFields(const THeaderLines& ALines) {
    std::vector<std::string> Listed{"Connection", "Keep-Alive", "Proxy-Connection", "TE", "Transfer-Encoding", "Upgrade"};
    // Connection can name further fields meant for this hop: "Connection: close, X-Trace" drops
    // X-Trace too. Lines that are no fields, such as the status line, pass through.
    ForEachElement(FieldValue(ALines, "Connection"), [&Listed](const std::string& AElement) { Listed.push_back(AElement); });
    THeaderLines Out;
    std::string_view Name, Value;
    for (const std::string& Line : ALines) {
        const bool Hop = SplitField(Line, Name, Value) &&
                         std::any_of(Listed.begin(), Listed.end(),
                                     [Name](const std::string& L) { return common::SameTextAscii(L, Name); });
        if (!Hop) Out.push_back(Line);
    }
    return Out;
}

// The names are collected first and the lines appended last, so a 304 with two lines of one name
// replaces all stored lines of that name and keeps both of its own.
THeaderLines Freshened(const THeaderLines& AStored, const THeaderLines& ANotModified) {
    std::vector<std::string> Replaced;   // names the 304 carries, as it spells them
    std::string_view Name, Value;
    for (const std::string& Line : ANotModified)
        if (SplitField(Line, Name, Value) && !KeptOn304(Name)) Replaced.emplace_back(Name);
    const auto IsReplaced = [&Replaced](std::string_view AName) {
        return std::any_of(Replaced.begin(), Replaced.end(),
                           [AName](const std::string& R) { return common::SameTextAscii(R, AName); });
    };
    THeaderLines Out;
    // The stored status line is no field and therefore stays, so the result still has the stored
    // status and not 304.
    for (const std::string& Line : AStored)
        if (!SplitField(Line, Name, Value) || !IsReplaced(Name)) Out.push_back(Line);
    // The 304's status line fails SplitField and is left out here.
    for (const std::string& Line : ANotModified)
        if (SplitField(Line, Name, Value) && !KeptOn304(Name)) Out.push_back(Line);
    return Out;
}

// An ETag in the 304 decides alone; Last-Modified is looked at only without one. If the 304
// carries neither, it is taken to mean the stored response.
bool Identifies(const THeaderLines& ANotModified, const THeaderLines& AStored) {
    const std::string ETag = FieldValue(ANotModified, "ETag");
    if (!ETag.empty()) {
        const std::string Stored = FieldValue(AStored, "ETag");
        const auto Opaque = [](std::string_view AValue) {
            return common::StartsWithTextAscii(AValue, "W/") ? AValue.substr(2) : AValue;
        };
        // A strong tag must match exactly, so "a" does not match a stored W/"a". A weak tag
        // compares without the prefix, so W/"a" matches both.
        if (!common::StartsWithTextAscii(ETag, "W/")) return ETag == Stored;
        return !Stored.empty() && Opaque(ETag) == Opaque(Stored);
    }
    if (HasField(ANotModified, "Last-Modified")) {
        const int64_t Modified = ParseHttpDate(FieldValue(ANotModified, "Last-Modified"));
        // Dates compare as times, not as text. An unreadable date in the 304 is no match, even if
        // the stored one is unreadable too.
        return Modified >= 0 && Modified == ParseHttpDate(FieldValue(AStored, "Last-Modified"));
    }
    return true;
}

// All old Age lines are dropped and one is added at the end, so the result has a single Age.
THeaderLines WithAge(const THeaderLines& ALines, int64_t AAge) {
    THeaderLines Out;
    std::string_view Name, Value;
    for (const std::string& Line : ALines)
        if (!SplitField(Line, Name, Value) || !common::SameTextAscii(Name, "Age")) Out.push_back(Line);
    Out.push_back("Age: " + std::to_string(std::max<int64_t>(0, AAge)));
    return Out;
}

std::string VaryNames(const THeaderLines& AResponse) {
    std::vector<std::string> Names;
    bool Star = false;
    ForEachElement(FieldValue(AResponse, "Vary"), [&](const std::string& AElement) {
        if (AElement == "*") Star = true;
        Names.push_back(common::LowerAscii(AElement));
    });
    // A star anywhere in the list makes the other names irrelevant, and Storable compares with
    // exactly this text.
    if (Star) return "*";
    // Sorting brings equal names together, which unique needs, and makes the result independent of
    // order and case: "Accept-Encoding, Accept" and "accept,accept-encoding" both give
    // "accept,accept-encoding".
    std::sort(Names.begin(), Names.end());
    Names.erase(std::unique(Names.begin(), Names.end()), Names.end());
    std::string Out;
    for (const std::string& Name : Names) Out += (Out.empty() ? "" : ",") + Name;
    return Out;
}

std::string VariantOf(std::string_view AVaryNames, const std::function<std::string(const std::string&)>& ARequestField) {
    std::string Out;
    ForEachElement(AVaryNames, [&](const std::string& AName) {
        // Values compare after the whitespace between elements is normalised (RFC 9111 §4.1).
        std::string Normal;
        ForEachElement(ARequestField(AName), [&Normal](const std::string& AElement) {
            Normal += (Normal.empty() ? "" : ",") + AElement;
        });
        // One line per name, in the format VariantValue reads back. "text/html,  text/plain" for
        // accept becomes "accept: text/html,text/plain"; an empty field still gets its line, with
        // nothing after the blank.
        Out += AName + ": " + Normal + "\n";
    });
    return Out;
}

std::string VariantValue(std::string_view AVariant, std::string_view AName) {
    // The colon and blank belong to the prefix, so accept does not match the line of
    // accept-language. The comparison is case-sensitive, so AName must be spelled as in the
    // variant, which is lower case for names from VaryNames.
    const std::string Prefix = std::string(AName) + ": ";
    size_t Start = 0;
    while (Start < AVariant.size()) {
        size_t End = AVariant.find('\n', Start);
        if (End == std::string_view::npos) End = AVariant.size();
        const std::string_view Line = AVariant.substr(Start, End - Start);
        if (Line.substr(0, Prefix.size()) == Prefix) return std::string(Line.substr(Prefix.size()));
        Start = End + 1;
    }
    // A name that is not found and a field recorded as empty give the same result.
    return {};
}

TUse UseOf(const THeaderLines& AResponse, int64_t ARequestTime, int64_t AResponseTime, int64_t ANow, bool AHeuristic) {
    TUse Use;
    const TCacheControl Control = CacheControlOf(AResponse, false);
    Use.Age = CurrentAge(AResponse, ARequestTime, AResponseTime, ANow);
    // The comparison is strict: a lifetime of 60 is stale at age 60, and a lifetime of 0 is never
    // fresh because the age is not negative.
    Use.Fresh = FreshnessLifetime(AResponse, AResponseTime, AHeuristic) > Use.Age;
    // This is independent of Fresh: "no-cache, max-age=60" sets both at age 10, so a caller has to
    // look at the two together.
    Use.MustValidate = Control.NoCache;
    Use.MustRevalidate = Control.MustRevalidate;
    Use.HasValidator = HasField(AResponse, "ETag") || HasField(AResponse, "Last-Modified");
    return Use;
}

// Returns complete lines, each with its line end, or nothing without a usable validator. The date
// is sent back as the server wrote it, without being parsed and formatted again.
std::string ConditionalFields(const THeaderLines& AStored) {
    std::string Out;
    // Values come from a stored response: one with a line break could add fields of its own.
    const std::string ETag = FieldValue(AStored, "ETag");
    if (!ETag.empty() && !common::HasLineBreakOrNul(ETag)) Out += "If-None-Match: " + ETag + "\r\n";
    const std::string Modified = FieldValue(AStored, "Last-Modified");
    if (!Modified.empty() && !common::HasLineBreakOrNul(Modified)) Out += "If-Modified-Since: " + Modified + "\r\n";
    return Out;
}

std::string NormalUrl(std::string_view AUrl) {
    const size_t SchemeEnd = AUrl.find("://");
    if (SchemeEnd == std::string_view::npos) return {};
    const std::string Scheme = common::LowerAscii(AUrl.substr(0, SchemeEnd));
    if (Scheme != "http" && Scheme != "https") return {};
    std::string_view Rest = AUrl.substr(SchemeEnd + 3);
    Rest = Rest.substr(0, Rest.find('#'));
    const size_t PathAt = Rest.find_first_of("/?");
    std::string_view Authority = Rest.substr(0, PathAt);
    const std::string_view Path = PathAt == std::string_view::npos ? std::string_view() : Rest.substr(PathAt);
    if (const size_t At = Authority.rfind('@'); At != std::string_view::npos) Authority = Authority.substr(At + 1);
    std::string_view Host = Authority, Port;
    const size_t Bracket = Authority.find(']');
    // The search starts at ']' when there is one, so that in "[::1]:8080" the colons of the
    // address are not taken for the start of the port.
    const size_t Colon = Authority.find(':', Bracket == std::string_view::npos ? 0 : Bracket);
    if (Colon != std::string_view::npos) {
        Host = Authority.substr(0, Colon);
        Port = Authority.substr(Colon + 1);
    }
    if (Host.empty()) return {};
    std::string Out = Scheme + "://" + common::LowerAscii(Host) + ":" +
                      (Port.empty() ? std::string(Scheme == "https" ? "443" : "80") : std::string(Port));
    if (Path.empty() || Path.front() == '?') Out += "/";
    Out += Path;
    return Out;
}

// Resolves ALocation against ABase and returns it in the form of NormalUrl, or empty when it leads
// to another host. HostOf leaves out scheme and port, so a move from http to https on one host is
// accepted.
std::string SameHostTarget(const std::string& ABase, std::string_view ALocation) {
    const std::string Location = common::TrimBlanks(ALocation);
    if (Location.empty()) return {};
    const size_t Scheme = ABase.find("://");
    if (Scheme == std::string::npos) return {};
    // The search skips the two slashes after the scheme; Origin then ends just before the path.
    const size_t PathAt = ABase.find('/', Scheme + 3);
    const std::string Origin = ABase.substr(0, PathAt);
    std::string Target;
    if (Location.find("://") != std::string::npos) Target = Location;
    else if (Location.rfind("//", 0) == 0) Target = ABase.substr(0, Scheme + 1) + Location;
    else if (Location.front() == '/') Target = Origin + Location;
    else {
        std::string Path = PathAt == std::string::npos ? "/" : ABase.substr(PathAt);
        Path = Path.substr(0, Path.find('?'));
        Target = Origin + Path.substr(0, Path.rfind('/') + 1) + Location;
    }
    Target = Target.substr(0, Target.find('#'));
    // The test for empty is needed because two URLs without a readable host would otherwise count
    // as equal.
    if (HostOf(Target).empty() || HostOf(Target) != HostOf(ABase)) return {};
    return NormalUrl(Target);
}

}  // namespace uOstrel::cache
