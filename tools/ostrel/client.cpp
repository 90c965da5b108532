// The transfers through TOstrel. Everything a transfer learns comes from its component's events,
// which run on this thread from the message loop below; the loop also watches for Ctrl-C and the
// clock (-m, the waits between retries). Redirects are followed here rather than by the
// component, so that -i, -D, --max-redirs and curl's change of method on a redirect are the
// tool's to get right.
#include "client.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <ostrel/uOstrel.h>

#include "progress.h"
#include "terminal.h"

#ifndef OSTREL_TOOL_VERSION
// The fallback has to stay a string literal, because Configure joins it to "ostrel/" by literal
// concatenation to make the default User-Agent.
#define OSTREL_TOOL_VERSION "0"
#endif

namespace ostrel_tool {

namespace {

using TClock = std::chrono::steady_clock;

constexpr uint32_t NoError = 0;
constexpr uint32_t Pending = ERROR_IO_PENDING;   // an accepted asynchronous operation, never an error
constexpr uint32_t GaveUpAuth = ERROR_INTERNET_OPERATION_CANCELLED;   // authentication given up: no OnRequestComplete follows

// Folds a message to one line: a run of CR and LF bytes becomes a single space, none is put at the
// start, and trailing spaces are cut. "a\r\n\r\nb\n" becomes "a b". Printable runs last, on the
// folded line, so it doesn't see the line breaks.
std::string OneLine(const std::string& AText) {
    std::string Line;
    for (const char C : AText) {
        if (C == '\r' || C == '\n') {
            if (!Line.empty() && Line.back() != ' ') Line += ' ';
        } else {
            Line += C;
        }
    }
    while (!Line.empty() && Line.back() == ' ') Line.pop_back();
    return Printable(Line);
}

bool Contains(const std::string& AText, const char* APart) { return AText.find(APart) != std::string::npos; }

// True when the line is a header of this name, in any letter case. The separator must follow the
// name directly, so "Accept-Language: x" does not count as "Accept". A ';' is taken as well as a
// ':' because curl's "Name;" form asks for a header with an empty value. The size test comes first
// so that ALine[Length] is a real character.
bool SameName(const std::string& ALine, const char* AName) {
    const size_t Length = std::strlen(AName);
    return ALine.size() > Length && strncasecmp(ALine.c_str(), AName, Length) == 0 &&
           (ALine[Length] == ':' || ALine[Length] == ';');
}

// Used before the tool adds a line of its own, so that a -H header of the same name replaces the
// tool's version instead of being sent beside it.
bool HeaderGiven(const std::vector<std::string>& AHeaders, const char* AName) {
    return std::any_of(AHeaders.begin(), AHeaders.end(), [&](const std::string& L) { return SameName(L, AName); });
}

// Three bytes become four characters, and a remainder of one or two bytes is padded with '='. For
// "Ma" (0x4D, 0x61) V is 0x4D6100, whose six-bit groups 19, 22 and 4 give "TWE=". The uint8_t
// casts matter: a plain char may be negative, and its sign bits would spill over the other bytes
// in the OR.
std::string Base64(const std::string& AText) {
    static const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string Out;
    size_t I = 0;
    for (; I + 2 < AText.size(); I += 3) {
        const uint32_t V = (uint8_t(AText[I]) << 16) | (uint8_t(AText[I + 1]) << 8) | uint8_t(AText[I + 2]);
        Out += Alphabet[V >> 18];
        Out += Alphabet[(V >> 12) & 63];
        Out += Alphabet[(V >> 6) & 63];
        Out += Alphabet[V & 63];
    }
    if (I + 1 == AText.size()) {
        const uint32_t V = uint8_t(AText[I]) << 16;
        Out += Alphabet[V >> 18];
        Out += Alphabet[(V >> 12) & 63];
        Out += "==";
    } else if (I + 2 == AText.size()) {
        const uint32_t V = (uint8_t(AText[I]) << 16) | (uint8_t(AText[I + 1]) << 8);
        Out += Alphabet[V >> 18];
        Out += Alphabet[(V >> 12) & 63];
        Out += Alphabet[(V >> 6) & 63];
        Out += '=';
    }
    return Out;
}

// The parts of a URL that redirects and the -v lines need.
struct TUrl {
    std::string Scheme, Host, Port, Path;   // Path with its query
    bool Valid = false;
};

TUrl SplitUrl(const std::string& AUrl) {
    TUrl U;
    const size_t Sep = AUrl.find("://");
    if (Sep == std::string::npos) return U;
    U.Scheme = AUrl.substr(0, Sep);
    for (char& C : U.Scheme) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    const size_t Start = Sep + 3;
    const size_t End = AUrl.find_first_of("/?#", Start);
    std::string Authority = AUrl.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
    // User info ends at the last '@' of the authority. It is removed before the port is looked
    // for, since the colon in "user:password@host" would otherwise be taken for the one before the
    // port.
    if (const size_t At = Authority.rfind('@'); At != std::string::npos) Authority.erase(0, At + 1);
    // An IPv6 host is full of colons, so the search for the port starts at the closing bracket:
    // "[::1]:8080" splits into "[::1]" and "8080". The brackets stay in Host.
    const size_t Bracket = Authority.find(']');
    const size_t Colon = Authority.find(':', Bracket == std::string::npos ? 0 : Bracket);
    U.Host = Authority.substr(0, Colon);
    U.Port = Colon == std::string::npos ? (U.Scheme == "https" ? "443" : "80") : Authority.substr(Colon + 1);
    U.Path = End == std::string::npos ? "/" : AUrl.substr(End);
    if (U.Path[0] != '/') U.Path = "/" + U.Path;
    U.Path = U.Path.substr(0, U.Path.find('#'));
    U.Valid = !U.Host.empty();
    return U;
}

// A Location against the URL it came from (RFC 3986 5.2, the common cases).
std::string Resolve(const std::string& ABase, std::string ALocation) {
    ALocation = ALocation.substr(0, ALocation.find('#'));
    const size_t Sep = ALocation.find("://");
    if (Sep != std::string::npos && ALocation.find_first_of("/?") > Sep) return ALocation;
    // A scheme without slashes, such as "mailto:x", also stands by itself. Returning it unchanged
    // lets EndHop see that it is neither http nor https and refuse it.
    if (ALocation.find(':') != std::string::npos && ALocation.find(':') < ALocation.find_first_of("/?")) return ALocation;
    const size_t BaseSep = ABase.find("://");
    if (ALocation.rfind("//", 0) == 0) return ABase.substr(0, BaseSep + 1) + ALocation;
    const size_t PathStart = ABase.find_first_of("/?#", BaseSep + 3);
    const std::string Origin = ABase.substr(0, PathStart);
    if (!ALocation.empty() && ALocation[0] == '/') return Origin + ALocation;
    std::string Path = PathStart == std::string::npos ? "/" : ABase.substr(PathStart);
    Path = Path.substr(0, Path.find_first_of("?#"));
    if (ALocation.empty()) return ABase.substr(0, ABase.find('#'));
    if (ALocation[0] == '?') return Origin + Path + ALocation;
    // A relative path replaces what follows the last slash of the base path. From "/a/b/c", "../d"
    // first becomes "/a/b/../d", and the loop below reduces that to "/a/d".
    Path = Path.substr(0, Path.rfind('/') + 1) + ALocation;
    // Remove the dot segments.
    std::vector<std::string> Segments;
    std::string Query;
    // The query is set aside first, so that slashes and dots inside it are not treated as path
    // segments.
    if (const size_t Q = Path.find('?'); Q != std::string::npos) {
        Query = Path.substr(Q);
        Path.erase(Q);
    }
    // Starts after the leading slash. The loop runs while Pos <= size, so a path that ends in '/'
    // yields one last empty segment, and joining the segments puts the closing slash back.
    size_t Pos = 1;
    while (Pos <= Path.size()) {
        size_t Next = Path.find('/', Pos);
        if (Next == std::string::npos) Next = Path.size();
        const std::string Segment = Path.substr(Pos, Next - Pos);
        if (Segment == "..") {
            if (!Segments.empty()) Segments.pop_back();
            // A final ".." or "." names a directory, so an empty segment is added to keep the
            // trailing slash: "/a/b/.." becomes "/a/", not "/a". At the root ".." has nothing to
            // remove and is dropped.
            if (Next == Path.size()) Segments.emplace_back();
        } else if (Segment == ".") {
            if (Next == Path.size()) Segments.emplace_back();
        } else {
            Segments.push_back(Segment);
        }
        Pos = Next + 1;
    }
    std::string Joined;
    for (const std::string& S : Segments) Joined += "/" + S;
    if (Joined.empty()) Joined = "/";
    return Origin + Joined + Query;
}

// --noproxy: a comma list of host names (each also matches its subdomains), or "*".
bool NoProxyMatches(const std::string& AList, std::string AHost) {
    // Host from SplitUrl keeps the brackets of an IPv6 address, while list entries are compared
    // without them.
    if (!AHost.empty() && AHost.front() == '[') AHost = AHost.substr(1, AHost.size() - 2);
    size_t Pos = 0;
    while (Pos <= AList.size()) {
        size_t End = AList.find(',', Pos);
        if (End == std::string::npos) End = AList.size();
        std::string Entry = AList.substr(Pos, End - Pos);
        Entry.erase(0, Entry.find_first_not_of(" \t"));
        Entry.erase(Entry.find_last_not_of(" \t") + 1);
        if (!Entry.empty() && Entry[0] == '.') Entry.erase(0, 1);
        if (Entry == "*") return true;
        if (!Entry.empty() && (strcasecmp(Entry.c_str(), AHost.c_str()) == 0 ||
                               (AHost.size() > Entry.size() && AHost[AHost.size() - Entry.size() - 1] == '.' &&
                                strcasecmp(AHost.c_str() + AHost.size() - Entry.size(), Entry.c_str()) == 0)))
            return true;
        Pos = End + 1;
    }
    return false;
}

// curl's guess of a file's type for -F name=@file.
std::string ContentTypeOf(const std::string& AName) {
    static const char* const Types[][2] = {
        {".gif", "image/gif"},   {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},   {".png", "image/png"},
        {".svg", "image/svg+xml"}, {".txt", "text/plain"},     {".htm", "text/html"},     {".html", "text/html"},
        {".pdf", "application/pdf"}, {".xml", "application/xml"},
    };
    for (const auto& T : Types) {
        const size_t L = std::strlen(T[0]);
        if (AName.size() >= L && strcasecmp(AName.c_str() + AName.size() - L, T[0]) == 0) return T[1];
    }
    return "application/octet-stream";
}

// Reads the file as raw bytes into memory. A file that cannot be opened gives an empty string, and
// nothing is thrown here.
std::string ReadAll(const std::string& APath) {
    std::ifstream In(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// The failure codes the component reports, as curl's exit statuses.
int CurlStatus(uint32_t ACode, const std::string& AText) {
    switch (ACode) {
    case 12005: return ExitMalformedUrl;
    case 12006: return ExitUnsupportedProtocol;
    case 12007: return ExitNameNotResolved;
    case 12029: return ExitCannotConnect;
    case 12002: return ExitTimeout;
    case 12157: return ExitTlsConnect;
    case 12156: return Contains(AText, "cannot be followed") || Contains(AText, "not supported") ? ExitUnsupportedProtocol
                                                                                               : ExitTooManyRedirects;
    case 12037: case 12038: case 12045: case 12169: return ExitPeerVerification;
    case 12044: return ExitClientCertificate;
    case 12175: return ExitBadEncoding;
    case 12152:
        if (Contains(AText, "Empty reply")) return ExitEmptyReply;
        if (Contains(AText, "HTTP/0.9") || Contains(AText, "Unsupported protocol")) return ExitUnsupportedProtocol;
        if (Contains(AText, "chunk")) return ExitReceiveError;
        return ExitWeirdReply;
    case 12030:
        if (Contains(AText, "transfer closed") || Contains(AText, "end of response") || Contains(AText, "Partial"))
            return ExitPartialFile;
        return ExitReceiveError;
    case 12031: return ExitReceiveError;
    default: return ExitUnsupportedProtocol;
    }
}

std::string Seconds6(TClock::duration ADuration) {
    char Text[32];
    std::snprintf(Text, sizeof Text, "%.6f", std::chrono::duration<double>(ADuration).count());
    return Text;
}

// Handlers a form names belong to the program that wrote it: each is bound to nothing.
vcl::TNotifyEvent NoHandler(const std::string&) {
    return vcl::TNotifyEvent([](vcl::TObject*) {});
}

// A string as the form text writes it: printable runs in quotes with ' doubled, other bytes #nn.
std::string FormString(const std::string& AText) {
    if (AText.empty()) return "''";
    std::string Out;
    bool Open = false;
    for (const char C : AText) {
        const auto U = static_cast<unsigned char>(C);
        if (U >= 0x20 && U < 0x7F) {
            if (!Open) Out += '\'';
            Open = true;
            Out += C == '\'' ? "''" : std::string(1, C);
        } else {
            if (Open) Out += '\'';
            Open = false;
            Out += "#" + std::to_string(U);
        }
    }
    if (Open) Out += '\'';
    return Out;
}

// What every transfer shares: the command line, stdout, the -D file and the meter.
struct TShared {
    const TOptions& Options;
    const TRunHooks& Hooks;
    std::string ServerPassword, ProxyPassword;
    std::string Body;                 // the request body, built once
    std::string BodyType;             // the Content-Type the tool adds for it, or empty
    std::string FormText;             // --settings
    bool FormBody = false;            // the form's Text is the body
    std::string FormMethod;
    bool StdoutFailed = false;
    std::FILE* Dump = nullptr;        // -D
    bool DumpOpened = false;
    bool DumpToStdout = false;
    TProgress Progress;
};

// One URL from start to exit status, as a series of hops: the first request, followed redirects
// and retries. Begin starts the first hop, component events feed OnHeaders, OnData, OnComplete and
// OnError, and EndHop decides what the hop meant. It either calls Finish or sets FNextStart, from
// which Tick starts the next hop. The same component is used for every hop, so Configure has to
// undo what the last one left.
class TTransfer {
public:
    TTransfer(TShared& AShared, const TTransferSpec& ASpec) : S(AShared), O(AShared.Options), FSpec(ASpec) {}
    ~TTransfer() {
        // The component goes first, while the members its handlers reach through this still exist.
        // Closing the file afterwards also flushes what stdio still holds.
        delete FHttp;
        if (FFile) std::fclose(FFile);
    }

    /// Prepares and starts the first request; the transfer may end at once (a bad URL, -O
    /// without a name).
    void Begin();
    bool Ended() const { return FEnded; }
    int Result() const { return FResult; }
    /// Runs what the clock or a finished hop left to do: the next hop, a retry, -m.
    void Tick(TClock::time_point ANow);
    /// When Tick next has work, if ever.
    std::optional<TClock::time_point> Wake() const;
    void Interrupt();
    uint64_t Downloaded() const { return FHttp ? FSizeDownload : 0; }
    // -1 means the length is not known.
    int64_t Expected() const { return FLength; }
    uint64_t Uploaded() const { return FSizeUpload; }
    bool Started() const { return FHttp != nullptr; }

private:
    void Verbose(const std::string& ALine);
    void Configure();
    void StartHop();
    void OnHeaders();
    void OnData();
    void OnComplete();
    void OnError();
    void EndHop();
    void Finish(int AStatus, const std::string& AText = "", uint32_t ACode = 0);
    void Fail(int AStatus, const std::string& AText, uint32_t ACode = 0);
    bool OpenOutput();
    void Write(const char* AData, size_t ASize, bool AHeaders);
    void WriteDump(const std::string& ABlock);
    bool RetryIfTransient(bool ATimeout);
    void WriteOut();
    void StopNow();

    TShared& S;
    const TOptions& O;
    TTransferSpec FSpec;
    TOstrel* FHttp = nullptr;
    std::string FUrl, FFirstUrl;
    std::string FMethod;            // the verb of the current hop
    bool FSendBody = false;         // the current hop carries the body
    bool FKeepAuth = true;          // -u still goes to this hop's host
    std::string FOutputName;        // empty: stdout
    bool FToStdout = true;
    std::FILE* FFile = nullptr;
    bool FFileOpened = false;
    uint64_t FResumeFrom = 0;
    int FHops = 0;
    int FRetriesLeft = 0;
    TClock::time_point FBegan, FHopStart, FRetryDeadline;
    // Each is empty when it doesn't apply: no -m limit in force, no further hop planned, no
    // response byte yet in this hop.
    std::optional<TClock::time_point> FMaxTimeAt, FNextStart, FFirstByte;
    TClock::duration FNameLookup{}, FConnect{}, FStartTransfer{};
    // StartHop clears these for each hop. FDiscard means the body is still read, but dropped
    // instead of written.
    bool FHeadersSeen = false, FFollow = false, FRetryPending = false, FHttpFailed = false, FDiscard = false;
    // FStopping records that the tool itself asked for the stop, FHopDone that EndHop has run.
    // FWriteFailed and FEnded are left alone by StartHop: a failed write ends the transfer, and an
    // ended one starts no hop.
    bool FStopping = false, FTimedOut = false, FWriteFailed = false, FEnded = false, FHopDone = false;
    bool FBinaryChecked = false;
    int FResult = 0;
    std::string FErrorText;
    uint32_t FStatus = 0;
    uint64_t FSizeDownload = 0, FSizeUpload = 0, FSizeHeader = 0, FHopBody = 0;
    int64_t FLength = -1;
    std::string FContentType, FRedirectUrl, FRemoteIp;
};

void TTransfer::Verbose(const std::string& ALine) {
    if (!O.Verbose) return;
    // The meter shares stderr, so its line is cleared before text is printed there.
    S.Progress.Clear();
    std::fprintf(stderr, "%s\n", ALine.c_str());
}

// Settles what holds for the whole transfer, then starts the first hop. Failures found before the
// component is created end the transfer with FHttp still null, which is why Finish, Downloaded and
// Interrupt test for that.
void TTransfer::Begin() {
    FBegan = TClock::now();
    FUrl = FFirstUrl = FSpec.Url;
    FRetriesLeft = O.Retry;
    FRetryDeadline = FBegan + std::chrono::milliseconds(static_cast<int64_t>(O.RetryMaxTime * 1000));
    // The output's name, settled before anything is sent.
    if (FSpec.RemoteName) {
        FOutputName = RemoteFileName(FUrl);
        if (FOutputName.empty()) {
            Fail(ExitWriteError, "Remote file name has no length");
            return;
        }
    } else if (FSpec.Output && *FSpec.Output != "-") {
        FOutputName = *FSpec.Output;
    }
    FToStdout = FOutputName.empty();
    // Done before the -C code below, because stat there has to look at the final name. An absolute
    // name ignores the output directory.
    if (!FToStdout && !O.OutputDir.empty() && FOutputName[0] != '/') FOutputName = O.OutputDir + "/" + FOutputName;
    if (O.ContinueAt && !FToStdout) {
        struct stat Info {};
        // "-C -" resumes at the size of the existing file. When stat fails, as for a file not yet
        // there, the offset is 0 and the transfer is an ordinary one. For stdout there is no size
        // to ask for, so "-" is ignored there and a number is used as given.
        if (*O.ContinueAt == "-") FResumeFrom = stat(FOutputName.c_str(), &Info) == 0 ? static_cast<uint64_t>(Info.st_size) : 0;
        else FResumeFrom = std::strtoull(O.ContinueAt->c_str(), nullptr, 10);
    } else if (O.ContinueAt && *O.ContinueAt != "-") {
        FResumeFrom = std::strtoull(O.ContinueAt->c_str(), nullptr, 10);
    }
    // A -X verb wins, then POST for data or -F parts, then GET. The verb stored in a --settings
    // form replaces this result further down, but just when the command line gave no verb, data or
    // parts.
    FMethod = !O.Method.empty() ? O.Method : (O.HasData && !O.Get) || !O.Form.empty() ? "POST" : "GET";
    FSendBody = ((O.HasData && !O.Get) || !O.Form.empty() || S.FormBody);
    if (O.Method.empty() && !O.HasData && O.Form.empty() && !S.FormMethod.empty()) FMethod = S.FormMethod;
    if (O.Get && O.HasData) {
        // -G: the data goes into the query.
        std::string Data;
        for (const std::string& D : O.Data) Data += (Data.empty() ? "" : "&") + D;
        const size_t Hash = FUrl.find('#');
        const std::string Fragment = Hash == std::string::npos ? "" : FUrl.substr(Hash);
        FUrl = FUrl.substr(0, Hash);
        FUrl += (FUrl.find('?') == std::string::npos ? "?" : "&") + Data;
        // Configure compares later hops with FFirstUrl, and the first hop should compare with the
        // URL it really uses.
        FFirstUrl = FUrl;
    }
    FHttp = new TOstrel(nullptr);
    FHttp->SetName("Request");
    StartHop();
}

// Sets the component up for the current hop from the form, if there is one, and then from the
// command line, so that options override what the form says. It runs again for each redirect and
// retry, and throws vcl::Exception for StartHop to turn into an exit status.
void TTransfer::Configure() {
    TOstrel& Http = *FHttp;
    // While properties are set, a bad value should throw, so that StartHop can report it. It is
    // switched off again at the end, so that failures of the request itself arrive through
    // OnError.
    Http.SetRaiseExceptions(true);
    if (!S.FormText.empty()) {
        // Handlers named in the form belong to another program: none is bound here.
        vcl::ReadComponentText(S.FormText, &Http, NoHandler);
    }
    Http.SetURL(FUrl);
    Http.SetMethod(FMethod);
    const TUrl Parts = SplitUrl(FUrl);
    const TUrl First = SplitUrl(FFirstUrl);
    FKeepAuth = Parts.Scheme == First.Scheme && strcasecmp(Parts.Host.c_str(), First.Host.c_str()) == 0 &&
                Parts.Port == First.Port;

    vcl::TStringList& Lines = *Http.RequestHeaders();
    // The component is reused, so the last hop's lines must go or they would be sent twice.
    if (S.FormText.empty()) Lines.Clear();
    // The request curl sends: an Accept line unless -H names one, credentials with the first
    // request for -u and -U, the referer, the user's headers, then the body's type.
    if (!HeaderGiven(O.Headers, "Accept")) Lines.Add("Accept: */*");
    if (O.Server && FKeepAuth && !HeaderGiven(O.Headers, "Authorization"))
        Lines.Add("Authorization: Basic " + Base64(O.Server->User + ":" + S.ServerPassword));
    // Worked out afresh for each hop, since a redirect may lead to a host that --noproxy exempts.
    const bool Proxied = O.Proxy && !(O.NoProxy && NoProxyMatches(*O.NoProxy, Parts.Host));
    // For plain http the proxy reads the request itself, so its credentials can be a request line.
    // For https the request travels inside the tunnel, where such a line would reach the server
    // instead, so that case is handled further down.
    if (O.ProxyAuth && Proxied && Parts.Scheme == "http" && !HeaderGiven(O.Headers, "Proxy-Authorization"))
        Lines.Add("Proxy-Authorization: Basic " + Base64(O.ProxyAuth->User + ":" + S.ProxyPassword));
    if (O.Referer && !HeaderGiven(O.Headers, "Referer")) Lines.Add("Referer: " + *O.Referer);
    if (FResumeFrom > 0 && !HeaderGiven(O.Headers, "Range")) Lines.Add("Range: bytes=" + std::to_string(FResumeFrom) + "-");
    // An empty -A means no User-Agent at all. A name with nothing after the colon is how a line is
    // removed, and the -v output skips such lines for the same reason.
    if (O.UserAgent && O.UserAgent->empty() && !HeaderGiven(O.Headers, "User-Agent")) Lines.Add("User-Agent:");
    for (const std::string& H : O.Headers) Lines.Add(H);
    if (FSendBody && !S.BodyType.empty() && !HeaderGiven(O.Headers, "Content-Type")) Lines.Add(S.BodyType);

    if (O.UserAgent && !O.UserAgent->empty()) Http.SetUserAgent(*O.UserAgent);
    else if (S.FormText.empty() || Http.UserAgent().empty()) Http.SetUserAgent("ostrel/" OSTREL_TOOL_VERSION);
    if (Proxied) Http.SetProxy(*O.Proxy);
    else if (O.Proxy) Http.SetProxy("");
    if (O.ProxyAuth && Proxied && Parts.Scheme == "https") {
        // Through a tunnel the proxy's credentials are the component's to answer 407 with.
        Http.SetProxyUserName(O.ProxyAuth->User);
        Http.SetProxyPassword(S.ProxyPassword);
    }
    // Emptied even when no body follows: a redirect that turned POST into GET must not carry the
    // old body, and a form may have put its own there. That body was copied to S.Body and is
    // written back from it.
    Http.RequestStream()->Clear();
    if (FSendBody) Http.RequestStream()->Write(S.Body.data(), static_cast<int64_t>(S.Body.size()));
    TInternetFlags Flags = Http.InternetFlags();
    Flags.Include(ifNoAutoRedirect);   // the tool follows -L itself
    Http.SetInternetFlags(Flags);
    // curl asks once: -u goes with the first request; a challenge that remains is the answer.
    Http.SetAuthRetries(O.ProxyAuth && Parts.Scheme == "https" ? 1 : 0);
    const double Connect = O.ConnectTimeout ? *O.ConnectTimeout : 300;   // curl's default
    // Seconds become whole milliseconds, rounded up so that a small value like 0.0004 gives 1 and
    // not 0. The cap of 2.0e9 stays below the int32_t limit of 2147483647. Zero stands for the
    // default of 300 seconds.
    Http.SetConnectTimeout(Connect == 0 ? 300000 : static_cast<int32_t>(std::min(std::ceil(Connect * 1000), 2.0e9)));
    Http.SetReceiveTimeout(0);   // curl has no silence limit, only -m
    Http.SetDefaultUi(false);
    Http.SetRaiseExceptions(false);
}

// Resets the state of the last hop, configures the component, binds the events and starts. It is
// called from Begin and Tick. Any failure before Start goes straight to Fail, because no event
// would come to end the hop.
void TTransfer::StartHop() {
    FHeadersSeen = FFollow = FRetryPending = FHttpFailed = FDiscard = FStopping = FTimedOut = FHopDone = false;
    FHopBody = 0;
    FStatus = 0;
    FLength = -1;
    FFirstByte.reset();
    FHopStart = TClock::now();
    // curl takes no blank or control byte in a URL (the component would escape it).
    if (std::any_of(FUrl.begin(), FUrl.end(), [](char C) { return static_cast<unsigned char>(C) <= ' ' || C == 0x7F; })) {
        Fail(ExitMalformedUrl, "URL using bad/illegal format or missing URL");
        return;
    }
    try {
        Configure();
    } catch (const vcl::Exception& E) {
        const std::string Text = E.Message();
        // A bad verb is a mistake in the command line rather than in this transfer, so it leaves
        // as EUsage through Begin or Tick and ends the whole run.
        if (Contains(Text, "Invalid method")) throw EUsage("option -X: " + OneLine(Text));
        Fail(Contains(Text, "protocol") ? ExitUnsupportedProtocol : ExitMalformedUrl, OneLine(Text));
        return;
    }
    TOstrel& Http = *FHttp;
    if (O.MaxTime && *O.MaxTime > 0)
        FMaxTimeAt = FHopStart + std::chrono::microseconds(static_cast<int64_t>(*O.MaxTime * 1e6));
    const TUrl Parts = SplitUrl(FUrl);
    Http.SetOnResolvingName([](vcl::TObject*) {});
    Http.SetOnNameResolved([this](vcl::TObject*) { FNameLookup = TClock::now() - FHopStart; });
    // Parts is captured by value because the handler runs after this function has returned. The
    // same holds for the handlers below.
    Http.SetOnConnectingToServer([this, Parts](vcl::TObject*) {
        FRemoteIp = FHttp->ServerAddress();
        Verbose("*   Trying " + Printable(FRemoteIp) + ":" + Parts.Port + "...");
    });
    Http.SetOnConnectedToServer([this, Parts](vcl::TObject*) {
        FConnect = TClock::now() - FHopStart;
        // When no lookup was reported, as may be with a numeric address, the lookup time is still
        // zero and takes the connect time, so that the times shown do not run backwards.
        if (FNameLookup == TClock::duration{}) FNameLookup = FConnect;
        FRemoteIp = FHttp->ServerAddress();
        Verbose("* Connected to " + Printable(Parts.Host) + " (" + Printable(FRemoteIp) + ") port " + Parts.Port + " (#0)");
    });
    Http.SetOnSendingRequest([this, Parts](vcl::TObject*) {
        if (!O.Verbose) return;
        // The request as the tool asked for it; secrets masked.
        const bool Proxied = !FHttp->Proxy().empty() && Parts.Scheme == "http";
        Verbose("> " + FMethod + " " + Printable(Proxied ? FUrl : Parts.Path) + " HTTP/1.1");
        Verbose("> Host: " + Printable(Parts.Host) +
                ((Parts.Scheme == "http" && Parts.Port == "80") || (Parts.Scheme == "https" && Parts.Port == "443")
                     ? ""
                     : ":" + Parts.Port));
        bool AgentGiven = false;
        const vcl::TStringList& Lines = *FHttp->RequestHeaders();
        // A User-Agent line replaces the property, so the property is shown just when no such line
        // exists. That includes the bare "User-Agent:" from an empty -A, which then shows nothing.
        for (int32_t I = 0; I < Lines.Count(); ++I) AgentGiven = AgentGiven || SameName(Lines[I], "User-Agent");
        if (!AgentGiven) Verbose("> User-Agent: " + Printable(FHttp->UserAgent()));
        for (int32_t I = 0; I < Lines.Count(); ++I) {
            const std::string& L = Lines[I];
            const size_t Colon = L.find_first_of(":;");
            if (Colon + 1 == L.size() && L[Colon] == ':') continue;   // a removal, not sent
            if (SameName(L, "Authorization") || SameName(L, "Proxy-Authorization")) {
                // Searching from two past the colon skips the blank after it and finds the one
                // after the scheme. "Authorization: Basic abc" has its colon at 13 and the blank
                // at 20, so "Authorization: Basic *****" is printed.
                const size_t Space = L.find(' ', L.find(':') + 2);
                Verbose("> " + L.substr(0, Space == std::string::npos ? L.size() : Space) + " *****");
            } else {
                // curl's "Name;" form is sent as a header with an empty value, so it is shown with
                // a colon.
                Verbose("> " + Printable(L[Colon] == ';' ? L.substr(0, Colon) + ":" : L));
            }
        }
        if (FSendBody) Verbose("> Content-Length: " + std::to_string(S.Body.size()));
        Verbose("> ");
    });
    Http.SetOnRequestSent([this](vcl::TObject*) { FSizeUpload = FSendBody ? S.Body.size() : 0; });
    // Keeps the first event's time, as this may fire more than once in a hop. OnHeaders fills the
    // time in if no such event came.
    Http.SetOnReceivingResponse([this](vcl::TObject*) {
        if (!FFirstByte) FFirstByte = TClock::now();
    });
    Http.SetOnNeedAuth([this](vcl::TObject*) { Verbose("* event: OnNeedAuth"); });
    Http.SetOnNeedProxyAuth([this](vcl::TObject*) { Verbose("* event: OnNeedProxyAuth"); });
    Http.SetOnDataAvailable([this](vcl::TObject*) { OnData(); });
    Http.SetOnRequestComplete([this](vcl::TObject*) { OnComplete(); });
    Http.SetOnError([this](vcl::TObject*) { OnError(); });
    Http.Start();   // an immediate failure has fired OnError already, which ended the hop
}

// Stops the request from inside the tool. FStopping makes a second call harmless. Flags that
// EndHop reads, such as FHttpFailed, must be set before calling this, because the hop may end
// before it returns.
void TTransfer::StopNow() {
    if (FStopping || FHopDone) return;
    FStopping = true;
    FHttp->Stop();
    // While the body is being read, Stop ends the run and OnRequestComplete follows. Before the
    // response, Stop fires nothing more: the hop ends now.
    if (FHttp->ResponseHeaders()->Count() == 0) EndHop();
}

// Opens the file on first use, so that a transfer which fails earlier leaves an existing file
// untouched. It is tried once per transfer: later hops and retries go on with the same handle, and
// a failed open keeps returning false through FWriteFailed.
bool TTransfer::OpenOutput() {
    if (FToStdout || FFileOpened) return !FWriteFailed;
    FFileOpened = true;
    if (O.CreateDirs) {
        std::error_code Ignored;
        const std::filesystem::path Parent = std::filesystem::path(FOutputName).parent_path();
        if (!Parent.empty()) std::filesystem::create_directories(Parent, Ignored);
    }
    // Resuming appends to what is there; otherwise the file is emptied on opening.
    FFile = std::fopen(FOutputName.c_str(), FResumeFrom > 0 ? "ab" : "wb");
    if (!FFile) {
        FErrorText = "Failed to open the file " + FOutputName + ": " + std::strerror(errno);
        FWriteFailed = true;
    }
    return !FWriteFailed;
}

// Header blocks and body chunks both come through here. After the first failure it does nothing;
// callers look at FWriteFailed afterwards and stop the transfer. The output is opened before the
// size test, so an empty chunk still creates the file.
void TTransfer::Write(const char* AData, size_t ASize, bool AHeaders) {
    if (FWriteFailed || !OpenOutput()) return;
    if (ASize == 0) return;
    // Just the first body chunk is examined, and a zero byte is what counts as binary. Headers
    // printed with -i don't use up the check.
    if (FToStdout && !AHeaders && !FBinaryChecked) {
        FBinaryChecked = true;
        // As curl: binary bytes are not drawn on a terminal unless "-o -" asked for it.
        if (!FSpec.Output && StdoutIsTerminal() && std::memchr(AData, 0, ASize) != nullptr) {
            S.Progress.Clear();
            std::fprintf(stderr, "Warning: Binary output can mess up your terminal. Use \"--output -\" to tell "
                                 "ostrel to output it to your terminal anyway, or consider \"--output <FILE>\" "
                                 "to save to a file.\n");
            FWriteFailed = true;
            FErrorText = "Failure writing output to destination";
            return;
        }
    }
    std::FILE* Out = FFile ? FFile : stdout;
    // Flushed at once to a pipe or terminal, so that a reader sees a stream as it arrives.
    if (std::fwrite(AData, 1, ASize, Out) != ASize || (!FFile && std::fflush(Out) != 0)) {
        FErrorText = "Failure writing output to destination";
        FWriteFailed = true;
        if (!FFile) S.StdoutFailed = true;
    }
}

void TTransfer::WriteDump(const std::string& ABlock) {
    if (O.DumpHeader.empty()) return;
    // The file is shared by the transfers and opened once, so later hops and transfers add to it
    // instead of emptying it again. If it can't be opened, S.Dump stays null and further blocks
    // are skipped without another try.
    if (!S.DumpOpened) {
        S.DumpOpened = true;
        S.DumpToStdout = O.DumpHeader == "-";
        S.Dump = S.DumpToStdout ? stdout : std::fopen(O.DumpHeader.c_str(), "wb");
    }
    if (S.Dump) {
        std::fwrite(ABlock.data(), 1, ABlock.size(), S.Dump);
        std::fflush(S.Dump);
    }
}

// Handles the response head once per hop and decides what becomes of the body. It is called ahead
// of the first chunk by OnData and again by OnComplete, which covers responses without a body;
// FHeadersSeen makes the repeats harmless.
void TTransfer::OnHeaders() {
    if (FHeadersSeen) return;
    FHeadersSeen = true;
    TOstrel& Http = *FHttp;
    if (!FFirstByte) FFirstByte = TClock::now();
    FStatus = Http.StatusCode();
    const vcl::TStringList& Lines = *Http.ResponseHeaders();
    std::string Block;
    for (int32_t I = 0; I < Lines.Count(); ++I) {
        Block += Lines[I] + "\r\n";
        Verbose("< " + Printable(Lines[I]));
    }
    Block += "\r\n";
    Verbose("< ");
    FSizeHeader += Block.size();
    FContentType = Http.ResponseHeader("Content-Type");
    const std::string Length = Http.ResponseHeader("Content-Length");
    char* End = nullptr;
    // With an empty header End stays null, so the next line tests Length.empty() before it looks
    // at *End. "120" gives 120, while "12a" and negative values give -1, the unknown length.
    const long long Value = Length.empty() ? -1 : std::strtoll(Length.c_str(), &End, 10);
    FLength = Length.empty() || *End != '\0' || Value < 0 ? -1 : Value;
    WriteDump(Block);
    const std::string Location = Http.ResponseHeader("Location");
    // Filled for a 3xx even without -L, so that %{redirect_url} can report where it pointed.
    FRedirectUrl = FStatus >= 300 && FStatus < 400 && !Location.empty() ? Resolve(FUrl, Location) : "";
    // The body of a redirect is read and dropped rather than stopped, and EndHop starts the next
    // hop once it has ended. With -i its headers are still printed.
    if (O.Location && !FRedirectUrl.empty()) {
        FFollow = true;
        FDiscard = true;
        if (O.Include) Write(Block.data(), Block.size(), true);
        return;
    }
    if (FStatus >= 400 && O.Fail && !O.FailWithBody) {
        // curl -f: the headers (with -i) and no body.
        if (O.Include) Write(Block.data(), Block.size(), true);
        FHttpFailed = true;
        FDiscard = true;
        StopNow();
        return;
    }
    // A server that honours Range answers 206. A 200 carries the whole resource, which would be
    // appended to the part already in the file. The error text set here is also what tells EndHop
    // that this is a range failure and not a -f one.
    if (FResumeFrom > 0 && FStatus == 200) {
        FDiscard = true;
        FHttpFailed = true;
        FErrorText = "HTTP server doesn't seem to support byte ranges. Cannot resume.";
        StopNow();
        return;
    }
    if (O.Include) Write(Block.data(), Block.size(), true);
    if (FWriteFailed) StopNow();
}

void TTransfer::OnData() {
    TOstrel& Http = *FHttp;
    // The head comes first, because it decides whether this chunk is written or dropped.
    OnHeaders();
    vcl::TMemoryStream& Stream = *Http.ResponseStream();
    if (!FDiscard) {
        Write(static_cast<const char*>(Stream.Memory()), static_cast<size_t>(Stream.Size()), false);
        FHopBody += static_cast<uint64_t>(Stream.Size());
        FSizeDownload = FHopBody;
    }
    // Emptied after every chunk, so that a body of any size costs one chunk of memory.
    Stream.Clear();
    if (FWriteFailed) StopNow();
    // The limit counts the component's total, so dropped bytes count too. Testing FStopping keeps
    // the hook from being called again for chunks that still arrive after the stop.
    if (S.Hooks.StopAfterBytes != 0 && Http.TotalRead() >= S.Hooks.StopAfterBytes && !FStopping) {
        S.Progress.Clear();
        if (S.Hooks.OnStopped) S.Hooks.OnStopped(Http.TotalRead());
        StopNow();
    }
}

void TTransfer::OnComplete() {
    TOstrel& Http = *FHttp;
    // A 407 with the operation still pending is the component answering the proxy's challenge by
    // itself, so this completion does not end the hop. After a stop no resend is awaited, and the
    // hop ends here.
    if (Http.LastError() == Pending && Http.StatusCode() == 407 && !FStopping) return;   // the resend's end comes later
    if (Http.ResponseHeaders()->Count() > 0) OnHeaders();
    EndHop();
}

void TTransfer::OnError() {
    TOstrel& Http = *FHttp;
    const uint32_t Code = Http.LastError();
    Verbose("* event: OnError " + std::to_string(Code) + " " + OneLine(Http.LastErrorText()));
    // Giving up authentication, and a failure before any response, end the request without an
    // OnRequestComplete. A failure while reading a body is followed by OnRequestComplete.
    if (Code == GaveUpAuth || (Code != NoError && Code != Pending && Http.ResponseHeaders()->Count() == 0)) EndHop();
}

// Plans another attempt and returns true, or returns false when no retry is left or
// --retry-max-time has passed. On true the caller must return without calling Finish, and Tick
// starts the new attempt when the delay is over.
bool TTransfer::RetryIfTransient(bool ATimeout) {
    if (FRetriesLeft <= 0) return false;
    const auto Now = TClock::now();
    if (O.RetryMaxTime > 0 && Now >= FRetryDeadline) return false;
    // Done is the number of retries already used, so the waits double: 1, 2, 4 seconds and so on,
    // up to 600. --retry-delay replaces both this and Retry-After.
    const int Done = O.Retry - FRetriesLeft;
    double Delay = O.RetryDelay ? *O.RetryDelay : std::min(600.0, std::ldexp(1.0, Done));
    if (!O.RetryDelay) {
        // curl honours a Retry-After that gives seconds.
        const std::string After = FHttp->ResponseHeader("Retry-After");
        // "120" waits 120 seconds. The date form of the header has other characters than digits
        // and leaves the doubled delay in place.
        if (!After.empty() && std::all_of(After.begin(), After.end(), ::isdigit)) Delay = std::atof(After.c_str());
    }
    --FRetriesLeft;
    if (!O.Silent || O.ShowError) {
        S.Progress.Clear();
        std::fprintf(stderr, "Warning: Problem %s. Will retry in %lld seconds. %d retries left.\n",
                     ATimeout ? ": timeout" : ": HTTP error", static_cast<long long>(Delay), FRetriesLeft);
    }
    // A file starts over; what went to stdout stays, as with curl.
    if (FFile) {
        // The order matters: bytes still in stdio's buffer would otherwise be written after the
        // cut. The cut goes back to FResumeFrom, so a resumed file keeps its earlier part, and the
        // seek moves the stream to the new end so that no gap is left.
        std::fflush(FFile);
        if (ftruncate(fileno(FFile), static_cast<off_t>(FResumeFrom)) == 0) std::fseek(FFile, 0, SEEK_END);
    }
    FSizeDownload = 0;
    FNextStart = Now + std::chrono::microseconds(static_cast<int64_t>(Delay * 1e6));
    FRetryPending = true;
    return true;
}

// Turns the finished hop into a result, a retry or a redirect. Several events may try to end the
// same hop, and FHopDone lets the first one through. The order of the tests is the rule here:
// reasons the tool itself stopped for come before the component's error code, which after a stop
// says little about the cause.
void TTransfer::EndHop() {
    if (FHopDone) return;
    FHopDone = true;
    TOstrel& Http = *FHttp;
    if (!O.Parallel) S.Progress.Update(FSizeDownload, FLength);
    const uint32_t Code = Http.LastError();
    // A failed write also stops the request, so it is tested first and its own error is reported.
    if (FWriteFailed) return Finish(ExitWriteError, FErrorText);
    if (FTimedOut) {
        if (RetryIfTransient(true)) return;
        const auto Took = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - FHopStart).count();
        return Finish(ExitTimeout, "Operation timed out after " + std::to_string(Took) + " milliseconds with " +
                                       std::to_string(FHopBody) + " bytes received");
    }
    // No error is printed after Ctrl-C, because RunRequest is about to end the process by the
    // signal.
    if (Interrupted()) return Finish(ExitOk);
    // Reaching the hook's byte limit is a wanted end and counts as success. A stop made for a
    // failed HTTP status is left to the tests below.
    if (FStopping && !FHttpFailed && S.Hooks.StopAfterBytes != 0) return Finish(ExitOk);
    if (Code == GaveUpAuth) {
        // The challenge that remains is the response (its page cannot be had from the component).
        FStatus = Http.StatusCode();
        if (FStatus == 407 && SplitUrl(FUrl).Scheme == "https")
            return Finish(ExitReceiveError, "CONNECT tunnel failed, response 407");
        // Without -f or --fail-with-body a 401 is a normal answer with status 0. OpenOutput still
        // creates the output file, though there is no page to put in it.
        if (O.Fail || O.FailWithBody)
            return Finish(ExitHttpError, "The requested URL returned error: " + std::to_string(FStatus));
        OpenOutput();
        return Finish(ExitOk);
    }
    if (FHttpFailed) {
        // A text is set just for the refused range, where trying again would bring the same
        // answer, so no retry is made.
        if (!FErrorText.empty()) return Finish(ExitRangeError, FErrorText);
        if (RetryIfTransient(false)) return;
        return Finish(ExitHttpError, "The requested URL returned error: " + std::to_string(FStatus));
    }
    if (Code != NoError && Code != Pending) {
        const std::string Text = OneLine(Http.LastErrorText());
        // A body shorter than its Content-Length is curl's partial file.
        if (Code == 12030 && FLength >= 0 && FHopBody < static_cast<uint64_t>(FLength))
            return Finish(ExitPartialFile, "transfer closed with " + std::to_string(static_cast<uint64_t>(FLength) - FHopBody) +
                                               " bytes remaining to read", Code);
        int Status = CurlStatus(Code, Text);
        // Broken chunked framing comes without libcurl's words at times; curl counts it as 56.
        if (Code == 12152 && FHeadersSeen && Contains(Http.ResponseHeader("Transfer-Encoding"), "chunked"))
            Status = ExitReceiveError;
        // This is a timeout the component reported itself, such as the connect timeout. The -m
        // limit was dealt with above through FTimedOut.
        if (Status == ExitTimeout && RetryIfTransient(true)) return;
        return Finish(Status, Text, Code);
    }
    if (FStatus == 0) FStatus = Http.StatusCode();
    if (FFollow) {
        // FHops counts the redirects already followed. With a limit of 2, two are followed and the
        // third is refused; with 0 the first is refused. A negative limit means no limit.
        if (O.MaxRedirs >= 0 && FHops >= O.MaxRedirs)
            return Finish(ExitTooManyRedirects, "Maximum (" + std::to_string(O.MaxRedirs) + ") redirects followed");
        const TUrl Next = SplitUrl(FRedirectUrl);
        if (Next.Scheme != "http" && Next.Scheme != "https")
            return Finish(ExitUnsupportedProtocol, "Protocol \"" + Next.Scheme + "\" not supported or disabled in libcurl");
        ++FHops;
        Verbose("* Issue another request to this URL: '" + Printable(FRedirectUrl) + "'");
        // curl's change of method: 301 and 302 turn a POST into a GET, 303 anything but HEAD;
        // the body and the type the tool added for it go with it. A -X verb stays as typed.
        const bool ToGet = ((FStatus == 301 || FStatus == 302) && FMethod == "POST" && FSendBody) ||
                           (FStatus == 303 && FMethod != "HEAD");
        if (ToGet) {
            FSendBody = false;
            if (O.Method.empty()) FMethod = "GET";
        }
        FUrl = FRedirectUrl;
        FRedirectUrl.clear();
        // The next hop is left for Tick to start, because this code may be running inside an event
        // of the very component that would have to start again.
        FNextStart = TClock::now();
        return;
    }
    const bool Transient = FStatus == 408 || FStatus == 429 || FStatus == 500 || FStatus == 502 || FStatus == 503 ||
                           FStatus == 504;
    // The body of the failed attempt has been written by now, which is why the retry cuts the file
    // back.
    if (Transient && RetryIfTransient(false)) return;
    if (FStatus >= 400 && O.FailWithBody) {
        OpenOutput();
        return Finish(ExitHttpError, "The requested URL returned error: " + std::to_string(FStatus));
    }
    // The file exists, and is emptied, even for an empty body.
    OpenOutput();
    if (FWriteFailed) return Finish(ExitWriteError, FErrorText);
    Finish(ExitOk);
}

void TTransfer::Fail(int AStatus, const std::string& AText, uint32_t ACode) { Finish(AStatus, AText, ACode); }

// Ends the transfer once, and later calls do nothing. A failed flush turns success into a write
// error but doesn't replace an earlier failure.
void TTransfer::Finish(int AStatus, const std::string& AText, uint32_t ACode) {
    if (FEnded) return;
    FEnded = true;
    FNextStart.reset();
    FMaxTimeAt.reset();
    if (FFile && std::fflush(FFile) != 0 && AStatus == ExitOk) {
        AStatus = ExitWriteError;
        FErrorText = "Failure writing output to destination";
    }
    if (FToStdout && std::fflush(stdout) != 0 && AStatus == ExitOk) AStatus = ExitWriteError;
    FResult = AStatus;
    // EndHop passes FErrorText itself in places, so AText may refer to the same string; the
    // assignment then changes nothing.
    FErrorText = AText;
    if (AStatus == ExitWriteError && FErrorText.empty()) FErrorText = "Failure writing output to destination";
    if (O.Verbose && FHttp && AStatus == ExitOk)
        Verbose("* Connection #0 to host " + Printable(SplitUrl(FUrl).Host) + " left intact");
    if (!O.Parallel) S.Progress.Finish();
    if (AStatus != ExitOk && (!O.Silent || O.ShowError)) {
        if (O.Parallel) S.Progress.Clear();
        std::string Line = "ostrel: (" + std::to_string(AStatus) + ") " + FErrorText;
        if (ACode != 0) Line += " [" + std::to_string(ACode) + "]";
        std::fprintf(stderr, "%s\n", Line.c_str());
    }
    // Comes last, since %{exitcode} and %{errormsg} read the FResult and FErrorText set above.
    if (O.WriteOut) WriteOut();
}

// Expands the -w format in one pass from left to right. Text collects in Out and goes to the
// current stream at a %{stdout} or %{stderr} switch and at the end. A backslash or percent sign
// that starts no known sequence is copied as it stands.
void TTransfer::WriteOut() {
    const std::string& F = *O.WriteOut;
    std::string Out;
    const TUrl Parts = SplitUrl(FUrl);
    // An empty optional means the name is unknown and brings a warning; a known variable without a
    // value returns an empty string. The status is padded to three digits, so a transfer without a
    // response prints 000.
    auto Var = [&](const std::string& AName) -> std::optional<std::string> {
        char Code[8];
        std::snprintf(Code, sizeof Code, "%03u", FStatus);
        if (AName == "http_code" || AName == "response_code") return std::string(Code);
        if (AName == "size_download") return std::to_string(FSizeDownload);
        if (AName == "size_upload") return std::to_string(FSizeUpload);
        if (AName == "size_header") return std::to_string(FSizeHeader);
        if (AName == "time_namelookup") return Seconds6(FNameLookup);
        if (AName == "time_connect") return Seconds6(FConnect);
        // FFirstByte belongs to the last hop while FBegan is the start of the transfer, so earlier
        // redirects and retry waits are included.
        if (AName == "time_starttransfer") return Seconds6(FFirstByte ? *FFirstByte - FBegan : TClock::duration{});
        if (AName == "time_total") return Seconds6(TClock::now() - FBegan);
        if (AName == "url_effective") return FUrl;
        if (AName == "content_type") return FContentType;
        if (AName == "num_redirects") return std::to_string(FHops);
        if (AName == "redirect_url") return FRedirectUrl;
        if (AName == "remote_ip") return FRemoteIp;
        if (AName == "remote_port") return FRemoteIp.empty() ? std::string() : Parts.Port;
        if (AName == "method") return FMethod;
        if (AName == "exitcode") return std::to_string(FResult);
        if (AName == "errormsg") return FResult == ExitOk ? std::string() : FErrorText;
        return std::nullopt;
    };
    std::FILE* Stream = stdout;
    for (size_t I = 0; I < F.size(); ++I) {
        if (F[I] == '%' && I + 1 < F.size() && F[I + 1] == '%') {
            Out += '%';
            ++I;
        } else if (F[I] == '%' && I + 1 < F.size() && F[I + 1] == '{') {
            const size_t Close = F.find('}', I);
            // A "%{" that is never closed is copied out as plain text together with the rest of
            // the format.
            if (Close == std::string::npos) {
                Out += F.substr(I);
                break;
            }
            // The 2 skips "%{". For "%{method}" at I = 0, Close is 8 and the name has 6
            // characters.
            const std::string Name = F.substr(I + 2, Close - I - 2);
            if (Name == "stderr" || Name == "stdout") {
                // What has been collected so far belongs to the old stream, so it is written there
                // before Stream changes.
                std::fwrite(Out.data(), 1, Out.size(), Stream);
                Out.clear();
                Stream = Name == "stderr" ? stderr : stdout;
            } else if (const std::optional<std::string> Value = Var(Name)) {
                Out += *Value;
            } else {
                std::fprintf(stderr, "Warning: unknown --write-out variable: '%s'\n", Name.c_str());
            }
            I = Close;
        } else if (F[I] == '\\' && I + 1 < F.size() && (F[I + 1] == 'n' || F[I + 1] == 't' || F[I + 1] == 'r' || F[I + 1] == '\\')) {
            Out += F[I + 1] == 'n' ? '\n' : F[I + 1] == 't' ? '\t' : F[I + 1] == 'r' ? '\r' : '\\';
            ++I;
        } else {
            Out += F[I];
        }
    }
    std::fwrite(Out.data(), 1, Out.size(), Stream);
    std::fflush(Stream);
}

// Called on each round of the loop in RunRequest, outside the component's events. It ends a hop
// whose -m limit has passed, or starts the next one when its time has come.
void TTransfer::Tick(TClock::time_point ANow) {
    if (FEnded) return;
    if (FMaxTimeAt && ANow >= *FMaxTimeAt && !FHopDone) {
        // Cleared so that the limit acts once. FTimedOut is set before Stop, because EndHop reads
        // it and may run right after. With response headers already in, the end comes through
        // OnRequestComplete instead.
        FMaxTimeAt.reset();
        FTimedOut = true;
        if (!FStopping) {
            FStopping = true;
            FHttp->Stop();
            if (FHttp->ResponseHeaders()->Count() == 0) EndHop();
        }
        return;
    }
    if (FHopDone && FNextStart && ANow >= *FNextStart) {
        FNextStart.reset();
        FRetryPending = false;
        StartHop();
    }
}

// While a hop runs, just the -m limit matters; between hops, just the next start. No value means
// that nothing but an event can move this transfer on.
std::optional<TClock::time_point> TTransfer::Wake() const {
    if (FEnded) return std::nullopt;
    if (FHopDone) return FNextStart;
    return FMaxTimeAt;
}

// Stops the request but leaves the reporting out, and passes over transfers that have not begun or
// have ended.
void TTransfer::Interrupt() {
    if (FEnded || !FHttp) return;
    if (!FHopDone) {
        FStopping = true;
        FHttp->Stop();
    }
}

// A multipart body as curl builds it for -F.
std::string MultipartBody(const std::vector<TFormPart>& AParts, std::string& AType) {
    std::random_device Random;
    char Hex[17];
    std::snprintf(Hex, sizeof Hex, "%08x%08x", Random(), Random());
    const std::string Boundary = std::string(24, '-') + Hex;
    AType = "Content-Type: multipart/form-data; boundary=" + Boundary;
    std::string Body;
    for (const TFormPart& P : AParts) {
        Body += "--" + Boundary + "\r\nContent-Disposition: form-data; name=\"" + P.Name + "\"";
        // FromFile is an upload and carries a file name and a type. ContentFromFile just takes the
        // field's value from a file, so the part looks like an ordinary field.
        if (P.FromFile) {
            const std::string Name = P.FileName ? *P.FileName : std::filesystem::path(P.Value).filename().string();
            Body += "; filename=\"" + Name + "\"\r\nContent-Type: " + (P.Type ? *P.Type : ContentTypeOf(P.Value));
            Body += "\r\n\r\n" + ReadAll(P.Value) + "\r\n";
        } else {
            if (P.Type) Body += "\r\nContent-Type: " + *P.Type;
            Body += "\r\n\r\n" + (P.ContentFromFile ? ReadAll(P.Value) : P.Value) + "\r\n";
        }
    }
    Body += "--" + Boundary + "--\r\n";
    return Body;
}

std::string ReadSettings(const std::string& APath) {
    std::ifstream In(APath, std::ios::binary);
    if (!In) throw EUsage("option --settings: cannot read " + APath);
    std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    // A form that ostrel-designer wrote holds the component inside its form: the first one is taken.
    if (Text.rfind("object ", 0) == 0 && Text.substr(0, Text.find('\n')).find(": TOstrel") == std::string::npos) {
        const size_t Inner = Text.find(": TOstrel\n");
        if (Inner == std::string::npos) throw EUsage("option --settings: " + APath + " holds no TOstrel");
        const size_t Begin = Text.rfind('\n', Inner) + 1;
        const std::string Indent = Text.substr(Begin, Text.find("object", Begin) - Begin);
        // Nested objects end with a deeper indent, so the first "end" at exactly the component's
        // own indent closes it. The search starts at Inner to pass over whatever came earlier in
        // the form.
        const size_t End = Text.find("\n" + Indent + "end\n", Inner);
        if (End == std::string::npos) throw EUsage("option --settings: " + APath + " is not a whole form");
        std::string Block;
        size_t Pos = Begin;
        // Copies the lines from the component's header up to its closing one and strips the
        // component's indent, so that it reads as a top-level object. End + 1 is where the closing
        // line starts; that line is left out, and a plain "end" is added after the loop.
        while (Pos < End + 1) {
            const size_t Eol = Text.find('\n', Pos);
            std::string Line = Text.substr(Pos, Eol - Pos);
            if (Line.rfind(Indent, 0) == 0) Line.erase(0, Indent.size());
            Block += Line + "\n";
            Pos = Eol + 1;
        }
        Block += "end\n";
        Text = Block;
    }
    // Validate it now, so that a bad form is a usage error before anything is sent.
    TOstrel Probe(nullptr);
    try {
        vcl::ReadComponentText(Text, &Probe, NoHandler);
    } catch (const vcl::Exception& E) {
        throw EUsage("option --settings: " + OneLine(E.Message()));
    }
    return Text;
}

// Builds a component from the form and the command line and writes it out as form text, without
// sending anything. Of several URLs the first is stored.
int SaveSettings(const TOptions& O, const TShared& S) {
    TOstrel Http(nullptr);
    Http.SetName("Request");
    try {
        if (!S.FormText.empty())
            vcl::ReadComponentText(S.FormText, &Http, NoHandler);
        if (!O.Transfers.empty()) Http.SetURL(O.Transfers[0].Url);
        const bool HasBody = (O.HasData && !O.Get) || !O.Form.empty();
        if (!O.Method.empty()) Http.SetMethod(O.Method);
        else if (HasBody) Http.SetMethod("POST");
        for (const std::string& H : O.Headers) Http.RequestHeaders()->Add(H);
        if (HasBody && !S.BodyType.empty() && !HeaderGiven(O.Headers, "Content-Type")) Http.RequestHeaders()->Add(S.BodyType);
        if (O.UserAgent) Http.SetUserAgent(*O.UserAgent);
        if (O.Proxy) Http.SetProxy(*O.Proxy);
        // The user names, never a password.
        if (O.Server) Http.SetUserName(O.Server->User);
        if (O.ProxyAuth) Http.SetProxyUserName(O.ProxyAuth->User);
        // A form given with --settings may have brought a password in, so both are cleared before
        // the text is written.
        Http.SetPassword("");
        Http.SetProxyPassword("");
        if (O.ConnectTimeout)
            Http.SetConnectTimeout(static_cast<int32_t>(std::min(std::ceil(*O.ConnectTimeout * 1000), 2.0e9)));
    } catch (const vcl::Exception& E) {
        throw EUsage(OneLine(E.Message()));
    }
    std::string Text = vcl::WriteComponentText(&Http);
    // Text reads the response, so the form text would never hold the body: it is written here,
    // after Method, where the component's streaming order has it.
    const bool HasBody = (O.HasData && !O.Get) || !O.Form.empty() || S.FormBody;
    if (HasBody) {
        const size_t Method = Text.find("\n  Method = ");
        // When the text has no Method line, the body goes just before the last "end", which closes
        // the object.
        const size_t At = Method != std::string::npos ? Text.find('\n', Method + 1) + 1 : Text.rfind("end\n");
        Text.insert(At, "  Text = " + FormString(S.Body) + "\n");
    }
    std::ofstream Out(O.SaveSettingsFile, std::ios::binary | std::ios::trunc);
    Out << Text;
    // Flushed before the test, because a full disk may show up only when the buffered text is
    // really written.
    Out.flush();
    if (!Out) {
        std::fprintf(stderr, "ostrel: (23) cannot write %s\n", O.SaveSettingsFile.c_str());
        return ExitWriteError;
    }
    return ExitOk;
}

}  // namespace

// Prepares what the transfers share, then runs them from a single loop: start as many as fit,
// deliver events, tick each one, and sleep in poll until an event, a deadline or Ctrl-C. Usage
// errors leave as EUsage; otherwise the exit status is returned.
int RunRequest(const TOptions& AOptions, const TRunHooks& AHooks) {
    const bool ToTerminal = std::any_of(AOptions.Transfers.begin(), AOptions.Transfers.end(), [](const TTransferSpec& T) {
        return !T.RemoteName && (!T.Output || *T.Output == "-");
    }) && StdoutIsTerminal();
    // The meter goes to stderr, and not where it would mix with a body on the same screen.
    const bool Meter = !AOptions.Silent && !AOptions.NoProgressMeter && !(ToTerminal && StdoutIsStderrTerminal()) &&
                       !(ToTerminal && !AOptions.ProgressBar && !AOptions.Parallel);
    const TProgress::TStyle Style = AOptions.Parallel ? TProgress::TStyle::Parallel
                                    : AOptions.ProgressBar ? TProgress::TStyle::Bar
                                                           : TProgress::TStyle::Meter;
    TShared S{AOptions, AHooks, {}, {}, {}, {}, {}, false, {}, false, nullptr, false, false, TProgress(stderr, Meter, Style)};

    if (!AOptions.SettingsFile.empty()) {
        S.FormText = ReadSettings(AOptions.SettingsFile);
        TOstrel Probe(nullptr);
        vcl::ReadComponentText(S.FormText, &Probe, NoHandler);
        vcl::TMemoryStream& Stored = *Probe.RequestStream();
        S.FormMethod = Probe.Method();
        // Data or parts on the command line take the place of the body stored in the form.
        if (Stored.Size() > 0 && !AOptions.HasData && AOptions.Form.empty()) {
            S.Body.assign(static_cast<const char*>(Stored.Memory()), static_cast<size_t>(Stored.Size()));
            S.FormBody = true;
        }
    }
    if (!AOptions.Form.empty()) {
        S.Body = MultipartBody(AOptions.Form, S.BodyType);
    } else if (AOptions.HasData) {
        // The test on the address of D tells the first piece from an empty body. The pieces "" and
        // "b" give "&b", which keeps the empty first piece; "a=1" and "b=2" give "a=1&b=2".
        for (const std::string& D : AOptions.Data) S.Body += (S.Body.empty() && &D == &AOptions.Data[0] ? "" : "&") + D;
        S.BodyType = "Content-Type: application/x-www-form-urlencoded";
    }
    // Returns before the password prompts below, as saved settings hold no password.
    if (!AOptions.SaveSettingsFile.empty()) return SaveSettings(AOptions, S);

    std::vector<TTransferSpec> Specs = AOptions.Transfers;
    if (Specs.empty() && !S.FormText.empty()) {
        TOstrel Probe(nullptr);
        vcl::ReadComponentText(S.FormText, &Probe, NoHandler);
        if (Probe.URL().empty()) throw EUsage("no URL specified");
        Specs.push_back({Probe.URL(), std::nullopt, false});
    }
    // Asked for once, before anything starts, so that the transfers share the answer and no prompt
    // appears in the middle of the meter.
    if (AOptions.Server && !AOptions.Server->HasPassword)
        S.ServerPassword = ReadPassword("Enter host password for user '" + AOptions.Server->User + "':");
    else if (AOptions.Server)
        S.ServerPassword = AOptions.Server->Password;
    if (AOptions.ProxyAuth && !AOptions.ProxyAuth->HasPassword)
        S.ProxyPassword = ReadPassword("Enter proxy password for user '" + AOptions.ProxyAuth->User + "':");
    else if (AOptions.ProxyAuth)
        S.ProxyPassword = AOptions.ProxyAuth->Password;
    if (AOptions.NoProxy) setenv("no_proxy", AOptions.NoProxy->c_str(), 1);   // also for a proxy from the environment

    std::vector<std::unique_ptr<TTransfer>> Transfers;
    for (const TTransferSpec& Spec : Specs) Transfers.push_back(std::make_unique<TTransfer>(S, Spec));
    // Without -Z the width is 1, so the same loop runs the transfers one after another.
    const size_t Width = AOptions.Parallel ? static_cast<size_t>(AOptions.ParallelMax) : 1;
    size_t Next = 0;
    int Status = ExitOk;
    bool AnyFailure = false;
    std::vector<bool> Counted(Transfers.size(), false);

    pollfd Fds[2] = {{vcl::Application->MessageFd(), POLLIN, 0}, {InterruptFd(), POLLIN, 0}};
    // A negative descriptor means there is no interrupt watch, and then poll is given just the
    // first entry.
    const nfds_t Count = InterruptFd() >= 0 ? 2 : 1;
    for (;;) {
        // Start as many as the width allows.
        size_t Live = 0;
        for (size_t I = 0; I < Next; ++I) Live += Transfers[I]->Ended() ? 0 : 1;
        while (Next < Transfers.size() && Live < Width) {
            if (!AOptions.Parallel && Next > 0) S.Progress.Restart();
            // Begin may end the transfer at once, yet it counts as live for this round. The short
            // cut before poll then brings the loop round again to fill the place.
            Transfers[Next++]->Begin();
            ++Live;
        }
        vcl::Application->ProcessMessages();
        const auto Now = TClock::now();
        std::optional<TClock::time_point> Wake;
        bool AllDone = Next == Transfers.size();
        int Finished = 0;
        uint64_t Done = 0, Up = 0;
        int64_t Total = 0;
        for (size_t I = 0; I < Next; ++I) {
            TTransfer& T = *Transfers[I];
            T.Tick(Now);
            if (T.Ended()) {
                ++Finished;
                // The loop visits ended transfers on every round, and Counted lets each one set
                // the status just once, in the order the loop notices the ends.
                if (!Counted[I]) {
                    Counted[I] = true;
                    // Without -Z the last transfer's status counts; with -Z the last failure's.
                    if (!AOptions.Parallel) Status = T.Result();
                    else if (T.Result() != ExitOk) Status = T.Result(), AnyFailure = true;
                }
            } else {
                AllDone = false;
                if (const auto W = T.Wake(); W && (!Wake || *W < *Wake)) Wake = W;
            }
            Done += T.Downloaded();
            Up += T.Uploaded();
            // One transfer of unknown length makes the total unknown, and -1 then stays until the
            // next round starts from 0.
            Total = T.Expected() < 0 || Total < 0 ? -1 : Total + T.Expected();
        }
        if (AOptions.Parallel) S.Progress.Update(Done, Total, Up, static_cast<int>(Next) - Finished, Finished,
                                                 static_cast<int>(Transfers.size()));
        else if (Next > 0 && !Transfers[Next - 1]->Ended())
            S.Progress.Update(Transfers[Next - 1]->Downloaded(), Transfers[Next - 1]->Expected());
        if (AllDone) break;
        // A place came free and more transfers wait, so the loop goes round to fill it instead of
        // sleeping.
        if (static_cast<size_t>(Next - Finished) < Width && Next < Transfers.size()) continue;
        int Timeout = -1;
        if (Wake) {
            // The cast drops fractions of a millisecond, so 0.4 ms left would give 0 and the loop
            // would spin. The added 1 makes poll wake just after the deadline. The clamp turns a
            // passed deadline into 0 and caps a long wait at a minute, after which it is worked
            // out again.
            const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(*Wake - TClock::now()).count() + 1;
            Timeout = static_cast<int>(std::clamp<long long>(Left, 0, 60000));
        }
        // The meter has to move even when no data comes, so the wait is at most half a second
        // while it is shown.
        if (S.Progress.Enabled()) Timeout = Timeout < 0 ? 500 : std::min(Timeout, 500);
        if (poll(Fds, Count, Timeout) < 0 && errno != EINTR) break;
        if (Count == 2 && (Fds[1].revents & POLLIN)) {
            // Ctrl-C: stop every transfer, give the terminal back, then die by the signal.
            for (auto& T : Transfers) T->Interrupt();
            vcl::Application->ProcessMessages();
            S.Progress.Clear();
            // Death by a signal runs no destructors, so the transfers are destroyed here first,
            // which closes their components and flushes their files.
            Transfers.clear();
            DieByInterrupt();
        }
    }
    (void)AnyFailure;
    S.Progress.Finish();
    // stdout is not this function's to close.
    if (S.Dump && !S.DumpToStdout) std::fclose(S.Dump);
    return Status;
}

}  // namespace ostrel_tool
