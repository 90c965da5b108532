// ostrel against curl: each row runs the same command line through both, each against a server of
// its own with the same script (or the same nginx), and compares the requests the server read,
// stdout, the files written and the exit status. A row where the two are meant to differ says
// why and checks what ostrel is documented to do instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "peers/apache.h"
#include "peers/certs.h"
#include "peers/codings.h"
#include "peers/nginx.h"
#include "peers/process.h"
#include "peers/raw_server.h"
#include "peers/squid.h"
#include "tool_runner.h"

namespace {

using peers::HttpResponse;
using peers::TRawServer;
using peers::TRawStep;
using tooltest::TToolResult;

// An absolute path, so PATH does not decide which curl is compared. The same constant serves the
// check for curl's presence and the program that RunOne starts.
constexpr const char* Curl = "/usr/bin/curl";

bool HaveCurl() { return std::filesystem::exists(Curl); }

// Text for failure messages. Stdout is cut to 600 bytes so that the long-body row cannot flood the
// log, while the full size is still printed, which shows a body that came short.
std::string Describe(const TToolResult& R) {
    return "status " + std::to_string(R.Status) + "\n--- stderr\n" + R.Err + "\n--- stdout (" + std::to_string(R.Out.size()) +
           " bytes)\n" + R.Out.substr(0, 600);
}

// A request as both tools may send it: headers in any order, the agent and the multipart
// boundary (random in both) left out of the comparison, the server's port as PORT.
std::string Normal(const std::string& AText, uint16_t APort) {
    // Plain string work rather than std::regex, whose locale cache is not safe to fill from
    // several threads at once.
    std::string Text = AText;
    // Looks for a multipart boundary: 24 dashes, then 16 hex digits. The delimiter inside a body
    // is the boundary with two more dashes in front, a run of 26. Only the last 24 dashes and the
    // digits are replaced, so it becomes "--<boundary>" while the Content-Type header gets a plain
    // "<boundary>", and a delimiter missing its extra dashes would still show up as a difference.
    for (size_t P = Text.find(std::string(24, '-')); P != std::string::npos; P = Text.find(std::string(24, '-'), P + 1)) {
        // Measured from the end of the run, since the search finds its start, and the start of a
        // delimiter's run is two dashes before the boundary proper.
        size_t Dashes = P;
        while (Dashes < Text.size() && Text[Dashes] == '-') ++Dashes;
        // The second half keeps the next check inside the text: with fewer than 16 characters
        // after the dashes, reading the digits would run past the end.
        if (Dashes - P < 24 || Dashes + 16 > Text.size()) continue;
        // Without the hex check, a row of dashes in an ordinary page would be rewritten as a
        // boundary as well.
        if (std::all_of(Text.begin() + static_cast<long>(Dashes), Text.begin() + static_cast<long>(Dashes + 16), ::isxdigit))
            Text.replace(Dashes - 24, 24 + 16, "<boundary>");
    }
    // Each run has a raw server of its own, so the two tools see different port numbers in URLs,
    // Host headers and -w output. Masking them lets the two texts be compared byte for byte.
    const std::string Port = std::to_string(APort);
    // The bare number is searched for, not ":port", because %{remote_port} prints it without a
    // colon.
    for (size_t P = Text.find(Port); P != std::string::npos; P = Text.find(Port, P + 1)) {
        const bool Before = P > 0 && std::isdigit(static_cast<unsigned char>(Text[P - 1]));
        const bool After = P + Port.size() < Text.size() && std::isdigit(static_cast<unsigned char>(Text[P + Port.size()]));
        if (!Before && !After) Text.replace(P, Port.size(), "PORT");
    }
    return Text;
}

// Turns a request into one string that compares equal when the two tools ask for the same thing:
// the request line first, the header lines sorted, a blank line, then the body. Header order is
// lost on purpose, but a missing, extra or repeated header still shows, since each line is kept.
std::string NormalRequest(const peers::TRawRequest& ARequest, uint16_t APort) {
    std::vector<std::string> Lines;
    const std::string Head = Normal(ARequest.Head, APort);
    size_t Pos = 0;
    // Splits the head at CRLF and stops at the empty line that ends it, where End equals Pos. A
    // last line without its CRLF would not be taken.
    for (size_t End; (End = Head.find("\r\n", Pos)) != std::string::npos && End > Pos; Pos = End + 2)
        Lines.push_back(Head.substr(Pos, End - Pos));
    // The request line stays first, so sorting starts at the second element. The check for an
    // empty list keeps the start of the range from passing its end when the server read nothing
    // that looks like a head.
    std::sort(Lines.begin() + (Lines.empty() ? 0 : 1), Lines.end());
    std::string Result;
    for (std::string& L : Lines) {
        // The value is masked, not the header: a request without User-Agent stays without one, so
        // the row with an empty -A still compares that neither tool sends it.
        if (L.rfind("User-Agent: ", 0) == 0) L = "User-Agent: <agent>";   // ostrel's names ostrel
        // --compressed: the same codings, in the component's order (the README lists it).
        if (L == "Accept-Encoding: deflate, gzip, br, zstd") L = "Accept-Encoding: gzip, deflate, br, zstd";
        Result += L + "\n";
    }
    return Result + "\n" + Normal(ARequest.Body, APort);
}

// Every file under ADir, by name relative to it.
std::map<std::string, std::string> Files(const std::string& ADir) {
    std::map<std::string, std::string> Result;
    // Walks subdirectories too, which --create-dirs needs: a file is listed as "a/b/c.txt".
    // Directories themselves are not recorded, so one that stays empty leaves no trace in the
    // comparison.
    for (const auto& E : std::filesystem::recursive_directory_iterator(ADir))
        if (E.is_regular_file()) Result[std::filesystem::relative(E.path(), ADir).string()] = peers::detail::ReadFile(E.path());
    return Result;
}

// Who answers the run. Raw gives each run a scripted server of its own, whose requests and
// connections are recorded. Nginx, Apache and the four Https kinds, which are nginx with different
// certificates, are shared by the rows, so only the tool's side is compared there. Closed starts
// nothing and leaves "$URL" empty.
enum class TPeer { Raw, Nginx, Apache, Closed, HttpsValid, HttpsSelfSigned, HttpsExpired, HttpsWrongName };

// One command line and what it needs. The table fills the fields by position, so a row that sets
// Differs has to spell out Peer, Scripts, Setup and Stdin before it, often as empty values. A new
// field belongs at the end with a default; placed earlier, it would shift the values of the
// existing rows.
struct TRow {
    const char* Name;
    // RunOne also replaces "$HOST" (the server's address without the scheme), "$CA" (the test CA's
    // file), "$SQUID" (the proxy that wants a login) and "$OPENSQUID" (the one that does not).
    std::vector<std::string> Args;   // "$URL" a server URL prefix, "$DIR" the run's directory, "$CLOSED" a closed port
    TPeer Peer = TPeer::Raw;
    // Used with TPeer::Raw only, one script per connection. Left empty, it stands for the single
    // script Ok.
    std::vector<peers::TRawScript> Scripts = {};
    // Keys are names relative to the run's directory. A file that the tool leaves unchanged is not
    // reported among the results, so a row need not account for its own input.
    std::map<std::string, std::string> Setup = {};   // files made in $DIR first
    // Handed to the process as standard input, for the rows that read "@-" or upload "-".
    std::string Stdin = "";
    // Null means that curl's run is the expected result. Otherwise curl is not started at all, and
    // the text is printed with a failure. The row keeps the bare pointer, so the text has to
    // outlive Rows(): a string literal does, the c_str() of a string local to Rows() would not.
    const char* Differs = nullptr;   // why ostrel is meant to differ; then the fields below are checked
    // Read only when Differs is set; elsewhere the expected status is whatever curl returned.
    int OstrelStatus = 0;
    std::string OstrelOut = "";
};

// What one run of one tool leaves to compare. RunOne has already masked ports and boundaries in
// stdout, requests and files. Stderr is kept as written, since the two tools word their messages
// differently; the test checks only its form.
struct TRun {
    TToolResult Result;
    // In the order the raw server reports them, each as NormalRequest writes it. Stays empty for
    // the shared servers, so two such runs compare equal here.
    std::vector<std::string> Requests;
    size_t Connections = 0;   // accepted by the raw server
    std::map<std::string, std::string> Files;
};

// The response a raw row gets when it names no script. It closes the connection after one answer.
const peers::TRawScript Ok = {TRawStep::Read(), TRawStep::Send(HttpResponse(200, "hello\n", "Content-Type: text/plain\r\n")),
                              TRawStep::Close()};

// Runs one row with one tool, from the server to the collected results. The order matters: the
// server must be up before its URL can go into the arguments, the files of Setup must exist before
// the process starts, and requests and files are read only after it has ended. An empty AProgram
// runs ostrel. AName names the directory, so it has to be unique among runs that go on at the same
// time.
TRun RunOne(const TRow& ARow, const std::string& AProgram, const std::string& AName, const peers::TClosedPort& AClosed) {
    // Declared at function level so that the server outlives the process and can still be asked
    // for its requests and connections at the end.
    std::unique_ptr<TRawServer> Server;
    std::string Base;
    if (ARow.Peer == TPeer::Raw) {
        // "$CLOSED" in a response is the closed port's URL, "$NGINX" nginx's.
        std::vector<peers::TRawScript> Scripts = ARow.Scripts.empty() ? std::vector<peers::TRawScript>{Ok} : ARow.Scripts;
        // Works on a copy, because the row is const and is used again for the other tool's run.
        for (peers::TRawScript& Script : Scripts)
            for (TRawStep& Step : Script) {
                // The loop ends because the URL put in does not contain the placeholder. Scripts
                // use placeholders in a Location header only: replaced inside a body, they would
                // change its size after Content-Length had been written.
                for (size_t P; (P = Step.Data.find("$CLOSED")) != std::string::npos;) Step.Data.replace(P, 7, AClosed.Url("/next"));
                // nginx is asked for its address only when a script mentions it. Its port is the
                // same for both tools, so it needs no masking.
                for (size_t P; (P = Step.Data.find("$NGINX")) != std::string::npos;)
                    Step.Data.replace(P, 6, peers::TNginx::Instance().HttpUrl(""));
            }
        // The scripts must be complete here, with the placeholders replaced, since they are moved
        // into the server.
        Server = std::make_unique<TRawServer>(std::move(Scripts));
        Base = Server->Url("");
    } else if (ARow.Peer == TPeer::Nginx) {
        Base = peers::TNginx::Instance().HttpUrl("");
    } else if (ARow.Peer == TPeer::Apache) {
        Base = peers::TApache::Instance().HttpUrl("");
    } else if (ARow.Peer != TPeer::Closed) {
        // WrongName is what remains when the other kinds do not match, so a further HTTPS peer
        // added to TPeer needs a branch here or it would silently get the wrong-name certificate.
        const peers::TCertKind Kind = ARow.Peer == TPeer::HttpsValid        ? peers::TCertKind::Valid
                                      : ARow.Peer == TPeer::HttpsSelfSigned ? peers::TCertKind::SelfSigned
                                      : ARow.Peer == TPeer::HttpsExpired    ? peers::TCertKind::Expired
                                                                            : peers::TCertKind::WrongName;
        Base = peers::TNginx::Instance().HttpsUrl(Kind, "");
    }
    // A directory for each run keeps the files of the two tools, and of rows that run at the same
    // time, apart.
    const std::string Dir = tooltest::FreshDir(AName);
    for (const auto& [Name, Content] : ARow.Setup) peers::detail::WriteFile(Dir + "/" + Name, Content);
    std::vector<std::string> Args;
    // Taken by value, as the placeholders are replaced in it.
    for (std::string A : ARow.Args) {
        for (auto [From, To] : std::vector<std::pair<std::string, std::string>>{
                 {"$URL", Base}, {"$DIR", Dir}, {"$CLOSED", AClosed.Url()}, {"$HOST", Base.empty() ? "" : Base.substr(7)},
                 {"$CA", peers::Certificates().CaFile}, {"$SQUID", ""}, {"$OPENSQUID", ""}}) {
            // squid is looked up only when an argument names it, so the other rows also run on a
            // machine that does not have it. The entry in the list above is only a blank to be
            // filled here.
            if (From == "$SQUID" && A.find(From) != std::string::npos) To = peers::TSquid::Instance().AuthProxy();
            if (From == "$OPENSQUID" && A.find(From) != std::string::npos) To = peers::TSquid::Instance().OpenProxy();
            for (size_t P; (P = A.find(From)) != std::string::npos;) A.replace(P, From.size(), To);
        }
        Args.push_back(A);
    }
    // Dir is the run's directory, and the rows count on it being where the tool runs: they name
    // their files relatively, as "body.txt" or "out.txt".
    tooltest::TToolProcess Process(Args, ARow.Stdin, {}, Dir, AProgram);
    TRun Run;
    Run.Result = Process.Finish(std::chrono::seconds(60));
    // The base URL ends with its port, so the text after the last colon is the number. With an
    // empty Base, rfind returns npos, adding 1 wraps to 0 and the result is an empty string, which
    // the next statement does not try to convert.
    const std::string PortText = Base.substr(Base.rfind(':') + 1);
    // The port to mask. A Closed row has no server, and nginx's port merely fills the place. The
    // closed port itself needs no masking, since both runs of a row get the same TClosedPort and
    // print the same number.
    const uint16_t Port = Server ? Server->Port()
                          : Base.empty() ? static_cast<uint16_t>(peers::TNginx::Instance().HttpPort())
                                         : static_cast<uint16_t>(std::stoi(PortText));
    Run.Result.Out = Normal(Run.Result.Out, Port);
    // Read once the process has finished, when the tool can send nothing more.
    if (Server)
        for (const peers::TRawRequest& R : Server->Requests()) Run.Requests.push_back(NormalRequest(R, Port));
    if (Server) Run.Connections = Server->Connections();
    // A file from Setup counts only if its content changed. "hello.txt" starts as "Hello" and is
    // reported once -C - has completed it, and an "out.txt" truncated to nothing is reported as
    // empty; had one tool left the old content, its entry would be missing and the maps would
    // differ.
    for (auto& [Name, Content] : Files(Dir))
        if (!ARow.Setup.count(Name) || ARow.Setup.at(Name) != Content) Run.Files[Name] = Normal(Content, Port);
    return Run;
}

// The body is always the 6 bytes of "moved\n", matching Content-Length, and nothing announces a
// close. The connection can therefore carry the next request, which scripts such as Moved wait for
// with a second Read.
std::string Redirect(int ACode, const std::string& ATo) {
    return "HTTP/1.1 " + std::to_string(ACode) + " Moved\r\nLocation: " + ATo + "\r\nContent-Length: 6\r\n\r\nmoved\n";
}

// Builds the table. The scripts and files that several rows share come first, then the rows
// grouped by subject. Rows copy the scripts and maps, so these locals may end with the function.
std::vector<TRow> Rows() {
    const std::string Form = "a=1&b=2";
    // One response per connection, each closing it: curl and ostrel then both open one per URL.
    const std::vector<peers::TRawScript> Each = {
        {TRawStep::Read(), TRawStep::Send(HttpResponse(200, "one\n", "Connection: close\r\n")), TRawStep::Close()},
        {TRawStep::Read(), TRawStep::Send(HttpResponse(200, "two\n", "Connection: close\r\n")), TRawStep::Close()}};
    // The redirect and its target are answered on one connection. Rows that follow it often add
    // Arrived as a second script, which would serve a tool that opened a new connection instead;
    // the compared connection count would then tell the two apart.
    const peers::TRawScript Moved = {TRawStep::Read(), TRawStep::Send(Redirect(302, "/next")), TRawStep::Read(),
                                     TRawStep::Send(HttpResponse(200, "arrived\n", "Content-Type: text/plain\r\n")),
                                     TRawStep::Close()};
    const peers::TRawScript Arrived = {TRawStep::Read(), TRawStep::Send(HttpResponse(200, "arrived\n", "Content-Type: text/plain\r\n")),
                                       TRawStep::Close()};
    // A body of several of the tool's gathered writes to a file, and a piece more; lines told
    // apart by letters, since digits could read as a server's port.
    std::string Long;
    // Grows line by line until it holds at least 614407 bytes (600 * 1024 + 7), so it ends with a
    // whole line and can be slightly longer.
    for (unsigned I = 0; Long.size() < 600 * 1024 + 7; ++I) {
        // Each line carries its number, so a piece that is lost, doubled or out of place changes
        // the text.
        Long += "line ";
        // The line number in base 26, lowest digit first, with letters for digits: 0 gives
        // nothing, 1 gives "b", 26 gives "ab", 27 gives "bb". No two numbers share a spelling,
        // because the last letter written is never "a".
        for (unsigned N = I; N != 0; N /= 26) Long += static_cast<char>('a' + N % 26);
        Long += "\n";
    }
    const peers::TRawScript MovedLong = {TRawStep::Read(), TRawStep::Send(Redirect(302, "/next")), TRawStep::Read(),
                                         TRawStep::Send(HttpResponse(200, Long, "Content-Type: text/plain\r\n")),
                                         TRawStep::Close()};
    // The body matters as much as the status: rows with and without -f differ in whether this page
    // is printed or written to a file.
    const peers::TRawScript NotFound = {TRawStep::Read(), TRawStep::Send(HttpResponse(404, "no such thing\n")), TRawStep::Close()};
    // Announces 6 bytes and sends none, which is a right answer to HEAD but would be a cut-off
    // body for GET. It is written by hand because HttpResponse would add a body.
    const peers::TRawScript HeadOnly = {
        TRawStep::Read(), TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\n\r\n"),
        TRawStep::Close()};
    // The body goes out gzip-coded, so the same script shows decoded text with --compressed and
    // the raw coded bytes without it.
    const peers::TRawScript Gzipped = {
        TRawStep::Read(),
        TRawStep::Send(HttpResponse(200, peers::Encode(peers::TCoding::Gzip, "hello, decoded\n"), "Content-Encoding: gzip\r\n")),
        TRawStep::Close()};
    // Sets a session cookie for the whole site and a lasting one for /next only, then redirects
    // there, so both apply to the second request. The expiry is a fixed date, not an age in
    // seconds, so the jars of two runs made at different moments hold the same number.
    // Content-Length: 0 lets the second request use the same connection.
    const peers::TRawScript SetsAndMoves = {
        TRawStep::Read(),
        TRawStep::Send("HTTP/1.1 302 Found\r\nLocation: /next\r\nSet-Cookie: s=1; Path=/\r\n"
                       "Set-Cookie: t=2; Path=/next; Expires=Fri, 01 Jan 2100 00:00:00 GMT\r\nContent-Length: 0\r\n\r\n"),
        TRawStep::Read(), TRawStep::Send(HttpResponse(200, "arrived\n")), TRawStep::Close()};
    // Kept as text apart from its script because the -L row sends the same challenge after a
    // redirect.
    const std::string ChallengeText =
        HttpResponse(401, "who are you?\n", "WWW-Authenticate: Basic realm=\"r\"\r\nContent-Type: text/plain\r\n");
    // Closes after one answer. A tool that tried again would need another connection, which the
    // comparison of requests and connections would show.
    const peers::TRawScript Challenge = {TRawStep::Read(), TRawStep::Send(ChallengeText), TRawStep::Close()};
    // The 407 serves two kinds of row: for an http URL it answers the request itself, for an https
    // URL it answers the CONNECT, and the tool must report the two differently.
    const peers::TRawScript ProxyChallenge = {
        TRawStep::Read(),
        TRawStep::Send(HttpResponse(407, "<p>proxy login</p>\n", "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Type: text/html\r\n")),
        TRawStep::Close()};
    // Shared by the wrong-password rows. A literal, so the pointer stored in the rows stays valid
    // after this function returns.
    const char* EmptyRefusal =
        "the page of the 401 that refuses the answer is empty: libcurl drops the body of a challenge it means to "
        "answer, and the transport stops it from answering once more";
    // Digest without qop: the answer has no client nonce, so both tools send the same bytes.
    const std::string DigestOffer = "WWW-Authenticate: Digest realm=\"r\", nonce=\"n0nce\"\r\n";
    const std::string BasicOffer = "WWW-Authenticate: Basic realm=\"r\"\r\n";
    // A server that refuses the first request with the given offers and accepts whatever comes
    // second on the same connection. It does not check the credentials; that is left to the
    // comparison of the requests. AOffers is one or more complete header lines, each with its
    // CRLF.
    auto Asks = [](const std::string& AOffers) {
        return peers::TRawScript{TRawStep::Read(), TRawStep::Send(HttpResponse(401, "who are you?\n", AOffers)), TRawStep::Read(),
                                 TRawStep::Send(HttpResponse(200, "welcome\n")), TRawStep::Close()};
    };
    // Refuses the answer too, with the same nonce, as a server does when the password is wrong.
    // The pages differ, "who are you?" and "still no", so the output would tell which of them was
    // printed.
    const peers::TRawScript AsksTwice = {TRawStep::Read(), TRawStep::Send(HttpResponse(401, "who are you?\n", DigestOffer)),
                                         TRawStep::Read(), TRawStep::Send(HttpResponse(401, "still no\n", DigestOffer)),
                                         TRawStep::Close()};
    // A proxy that refuses the tunnel outright: its answer ends the transfer, not a login.
    auto Refusal = [](int ACode) {
        // The code is a parameter because the outcome depends on it: with -f, a refusal of 400 and
        // above ends differently from a 301. The page is there to show that it is not printed.
        return peers::TRawScript{TRawStep::Read(),
                                 TRawStep::Send(HttpResponse(ACode, "<p>refused</p>\n", "Content-Type: text/html\r\n")),
                                 TRawStep::Close()};
    };
    // Three answers on one connection, with the closing left to the client. A tool that opened a
    // connection for each URL would give a different connection count from curl's.
    const peers::TRawScript KeptAlive = {TRawStep::Read(), TRawStep::Send(HttpResponse(200, "one\n")),
                                         TRawStep::Read(), TRawStep::Send(HttpResponse(200, "two\n")),
                                         TRawStep::Read(), TRawStep::Send(HttpResponse(200, "three\n")),
                                         TRawStep::WaitClosed(5000)};
    // Tab-separated fields: host, subdomains, path, secure, expiry, name, value. An expiry of 0
    // marks a session cookie, and the other one lies far in the future so that it is still sent
    // and kept in the jar.
    const std::map<std::string, std::string> Jar = {
        {"cookies.txt", "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t0\tfrom\tfile\n"
                        "127.0.0.1\tFALSE\t/\tFALSE\t4102444800\tlasting\tyes\n"}};
    // body.txt mixes CRLF and LF, so -d has both to drop: it sends "line oneline two". bin.dat
    // holds a NUL and needs the explicit length of 5, as a string made from the bare literal would
    // stop after "a". In fmt.txt the backslash and the n are two characters, left for the tool to
    // turn into a newline.
    const std::map<std::string, std::string> Data = {{"body.txt", "line one\r\nline two\n"}, {"bin.dat", std::string("a\0\r\nb", 5)},
                                                     {"fmt.txt", "%{http_code}:%{size_download}\\n"}};
    // Three conventions tie the rows to the test. Parallel rows must pass the option exactly as
    // "-sZ", which is how the test knows that the order of requests is open. A squid placeholder
    // must be an argument of its own, or the row is not dropped where squid is absent. The rows
    // through a CONNECT name port 9 of the loopback as target, since the proxy's refusal comes
    // before a connection to the target could matter.
    return {
        // Forms of writing
        {"plain GET", {"$URL/a"}},
        {"no scheme means http", {"$HOST/a"}},
        {"combined short options", {"-sSfL", "$URL/a"}},
        {"attached values", {"-sdvalue", "-o-", "$URL/a"}},
        {"double dash ends the options", {"-s", "--", "$URL/a"}},
        {"unknown option", {"--frobnicate", "$URL/a"}},
        {"missing value", {"$URL/a", "-d"}},
        // Request
        {"-d joined with &", {"-s", "-d", "a=1", "-d", "b=2", "$URL/p"}},
        {"-d @file drops CR and LF", {"-s", "-d", "@body.txt", "$URL/p"}, TPeer::Raw, {}, Data},
        {"-d @- reads stdin", {"-s", "-d", "@-", "$URL/p"}, TPeer::Raw, {}, {}, "from\nstdin\n"},
        {"--data-ascii", {"-s", "--data-ascii", "@body.txt", "$URL/p"}, TPeer::Raw, {}, Data},
        {"--data-binary @file exactly", {"-s", "--data-binary", "@bin.dat", "$URL/p"}, TPeer::Raw, {}, Data},
        {"--data-raw keeps @", {"-s", "--data-raw", "@body.txt", "$URL/p"}, TPeer::Raw, {}, Data},
        {"--data-urlencode forms",
         {"-s", "--data-urlencode", "a b&c", "--data-urlencode", "=x y", "--data-urlencode", "n=1+1=2", "--data-urlencode",
          "@body.txt", "--data-urlencode", "f@body.txt", "$URL/p"},
         TPeer::Raw, {}, Data},
        {"-d @missing is an empty POST", {"-s", "-d", "@nothing-here", "$URL/p"}},
        {"-G puts the data in the query", {"-s", "-G", "-d", "q=1", "-d", "r=2", "$URL/g?x=0"}},
        {"-F parts",
         {"-s", "-F", "name=value", "-F", "file=@body.txt;type=text/x-note", "-F", "named=@bin.dat;filename=other.bin",
          "-F", "inline=<body.txt", "$URL/f"},
         TPeer::Raw, {}, Data},
        {"-X PUT with -d", {"-s", "-X", "PUT", "-d", Form, "$URL/p"}},
        {"-H add, empty and removed",
         {"-s", "-H", "X-One: 1", "-H", "X-Empty;", "-H", "Accept:", "-H", "X-Two: two words", "$URL/h"}},
        {"-H replaces Accept", {"-s", "-H", "Accept: text/plain", "$URL/h"}},
        {"-A and -e", {"-s", "-A", "agent/1", "-e", "http://example.invalid/from", "$URL/h"}},
        {"-A empty sends none", {"-s", "-A", "", "$URL/h"}},
        {"-u sends Basic at once", {"-s", "-u", "alice:wonder land", "$URL/h"}},
        {"-H Content-Type wins over -d's", {"-s", "-H", "Content-Type: text/plain", "-d", "x", "$URL/p"}},
        // Redirects
        {"without -L a redirect is the response", {"-s", "$URL/r"}, TPeer::Raw, {Moved}},
        {"-L follows", {"-sL", "$URL/r"}, TPeer::Raw, {Moved, Arrived}},
        {"-L after -d drops the body and its type", {"-sL", "-d", Form, "$URL/r"}, TPeer::Raw, {Moved, Arrived}},
        {"-L keeps a -H Content-Type", {"-sL", "-H", "Content-Type: text/x", "$URL/r"}, TPeer::Raw, {Moved, Arrived}},
        {"-L 307 keeps the POST",
         {"-sL", "-d", Form, "$URL/r"},
         TPeer::Raw,
         {{TRawStep::Read(), TRawStep::Send(Redirect(307, "/next")), TRawStep::Read(),
           TRawStep::Send(HttpResponse(200, "arrived\n")), TRawStep::Close()},
          Arrived}},
        {"-L -i prints every block", {"-sLi", "$URL/r"}, TPeer::Raw, {Moved, Arrived}},
        {"--max-redirs", {"-sSL", "--max-redirs", "0", "$URL/r"}, TPeer::Raw, {Moved, Arrived}},
        // Output
        {"-i", {"-si", "$URL/a"}},
        {"-D file", {"-s", "-D", "headers.txt", "$URL/a"}},
        {"-o truncates for an empty body",
         {"-s", "-o", "out.txt", "$URL/e"},
         TPeer::Raw,
         {{TRawStep::Read(), TRawStep::Send(HttpResponse(200, "")), TRawStep::Close()}},
         {{"out.txt", "old content"}}},
        {"-o - is stdout", {"-s", "-o", "-", "$URL/a"}},
        {"-L -i -o a long body: every block, then the body whole", {"-sLi", "-o", "out.txt", "$URL/r"}, TPeer::Raw, {MovedLong}},
        {"-O takes the name", {"-s", "-O", "$URL/dir/name.txt?q=1"}},
        {"-O without a name", {"-s", "-O", "$URL/"}},
        {"--output-dir and --create-dirs", {"-s", "--create-dirs", "--output-dir", "sub/deeper", "-O", "$URL/name.txt"}},
        {"-o with --create-dirs", {"-s", "--create-dirs", "-o", "a/b/c.txt", "$URL/a"}},
        {"404 without -f is printed", {"-s", "$URL/n"}, TPeer::Raw, {NotFound}},
        {"-f on 404", {"-sS", "-f", "$URL/n"}, TPeer::Raw, {NotFound}},
        {"-f -i on 404", {"-s", "-f", "-i", "$URL/n"}, TPeer::Raw, {NotFound}},
        {"-f -o on 404 writes no file", {"-s", "-f", "-o", "out.txt", "$URL/n"}, TPeer::Raw, {NotFound}},
        {"--fail-with-body", {"-s", "--fail-with-body", "$URL/n"}, TPeer::Raw, {NotFound}},
        {"-w variables",
         {"-s", "-o", "/dev/null", "-w",
          "%{http_code} %{response_code} %{size_download} %{size_upload} %{size_header} %{url_effective} "
          "%{content_type} %{num_redirects} %{redirect_url} %{remote_ip} %{remote_port} %{method} %{exitcode} "
          "[%{errormsg}]\\t%%\\n",
          "-d", "xyz", "$URL/r"},
         TPeer::Raw,
         {Moved}},
        {"-w after -L", {"-sL", "-w", "%{num_redirects} %{url_effective} %{http_code}\\n", "$URL/r"}, TPeer::Raw, {Moved, Arrived}},
        {"-w @file", {"-s", "-w", "@fmt.txt", "$URL/a"}, TPeer::Raw, {}, Data},
        {"-w on a failure", {"-s", "-w", "%{http_code} %{exitcode}\\n", "$CLOSED"}, TPeer::Closed},
        // Several URLs
        {"each URL with its -o", {"-s", "$URL/1", "-o", "one.txt", "$URL/2", "-o", "two.txt"}, TPeer::Raw, Each},
        {"outputs before the URLs", {"-s", "-o", "one.txt", "-o", "two.txt", "$URL/1", "$URL/2"}, TPeer::Raw, Each},
        {"failure first", {"-s", "$CLOSED", "$URL/a"}},
        {"failure last", {"-s", "$URL/a", "$CLOSED"}},
        {"failure in the middle", {"-s", "$URL/a", "$CLOSED", "$URL/b"}, TPeer::Raw, Each},
        {"-Z failure first", {"-sZ", "$CLOSED", "$URL/a", "-o", "x", "-o", "a.txt"}},
        {"-Z failure last", {"-sZ", "$URL/a", "$CLOSED", "-o", "a.txt"}},
        {"-Z files", {"-sZ", "--parallel-max", "2", "-o", "1.txt", "-o", "2.txt", "-o", "3.txt", "$URL/1", "$URL/2", "$URL/3"}},
        // Failures
        {"refused", {"-sS", "$CLOSED"}, TPeer::Closed},
        {"empty reply", {"-s", "$URL/a"}, TPeer::Raw, {{TRawStep::Read(), TRawStep::Close()}}},
        {"partial body",
         {"-s", "$URL/a"},
         TPeer::Raw,
         {{TRawStep::Read(), TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"), TRawStep::Close()}}},
        {"bad chunk",
         {"-sS", "$URL/a"},
         TPeer::Raw,
         {{TRawStep::Read(), TRawStep::Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"),
           TRawStep::Close()}}},
        {"malformed URL", {"-s", "http://[::1"}, TPeer::Closed},
        {"-G making a bad URL", {"-s", "-G", "-d", "a b", "$URL/g"}},
        {"-m on a stall",
         {"-s", "-m", "0.5", "$URL/a"},
         TPeer::Raw,
         {{TRawStep::Read(), TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome"), TRawStep::Sleep(10000)}}},
        {"--retry on 503",
         {"-s", "--retry", "2", "--retry-delay", "1", "$URL/a"},
         TPeer::Raw,
         {{TRawStep::Read(), TRawStep::Send(HttpResponse(503, "busy\n")), TRawStep::Close()}, Ok}},
        {"--retry to a file",
         {"-s", "--retry", "1", "--retry-delay", "1", "-o", "f.txt", "$URL/a"},
         TPeer::Raw,
         {{TRawStep::Read(), TRawStep::Send(HttpResponse(503, "busy\n")), TRawStep::Close()}, Ok}},
        // A hop or a retry that fails before any response ends the transfer with that failure.
        {"-L to a port that refuses", {"-sSL", "$URL/r"}, TPeer::Raw,
         {{TRawStep::Read(), TRawStep::Send(Redirect(302, "$CLOSED")), TRawStep::Close()}}},
        {"--retry after a 503 to an empty reply",
         {"-sS", "--retry", "1", "--retry-delay", "1", "$URL/a"}, TPeer::Raw,
         {{TRawStep::Read(), TRawStep::Send(HttpResponse(503, "busy\n")), TRawStep::Close()}, {TRawStep::Read(), TRawStep::Close()}}},
        {"-f --retry on 404 is not retried",
         {"-sS", "-f", "--retry", "1", "--retry-delay", "1", "$URL/n"}, TPeer::Raw, {NotFound, Ok}},
        {"-f --retry on 503", {"-sS", "-f", "--retry", "1", "--retry-delay", "1", "$URL/n"}, TPeer::Raw,
         {{TRawStep::Read(), TRawStep::Send(HttpResponse(503, "busy\n")), TRawStep::Close()}, Ok}},
        // nginx
        {"-C - resumes", {"-s", "-C", "-", "-o", "hello.txt", "$URL/static/hello.txt"}, TPeer::Nginx, {}, {{"hello.txt", "Hello"}}},
        {"-O from nginx", {"-s", "-O", "$URL/static/hello.txt"}, TPeer::Nginx},
        // Methods
        {"-I prints the headers", {"-s", "-I", "$URL/a"}, TPeer::Raw, {HeadOnly}},
        {"-I -o writes them to the file", {"-s", "-I", "-o", "h.txt", "$URL/a"}, TPeer::Raw, {HeadOnly}},
        {"-I with -d", {"-s", "-I", "-d", "x", "$URL/a"}},
        {"-X HEAD without a body to wait for",
         {"-s", "-X", "HEAD", "$URL/a"},
         TPeer::Raw,
         {{TRawStep::Read(), TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), TRawStep::Close()}}},
        {"-X HEAD with a length", {"-s", "-X", "HEAD", "$URL/a"}, TPeer::Raw, {HeadOnly}, {}, "",
         "curl waits for the body that Content-Length announces (18 when the server closes); the component reads none",
         0, ""},
        {"-X DELETE", {"-s", "-X", "DELETE", "$URL/d"}},
        {"-X PATCH with -d", {"-s", "-X", "PATCH", "-d", Form, "$URL/p"}},
        {"-X OPTIONS", {"-s", "-X", "OPTIONS", "$URL/o"}},
        // Uploads
        {"-T file to a directory URL", {"-s", "-T", "body.txt", "-H", "Expect:", "$URL/up/"}, TPeer::Raw, {}, Data},
        {"-T file to a named URL", {"-s", "-T", "bin.dat", "-H", "Expect:", "$URL/up/x.bin"}, TPeer::Raw, {}, Data},
        {"-T - reads stdin", {"-s", "-T", "-", "-H", "Expect:", "$URL/up/s"}, TPeer::Raw, {}, {}, "from\nstdin\n"},
        {"-T a directory is an empty PUT", {"-s", "-T", ".", "-H", "Expect:", "$URL/up/d"}, TPeer::Raw, {}, {}, "",
         "curl sends an empty chunked body; the component sends no last chunk for an empty one: Content-Length: 0",
         0, "hello\n"},
        {"-T - of an empty stdin", {"-s", "-T", "-", "-H", "Expect:", "$URL/up/d"}, TPeer::Raw, {}, {}, "",
         "curl sends an empty chunked body; the component sends no last chunk for an empty one: Content-Length: 0",
         0, "hello\n"},
        {"-T a missing file", {"-s", "-T", "missing.txt", "$URL/up/"}},
        {"-T with -L 303 goes on as a GET",
         {"-sL", "-T", "body.txt", "-H", "Expect:", "$URL/up/x"},
         TPeer::Raw,
         {{TRawStep::Read(), TRawStep::Send(Redirect(303, "/next")), TRawStep::Read(),
           TRawStep::Send(HttpResponse(200, "arrived\n")), TRawStep::Close()}},
         Data},
        // Decoding
        {"--compressed", {"-s", "--compressed", "$URL/z"}, TPeer::Raw, {Gzipped}},
        {"--compressed -i keeps the coding's headers", {"-si", "--compressed", "$URL/z"}, TPeer::Raw, {Gzipped}},
        {"without --compressed the body is as sent", {"-s", "$URL/z"}, TPeer::Raw, {Gzipped}},
        {"--compressed from nginx, br", {"-s", "--compressed", "$URL/coded/br/text.txt"}, TPeer::Nginx},
        // Cookies
        {"-b strings", {"-s", "-b", "a=1", "-b", "b=2", "$URL/c"}},
        {"-b file", {"-s", "-b", "cookies.txt", "$URL/c"}, TPeer::Raw, {}, Jar},
        {"-b '' keeps a cookie over a redirect", {"-sL", "-b", "", "$URL/r"}, TPeer::Raw, {SetsAndMoves}},
        {"no cookie engine without -b", {"-sL", "$URL/r"}, TPeer::Raw, {SetsAndMoves}},
        {"-c writes the jar", {"-sL", "-c", "jar.txt", "$URL/r"}, TPeer::Raw, {SetsAndMoves}},
        {"-c with no cookies", {"-s", "-c", "jar.txt", "$URL/a"}},
        {"-b file -c jar", {"-s", "-b", "cookies.txt", "-c", "jar.txt", "$URL/c"}, TPeer::Raw, {}, Jar},
        {"-c - writes to stdout", {"-s", "-o", "/dev/null", "-c", "-", "$URL/r"}, TPeer::Raw, {SetsAndMoves}},
        // Trust
        {"self-signed refused", {"-sS", "$URL/static/hello.txt"}, TPeer::HttpsSelfSigned},
        {"-k takes a self-signed certificate", {"-sk", "$URL/static/hello.txt"}, TPeer::HttpsSelfSigned},
        {"-k takes an expired one", {"-sk", "$URL/static/hello.txt"}, TPeer::HttpsExpired},
        {"-k takes a wrong name", {"-s", "--insecure", "$URL/static/hello.txt"}, TPeer::HttpsWrongName},
        {"--cacert", {"-s", "--cacert", "$CA", "$URL/static/hello.txt"}, TPeer::HttpsValid},
        {"--cacert does not lift the name check", {"-s", "--cacert", "$CA", "$URL/static/hello.txt"}, TPeer::HttpsWrongName},
        {"--cacert of a missing file", {"-s", "--cacert", "no-such.pem", "$URL/static/hello.txt"}, TPeer::HttpsValid},
        {"-w http_version", {"-s", "-o", "/dev/null", "-w", "%{http_version}\\n", "$URL/a"}},
        // The challenge that remains after the credentials is the response, as any 4xx.
        {"the 401 without -u", {"-s", "$URL/a"}, TPeer::Raw, {Challenge}},
        {"the 401 with -i", {"-si", "$URL/a"}, TPeer::Raw, {Challenge}},
        {"the 401 after a wrong -u", {"-si", "-u", "alice:wrong", "$URL/a"}, TPeer::Raw, {Challenge}},
        {"the 401 with -f", {"-sS", "-f", "$URL/a"}, TPeer::Raw, {Challenge}},
        {"the 401 with -f -i", {"-s", "-f", "-i", "-u", "alice:wrong", "$URL/a"}, TPeer::Raw, {Challenge}},
        {"the 401 with --fail-with-body", {"-s", "--fail-with-body", "$URL/a"}, TPeer::Raw, {Challenge}},
        {"the 401 to -D and -o", {"-s", "-D", "h.txt", "-o", "page.txt", "$URL/a"}, TPeer::Raw, {Challenge}},
        {"the 401 and -w", {"-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{exitcode}\\n", "$URL/a"},
         TPeer::Raw, {Challenge}},
        {"the 401 with -I",
         {"-s", "-I", "$URL/a"},
         TPeer::Raw,
         {{TRawStep::Read(),
           TRawStep::Send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 13\r\n\r\n"),
           TRawStep::Close()}}},
        {"the 401 with -L", {"-sL", "$URL/r"}, TPeer::Raw, {{TRawStep::Read(), TRawStep::Send(Redirect(302, "/next")),
                                                             TRawStep::Read(), TRawStep::Send(ChallengeText), TRawStep::Close()}}},
        {"the 407 of a proxy", {"-si", "-x", "$HOST", "http://127.0.0.1:9/x"}, TPeer::Raw, {ProxyChallenge}},
        {"the 407 after a wrong -U", {"-si", "-x", "$HOST", "-U", "bob:wrong", "http://127.0.0.1:9/x"}, TPeer::Raw,
         {ProxyChallenge}},
        {"the 407 with -f", {"-sS", "-f", "-x", "$HOST", "-U", "bob:wrong", "http://127.0.0.1:9/x"}, TPeer::Raw,
         {ProxyChallenge}},
        {"the 407 to a CONNECT", {"-s", "-x", "$HOST", "https://127.0.0.1:9/x"}, TPeer::Raw, {ProxyChallenge}},
        {"the 407 to a CONNECT with -i and -w",
         {"-si", "-w", "%{http_code} %{exitcode}\\n", "-x", "$HOST", "https://127.0.0.1:9/x"}, TPeer::Raw, {ProxyChallenge}},
        {"the 407 to a CONNECT with -f", {"-s", "-f", "-x", "$HOST", "https://127.0.0.1:9/x"}, TPeer::Raw, {ProxyChallenge}},
        // --digest and --anyauth: the first request without credentials, the challenge answered.
        {"--digest", {"-s", "--digest", "-u", "alice:wonder land", "$URL/d"}, TPeer::Raw, {Asks(DigestOffer)}},
        {"--digest and -w",
         {"-s", "-w", "%{http_code} %{size_download} %{num_redirects} %{exitcode}\\n", "--digest", "-u", "alice:x", "$URL/d"},
         TPeer::Raw, {Asks(DigestOffer)}},
        {"--digest with a wrong password", {"-s", "--digest", "-u", "alice:wrong", "$URL/d"}, TPeer::Raw, {AsksTwice}, {}, "",
         EmptyRefusal, 0, ""},
        {"--digest with a wrong password and -f", {"-sS", "-f", "--digest", "-u", "alice:wrong", "$URL/d"}, TPeer::Raw,
         {AsksTwice}},
        {"--digest to a Basic challenge", {"-s", "--digest", "-u", "alice:x", "$URL/d"}, TPeer::Raw, {Asks(BasicOffer)}, {}, "",
         "curl leaves a challenge without Digest unanswered; the component answers with what the challenge offers", 0,
         "welcome\n"},
        {"--digest with a POST", {"-s", "--digest", "-u", "alice:x", "-d", "a=1", "$URL/d"}, TPeer::Raw, {Asks(DigestOffer)}},
        {"--digest with -F", {"-s", "--digest", "-u", "alice:x", "-F", "a=1", "-F", "b=2", "$URL/d"}, TPeer::Raw,
         {Asks(DigestOffer)}},
        {"--digest with a POST taken without a challenge",
         {"-si", "-w", "%{num_redirects} %{size_upload}\\n", "--digest", "-u", "alice:x", "-d", "a=1", "$URL/d"},
         TPeer::Raw,
         {{TRawStep::Read(), TRawStep::Send(HttpResponse(200, "taken\n")), TRawStep::Read(),
           TRawStep::Send(HttpResponse(200, "taken again\n")), TRawStep::Close()}}},
        {"--anyauth with a wrong password", {"-s", "-w", "%{http_code}\\n", "--anyauth", "-u", "alice:wrong", "$URL/d"},
         TPeer::Raw, {AsksTwice}, {}, "", EmptyRefusal, 0, "401\n"},
        {"--anyauth picks Digest", {"-s", "--anyauth", "-u", "alice:x", "$URL/d"}, TPeer::Raw,
         {{TRawStep::Read(), TRawStep::Send(HttpResponse(401, "who are you?\n", BasicOffer + DigestOffer)), TRawStep::Read(),
           TRawStep::Send(HttpResponse(401, "who are you?\n", BasicOffer + DigestOffer)), TRawStep::Read(),
           TRawStep::Send(HttpResponse(200, "welcome\n")), TRawStep::Close()}},
         {}, "",
         "to a challenge of several schemes the component's answer first goes without credentials again, then with "
         "the best; curl answers with the best at once",
         0, "welcome\n"},
        {"--anyauth to a Basic challenge", {"-s", "--anyauth", "-u", "alice:x", "$URL/d"}, TPeer::Raw, {Asks(BasicOffer)}},
        {"--digest -L sends no credentials to another server",
         {"-sL", "-A", "agent/1", "--digest", "-u", "alice:x", "$URL/d"},
         TPeer::Raw,
         {{TRawStep::Read(), TRawStep::Send(HttpResponse(401, "who are you?\n", DigestOffer)), TRawStep::Read(),
           TRawStep::Send(Redirect(302, "$NGINX/echo")), TRawStep::Close()}}},
        {"--digest -T sends the file with the first request", {"-s", "--digest", "-u", "alice:x", "-T", "body.txt", "$URL/d"},
         TPeer::Raw, {Asks(DigestOffer)}, Data,  "",
         "curl's first PUT goes with Content-Length: 0; the component sends the file with both requests", 0, "welcome\n"},
        {"--anyauth without a challenge", {"-s", "--anyauth", "-u", "alice:x", "$URL/d"}},
        {"--basic after --digest", {"-s", "--digest", "--basic", "-u", "alice:x", "$URL/d"}},
        {"--digest -i", {"-si", "--digest", "-u", "alice:x", "$URL/d"}, TPeer::Raw, {Asks(DigestOffer)}, {}, "",
         "curl shows the challenge's head too; the transport answers it before the tool sees it", 0,
         "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nwelcome\n"},
        // Apache's Digest realm (qop=auth: the client's nonce differs, so the pages and -w are compared).
        {"--digest on Apache", {"-s", "-w", "%{http_code} %{num_redirects}\\n", "--digest", "-u", "alice:wonder land",
                                "$URL/digest/hello.txt"}, TPeer::Apache},
        {"--anyauth on Apache", {"-s", "--anyauth", "-u", "alice:wonder land", "$URL/digest/hello.txt"}, TPeer::Apache},
        {"--digest with a wrong password on Apache",
         {"-s", "-w", "%{http_code} %{exitcode}\\n", "--digest", "-u", "alice:wrong", "$URL/digest/hello.txt"}, TPeer::Apache,
         {}, {}, "", EmptyRefusal, 0, "401 0\n"},
        {"--digest -f with a wrong password on Apache", {"-sSf", "--digest", "-u", "alice:wrong", "$URL/digest/hello.txt"},
         TPeer::Apache},
        {"Basic to Apache's Digest realm", {"-s", "-w", "%{http_code}\\n", "-u", "alice:wonder land", "$URL/digest/hello.txt"},
         TPeer::Apache},
        {"--anyauth on Apache's Basic realm", {"-s", "--anyauth", "-u", "alice:wonder land", "$URL/basic/hello.txt"},
         TPeer::Apache},
        {"--digest with a POST on Apache", {"-s", "--digest", "-u", "alice:wonder land", "-d", "a=1", "$URL/digest/hello.txt"},
         TPeer::Apache},
        // A refused CONNECT is 56 (22 with -f for 400 and above), its body unread, no response code, no retry.
        {"a proxy's 403 to a CONNECT", {"-sS", "-x", "$HOST", "https://127.0.0.1:9/x"}, TPeer::Raw, {Refusal(403)}},
        {"a proxy's 502 to a CONNECT with -i and -w",
         {"-si", "-w", "%{http_code} %{exitcode} %{size_header} %{size_download}\\n", "-x", "$HOST", "https://127.0.0.1:9/x"},
         TPeer::Raw, {Refusal(502)}},
        {"a proxy's 403 to a CONNECT with -f",
         {"-sS", "-f", "-w", "%{http_code} %{exitcode} [%{errormsg}]\\n", "-x", "$HOST", "https://127.0.0.1:9/x"},
         TPeer::Raw, {Refusal(403)}},
        {"a proxy's 403 to a CONNECT with -f -i", {"-s", "-fi", "-x", "$HOST", "https://127.0.0.1:9/x"}, TPeer::Raw,
         {Refusal(403)}},
        {"a proxy's 301 to a CONNECT with -f", {"-sS", "-f", "-x", "$HOST", "https://127.0.0.1:9/x"}, TPeer::Raw,
         {Refusal(301)}},
        {"a proxy's 503 to a CONNECT is not retried",
         {"-sS", "--retry", "1", "--retry-delay", "1", "-x", "$HOST", "https://127.0.0.1:9/x"}, TPeer::Raw,
         {Refusal(503), Ok}},
        {"a proxy's 503 to a CONNECT with -f is not retried",
         {"-sS", "-f", "--retry", "1", "--retry-delay", "1", "-x", "$HOST", "https://127.0.0.1:9/x"}, TPeer::Raw,
         {Refusal(503), Ok}},
        {"a proxy's 403 to a CONNECT to -D and -o", {"-s", "-D", "h.txt", "-o", "page.txt", "-x", "$HOST", "https://127.0.0.1:9/x"},
         TPeer::Raw, {Refusal(403)}},
        {"a proxy's 403 to a CONNECT with -i -o", {"-si", "-o", "page.txt", "-x", "$HOST", "https://127.0.0.1:9/x"},
         TPeer::Raw, {Refusal(403)}},
        {"a proxy's 403 to a CONNECT with -I", {"-sI", "-x", "$HOST", "https://127.0.0.1:9/x"}, TPeer::Raw, {Refusal(403)}},
        {"a proxy's redirect for a CONNECT with -L",
         {"-sSLi", "-x", "$HOST", "https://127.0.0.1:9/x"},
         TPeer::Raw,
         {{TRawStep::Read(), TRawStep::Send(Redirect(302, "http://127.0.0.1:9/next")), TRawStep::Close()}}},
        // The server's own 403 through a tunnel that came up is the response.
        {"the server's 403 through squid's tunnel",
         {"-s", "-w", "%{http_code} %{exitcode}\\n", "--cacert", "$CA", "-x", "$OPENSQUID", "$URL/status/403"}, TPeer::HttpsValid},
        {"the server's 503 through squid's tunnel with -f",
         {"-sS", "-f", "-w", "%{http_code} %{exitcode}\\n", "--cacert", "$CA", "-x", "$OPENSQUID", "$URL/status/503"},
         TPeer::HttpsValid},
        // nginx's head carries the time: the page and what -w says of the head are compared.
        {"nginx's 401 page", {"-s", "-w", "%{http_code} %{content_type} %{size_header}\\n", "$URL/basic/hello.txt"}, TPeer::Nginx},
        {"nginx's 401 page after a wrong -u", {"-s", "-u", "alice:wrong", "$URL/basic/hello.txt"}, TPeer::Nginx},
        // squid's page carries the time: its length and status are compared.
        {"squid's 407 without -U",
         {"-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}\\n", "-x", "$SQUID", "$URL/static/hello.txt"},
         TPeer::Nginx},
        {"squid's 407 after a wrong -U",
         {"-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}\\n", "-x", "$SQUID", "-U", "proxyuser:wrong",
          "$URL/static/hello.txt"},
         TPeer::Nginx},
        {"squid's 407 to a CONNECT", {"-s", "-w", "%{http_code}\\n", "-x", "$SQUID", "$URL/static/hello.txt"}, TPeer::HttpsValid},
        {"squid's 407 to a CONNECT after a wrong -U",
         {"-s", "-w", "%{http_code} %{exitcode}\\n", "-x", "$SQUID", "-U", "proxyuser:wrong", "$URL/static/hello.txt"}, TPeer::HttpsValid},
        // Several URLs to one host: one connection, kept between them.
        {"several URLs on one connection", {"-s", "$URL/1", "$URL/2", "-o", "two.txt", "$URL/3"}, TPeer::Raw, {KeptAlive}},
    };
}

// Prepares the shared servers, drops the rows that cannot run here, starts the rows on threads and
// then judges them one after another on the test's own thread. Keeping the checks there matters
// for SCOPED_TRACE, which applies to the thread it is used in, and gives failures in table order.
TEST(ToolVsCurl, EveryRowAsCurlDoes) {
    if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
    // Needed for the whole table, unlike squid and Apache, whose rows can be dropped: RunOne asks
    // for nginx's port even in a row whose peer is Closed. Using the shared instances here, ahead
    // of the threads, keeps their first use out of the concurrent rows.
    PEERS_REQUIRE_NGINX();
    (void)peers::TNginx::Instance();
    const bool Squid = peers::TSquid::Installed();
    if (Squid) (void)peers::TSquid::Instance();
    const bool Apache = peers::TApache::Installed();
    if (Apache) (void)peers::TApache::Instance();
    // One closed port for the whole table, so curl and ostrel print the same number for it. It and
    // Table are declared before Runs on purpose: locals are destroyed in reverse order, and the
    // futures of std::async wait for their threads, so the tasks cannot outlive what they refer
    // to.
    const peers::TClosedPort Closed;
    // Filtered before the first row is started and left alone afterwards, because the tasks hold
    // references into it. The row number in a directory's name is thus the place in the filtered
    // table and can differ between machines.
    std::vector<TRow> Table = Rows();
    // The rows through squid need it; the others run without.
    if (!Apache) Table.erase(std::remove_if(Table.begin(), Table.end(), [](const TRow& R) { return R.Peer == TPeer::Apache; }),
                             Table.end());
    if (!Squid)
        Table.erase(std::remove_if(Table.begin(), Table.end(),
                                   [](const TRow& R) {
                                       // Compares whole arguments, so a row with the placeholder
                                       // inside a longer argument would stay in the table and ask
                                       // for a squid that is not installed.
                                       return std::any_of(R.Args.begin(), R.Args.end(),
                                                          [](const std::string& A) { return A == "$SQUID" || A == "$OPENSQUID"; });
                                   }),
                    Table.end());
    // Rows run at once, a few at a time: each is two short processes.
    std::vector<std::future<std::pair<TRun, TRun>>> Runs;
    for (size_t I = 0; I < Table.size(); ++I) {
        // The index is captured by copy, as the loop moves on while the task runs; Table and
        // Closed are captured by reference. launch::async asks for a thread at once, where the
        // default policy may put the work off until get().
        Runs.push_back(std::async(std::launch::async, [&, I] {
            const TRow& Row = Table[I];
            // A row that is meant to differ has nothing to learn from curl, so an empty TRun fills
            // its place. Otherwise curl runs to its end before ostrel starts, and the two do not
            // compete within a row.
            TRun Theirs = Row.Differs ? TRun{} : RunOne(Row, Curl, "curl-" + std::to_string(I), Closed);
            // The empty program name selects ostrel.
            TRun Ours = RunOne(Row, "", "ostrel-" + std::to_string(I), Closed);
            return std::make_pair(std::move(Theirs), std::move(Ours));
        }));
        // Sets the pace: after every eighth start it waits for the oldest of the last eight. At 8
        // futures that is Runs[0], at 16 it is Runs[8]; the seven started after it may still be
        // running. wait() leaves the result in place for the get() below.
        if (Runs.size() % 8 == 0) Runs[Runs.size() - 8].wait();
    }
    for (size_t I = 0; I < Table.size(); ++I) {
        const TRow& Row = Table[I];
        SCOPED_TRACE(Row.Name);
        // get() may be called once for each future, and it rethrows here what RunOne threw on its
        // thread.
        const auto [Theirs, Ours] = Runs[I].get();
        if (Row.Differs) {
            // Adds the reason for the difference to a failure's message, next to the row's name.
            SCOPED_TRACE(Row.Differs);
            // EXPECT and not ASSERT, here and below, so that one failing row does not hide the
            // results of those after it.
            EXPECT_EQ(Row.OstrelStatus, Ours.Result.Status) << Describe(Ours.Result);
            EXPECT_EQ(Row.OstrelOut, Ours.Result.Out);
            if (Row.OstrelStatus == 2) {
                EXPECT_EQ(1, std::count(Ours.Result.Err.begin(), Ours.Result.Err.end(), '\n')) << Ours.Result.Err;
            }
            // Theirs is empty for such a row, so the comparisons below have nothing to compare
            // with. Its requests and files are therefore not checked, only status and stdout.
            continue;
        }
        // Both runs are described in full on a mismatch, since the exit status alone seldom tells
        // which step went another way.
        EXPECT_EQ(Theirs.Result.Status, Ours.Result.Status) << "curl: " << Describe(Theirs.Result) << "\nostrel: " << Describe(Ours.Result);
        EXPECT_EQ(Theirs.Result.Out, Ours.Result.Out);
        // Parallel transfers reach the server in any order, from either tool.
        std::vector<std::string> TheirRequests = Theirs.Requests, OurRequests = Ours.Requests;
        // Each request is one string, so sorting the lists keeps head and body together and still
        // shows a request that is missing or sent twice. Sequential rows are compared in order,
        // which also checks the order of redirects and retries.
        if (std::find(Row.Args.begin(), Row.Args.end(), "-sZ") != Row.Args.end()) {
            std::sort(TheirRequests.begin(), TheirRequests.end());
            std::sort(OurRequests.begin(), OurRequests.end());
        }
        EXPECT_EQ(TheirRequests, OurRequests);
        // A connection the server keeps is reused for the next URL, as curl reuses it.
        if (std::find(Row.Args.begin(), Row.Args.end(), "-sZ") == Row.Args.end()) {
            // Left out for parallel rows, where the number of connections depends on timing. For
            // the shared servers both counts are 0.
            EXPECT_EQ(Theirs.Connections, Ours.Connections);
        }
        // Compares names and contents at once, so a file that only one of the tools wrote is a
        // failure too.
        EXPECT_EQ(Theirs.Files, Ours.Files);
        // A failure is one line, with no CR, unless -s hides it.
        if (Ours.Result.Status != 0) {
            // A CR could come in with a header or a status line quoted in the message.
            EXPECT_EQ(std::string::npos, Ours.Result.Err.find('\r')) << Ours.Result.Err;
            if (Ours.Result.Status == 2) {
                // rfind with position 0 looks for the prefix at the very start only. An empty
                // stderr gives npos, so a row that ends with status 2 also has to print its
                // message.
                EXPECT_EQ(0u, Ours.Result.Err.rfind("ostrel: option ", 0)) << Ours.Result.Err;
            }
        }
    }
}

}  // namespace
