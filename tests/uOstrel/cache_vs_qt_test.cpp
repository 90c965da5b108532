// The HTTP cache's decisions against Qt's QNetworkDiskCache as an oracle: for each scenario the
// same sequence of requests runs through Qt (tests/peers/qt_cache) and through TOstrel against one
// cpp-httplib server, which sets Date, Expires, Age and validators and records what reaches it.
// Both must send the same number of requests to the origin with the same conditional fields.
// Where they differ on purpose, the row says why and which of the two RFC 9111 sides with.
#include <gtest/gtest.h>

#include <ostrel/uOstrel.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/http_server.h"
#include "peers/process.h"
#include "cache_test_helpers.h"
#include "test_access.h"
#include "uOstrel/cache_policy.h"

using namespace uOstrel;
using ostrel_test::Drain;
using ostrel_test::HttpDate;
using ostrel_test::PumpUntil;

namespace {

using TFields = std::vector<std::pair<std::string, std::string>>;

// The Qt client, built when CMake found Qt 6 Network.
#ifdef OSTREL_QT_CACHE_CLIENT
constexpr const char* QtClient = OSTREL_QT_CACHE_CLIENT;
#else
constexpr const char* QtClient = nullptr;
#endif

// A field value "@N" is the HTTP-date N seconds from the moment the response is made, so that a
// scenario sets a server clock ahead or behind, or a response generated long ago.
std::string Evaluated(const std::string& AValue) {
    if (AValue.empty() || AValue.front() != '@') return AValue;
    return HttpDate(std::time(nullptr) + std::stol(AValue.substr(1)));
}

// An origin that answers each scenario's path with its fields, a 304 when a conditional request
// matches its validators, and records the conditional fields of every request it sees.
class TOrigin {
public:
    TOrigin()
        : FServer([this](httplib::Server& S) {
              S.Get(".*", [this](const httplib::Request& Q, httplib::Response& R) { Answer(Q, R); });
          }) {}
    /// Requests to any path ending in "/AName" answer with AFields and ABody (fields "@N" are
    /// dates, see Evaluated); a request whose If-None-Match is the ETag (or without it, whose
    /// If-Modified-Since is the Last-Modified) gets a 304 with ANotModified.
    void Route(const std::string& AName, TFields AFields, TFields ANotModified, int AStatus, std::string ABody) {
        std::lock_guard<std::mutex> Lock(FMutex);
        FRoutes[AName] = {std::move(AFields), std::move(ANotModified), AStatus, std::move(ABody)};
    }
    std::string Url(const std::string& APath) const { return FServer.Url(APath); }
    /// What reached the origin for APath, one word per request: "-" for a plain request, else
    /// "inm" (If-None-Match with the ETag), "ims" (If-Modified-Since with the Last-Modified) or
    /// "inm+ims"; a conditional with another value has "?" after its name.
    std::string Seen(const std::string& APath) {
        std::lock_guard<std::mutex> Lock(FMutex);
        std::string Out;
        for (const std::string& Word : FSeen[APath]) Out += (Out.empty() ? "" : " ") + Word;
        return Out;
    }

private:
    struct TRoute {
        TFields Fields, NotModified;
        int Status = 200;
        std::string Body;
    };
    static std::string FieldOf(const TFields& AFields, const char* AName) {
        for (const auto& [Name, Value] : AFields)
            if (Name == AName) return Value;
        return {};
    }
    void Answer(const httplib::Request& Q, httplib::Response& R) {
        std::lock_guard<std::mutex> Lock(FMutex);
        const auto It = FRoutes.find(Q.path.substr(Q.path.rfind('/') + 1));
        if (It == FRoutes.end()) {
            R.status = 404;
            return;
        }
        const TRoute& Route = It->second;
        const std::string ETag = FieldOf(Route.Fields, "ETag"), Modified = FieldOf(Route.Fields, "Last-Modified");
        const std::string Inm = Q.get_header_value("If-None-Match"), Ims = Q.get_header_value("If-Modified-Since");
        std::string Word;
        if (Q.has_header("If-None-Match")) Word = Inm == ETag ? "inm" : "inm?";
        if (Q.has_header("If-Modified-Since")) Word += std::string(Word.empty() ? "" : "+") + (Ims == Modified ? "ims" : "ims?");
        FSeen[Q.path].push_back(Word.empty() ? "-" : Word);
        // RFC 9110 §13.2.2: If-Modified-Since counts only without If-None-Match.
        const bool Matches = Q.has_header("If-None-Match") ? !ETag.empty() && Inm == ETag
                                                           : !Modified.empty() && Ims == Modified;
        if (Matches) {
            R.status = 304;
            for (const auto& [Name, Value] : Route.NotModified) R.set_header(Name, Evaluated(Value));
            return;
        }
        R.status = Route.Status;
        for (const auto& [Name, Value] : Route.Fields) R.set_header(Name, Evaluated(Value));
        R.set_content(Route.Body, "text/plain");
    }
    std::mutex FMutex;   // the server's worker threads and the test
    std::map<std::string, TRoute> FRoutes;
    std::map<std::string, std::vector<std::string>> FSeen;
    peers::THttpServer FServer;   // last: stopped before the maps go
};

// What one client saw of one request.
struct TAnswer {
    int Status = 0;
    bool FromCache = false;
    size_t Bytes = 0;
};

// A step is "MODE[|Name: value]...": the client's cache choice and request fields, or "pause"
// (1.1 s, for the one scenario that needs a whole second to pass, see the table).
//
// Qt's CacheLoadControl against the component's flags:
//   normal (PreferNetwork, Qt's default): the default options without ifReload, so that the
//       store is read (ifReload is in the default set and never reads it);
//   always-network: ifReload. Qt also sends Cache-Control and Pragma: no-cache to reload through
//       caches on the way; the component sends neither. Only the requests and their conditional
//       fields are compared.
// PreferCache and AlwaysCache serve stale responses without asking: the component has no such
// choice (ifCacheIfNetFail serves stale only when the server cannot be reached), so they are not
// compared.
std::vector<std::string> Split(const std::string& AStep) {
    std::vector<std::string> Parts;
    std::stringstream In(AStep);
    for (std::string Part; std::getline(In, Part, '|');) Parts.push_back(Part);
    return Parts;
}

constexpr int PauseMilliseconds = 1100;

std::vector<TAnswer> RunQt(const std::string& ABase, const std::string& APath, const std::vector<std::string>& ASteps,
                           const std::string& ACacheDir) {
    std::vector<std::string> Argv{QtClient, ACacheDir, ABase};
    for (const std::string& Step : ASteps) {
        const std::vector<std::string> Parts = Split(Step);
        std::string Arg = Parts[0] == "pause" ? "pause|" + std::to_string(PauseMilliseconds) : Parts[0] + "|" + APath;
        for (size_t I = 1; I < Parts.size(); ++I) Arg += "|" + Parts[I];
        Argv.push_back(Arg);
    }
    std::vector<TAnswer> Answers;
    std::istringstream Out(peers::detail::RunCapture(Argv));
    for (std::string Line; std::getline(Out, Line);) {
        TAnswer A;
        int FromCache = 0, Error = 0;
        long long Bytes = 0;
        if (std::sscanf(Line.c_str(), "status=%d from-cache=%d bytes=%lld error=%d", &A.Status, &FromCache, &Bytes,
                        &Error) != 4)
            continue;
        A.FromCache = FromCache != 0;
        A.Bytes = static_cast<size_t>(Bytes);
        Answers.push_back(A);
    }
    return Answers;
}

TInternetFlags Flags(const std::string& AMode) {
    TInternetFlags Out = {ifIgnoreRedirectToHttp, ifIgnoreRedirectToHttps, ifKeepConnection, ifNoUi};
    if (AMode == "always-network") Out.Include(ifReload);
    return Out;
}

TAnswer FetchOstrel(const std::string& AUrl, const std::vector<std::string>& AParts) {
    TAnswer Out;
    TOstrel Http(nullptr);
    Http.SetURL(AUrl);
    Http.SetInternetFlags(Flags(AParts[0]));
    Http.SetRaiseExceptions(false);
    for (size_t I = 1; I < AParts.size(); ++I) Http.RequestHeaders()->Add(AParts[I]);
    bool Ended = false, Failed = false;
    Http.SetOnRequestComplete([&](vcl::TObject*) {
        Out.FromCache = Http.FromCache();
        Ended = true;
    });
    Http.SetOnError([&](vcl::TObject*) { Failed = true; });
    if (Http.Start())
        PumpUntil([&] { return Ended || (Failed && !TOstrelTestAccess::RunActive(Http)); }, std::chrono::seconds(30));
    PumpUntil([&] { return !TOstrelTestAccess::RunActive(Http); }, std::chrono::seconds(10));
    Out.Status = static_cast<int>(Http.StatusCode());
    Out.Bytes = static_cast<size_t>(Http.ResponseStream()->Size());
    return Out;
}

std::vector<TAnswer> RunOstrel(const std::string& AUrl, const std::vector<std::string>& ASteps) {
    std::vector<TAnswer> Answers;
    for (const std::string& Step : ASteps) {
        const std::vector<std::string> Parts = Split(Step);
        if (Parts[0] == "pause") std::this_thread::sleep_for(std::chrono::milliseconds(PauseMilliseconds));
        else Answers.push_back(FetchOstrel(AUrl, Parts));
    }
    return Answers;
}

struct TScenario {
    const char* Name;                  // also the path's last segment
    TFields Fields;                    // the response's
    TFields NotModified;               // a 304's
    std::vector<std::string> Steps;
    const char* Origin;                // what reaches the origin from the component (see TOrigin::Seen)
    const char* QtOrigin = nullptr;    // and from Qt, where it differs
    const char* Why = nullptr;         // why, and who RFC 9111 sides with
    int Status = 200;
};

class CacheVsQt : public ::testing::Test {
protected:
    void SetUp() override {
        if (!QtClient) GTEST_SKIP() << "built without Qt 6 Network: no oracle to compare with";
    }
    void TearDown() override {
        SetHttpCache("", 0);
        Drain();
    }
};

TEST_F(CacheVsQt, TheSameRequestsReachTheOriginWithTheSameValidators) {
    const std::string Modified = HttpDate(std::time(nullptr) - 10 * 86400);   // ten days ago
    const std::string Recently = HttpDate(std::time(nullptr) - 5);
    const std::vector<std::string> Two = {"normal", "normal"}, Three = {"normal", "normal", "normal"};
    const std::vector<TScenario> Rows = {
        {"max-age", {{"Cache-Control", "max-age=3600"}, {"Date", "@0"}}, {}, Three, "-"},
        {"max-age-0-etag", {{"Cache-Control", "max-age=0"}, {"ETag", "\"m0\""}}, {}, {"normal", "pause", "normal"},
         "- inm"},
        // Qt keeps a max-age response's expiry as a time and compares it in whole seconds, so a
        // max-age=0 response is fresh to Qt for up to a second: the row waits that second out.
        {"no-cache-both-validators",
         {{"Cache-Control", "no-cache"}, {"ETag", "\"nc\""}, {"Last-Modified", Modified}, {"Date", "@0"}}, {}, Three,
         "- inm+ims inm+ims"},
        {"no-cache-304-freshens", {{"Cache-Control", "no-cache"}, {"ETag", "\"nf\""}},
         {{"Cache-Control", "max-age=3600"}}, Three, "- inm"},
        // A 304 without Date is dated when it arrives (RFC 9110 6.6.1): the response it confirms is
        // as new as the validation, however old its first Date was.
        {"304-without-date", {{"Cache-Control", "no-cache"}, {"ETag", "\"nd\""}, {"Date", "@-7200"}},
         {{"Cache-Control", "max-age=3600"}}, Three, "- inm"},
        {"last-modified-304", {{"Cache-Control", "max-age=0, must-revalidate"}, {"Last-Modified", Modified}}, {},
         Two, "- ims"},
        {"no-store", {{"Cache-Control", "no-store, max-age=3600"}, {"ETag", "\"ns\""}}, {}, Three, "- - -"},
        {"expires-minus-date", {{"Date", "@0"}, {"Expires", "@3600"}, {"ETag", "\"ex\""}}, {}, Three, "-"},
        {"expires-server-clock-behind", {{"Date", "@-7200"}, {"Expires", "@-3600"}, {"ETag", "\"eb\""}}, {}, Two,
         "- inm"},
        {"expires-server-clock-ahead", {{"Date", "@7200"}, {"Expires", "@3600"}, {"ETag", "\"ea\""}}, {}, Two,
         "- inm", "-",
         "Expires is before Date: RFC 9111 4.2.1 makes the lifetime Expires minus Date, so the response is "
         "stale at once; Qt compares Expires with its own clock. Qt is wrong."},
        {"expires-invalid", {{"Expires", "0"}, {"ETag", "\"ei\""}, {"Date", "@0"}}, {}, Two, "- inm"},
        {"heuristic", {{"Last-Modified", Modified}, {"Date", "@0"}}, {}, Three, "-"},
        {"heuristic-too-young", {{"Last-Modified", Recently}, {"Date", "@0"}}, {}, Two, "- ims"},
        {"heuristic-with-age", {{"Last-Modified", Modified}, {"Date", "@0"}, {"Age", "172800"}}, {}, Two, "- ims"},
        {"heuristic-without-date", {{"Last-Modified", Modified}}, {}, Two, "-", "- ims",
         "No Date: RFC 9110 6.6.1 has the recipient take the time it received the response, and the "
         "heuristic lifetime is a day; Qt gives no heuristic lifetime without Date. Heuristic freshness "
         "is a MAY (RFC 9111 4.2.2): both are allowed."},
        {"vary", {{"Cache-Control", "max-age=3600"}, {"Vary", "Accept-Language"}}, {},
         {"normal|Accept-Language: en", "normal|Accept-Language: fr", "normal|Accept-Language: en",
          "normal|Accept-Language: fr"},
         "- -", "-",
         "Qt keys by URL alone and answers fr with the en response: RFC 9111 4.1 forbids reusing a "
         "response whose Vary fields do not match. Qt is wrong."},
        {"vary-star", {{"Cache-Control", "max-age=3600"}, {"Vary", "*"}}, {}, Two, "- -", "-",
         "Vary: * never matches (RFC 9111 4.1); Qt ignores Vary. Qt is wrong."},
        {"must-revalidate-stale", {{"Cache-Control", "max-age=0, must-revalidate"}, {"ETag", "\"ms\""}}, {}, Three,
         "- inm inm"},
        {"must-revalidate-fresh", {{"Cache-Control", "max-age=3600, must-revalidate"}, {"ETag", "\"mf\""}}, {}, Three,
         "-", "- inm inm",
         "must-revalidate constrains only a stale response (RFC 9111 5.2.2.2); Qt validates even a fresh "
         "one. Qt asks more than it needs; the component is right."},
        {"max-age-with-age", {{"Cache-Control", "max-age=3600"}, {"Age", "7200"}, {"ETag", "\"ma\""}}, {}, Two,
         "- inm", "-",
         "An Age above max-age makes the response stale on arrival (RFC 9111 4.2.3); Qt counts max-age "
         "from its own receipt and ignores Age. Qt is wrong."},
        {"max-age-old-date", {{"Cache-Control", "max-age=3600"}, {"Date", "@-7200"}, {"ETag", "\"md\""}}, {}, Two,
         "- inm", "-",
         "A Date two hours old gives an apparent age above max-age (RFC 9111 4.2.3); Qt ignores Date "
         "here. Qt is wrong."},
        {"private-with-authorization", {{"Cache-Control", "private, max-age=3600"}}, {},
         {"normal|Authorization: Basic dTpw", "normal|Authorization: Basic dTpw"}, "-"},
        {"request-directives", {{"Cache-Control", "max-age=3600"}, {"ETag", "\"rd\""}}, {},
         {"normal", "normal|Cache-Control: no-cache", "normal|Pragma: no-cache", "normal|Cache-Control: max-age=0"},
         "- inm inm inm", "-",
         "The request's no-cache, Pragma: no-cache and max-age=0 ask for validation (RFC 9111 5.2.1.4, "
         "5.4, 5.2.1.1); Qt ignores a request's own directives. The component does as asked."},
        {"reload-stores", {{"Cache-Control", "max-age=3600"}, {"ETag", "\"rl\""}}, {},
         {"always-network", "always-network", "normal"}, "- -"},
        {"not-found-with-max-age", {{"Cache-Control", "max-age=3600"}}, {}, Two, "-", "- -",
         "A 404 is cacheable by default (RFC 9110 15.1) and has explicit freshness; Qt stores only "
         "successes. A cache never has to store: both are allowed.",
         404},
        // Pragma has no meaning in a response (RFC 9111 5.4).
        {"pragma-no-cache-response", {{"Cache-Control", "max-age=3600"}, {"Pragma", "no-cache"}}, {}, Two, "-"},
    };
    TOrigin Origin;
    const std::string Base = Origin.Url("");
    static int Runs = 0;   // a repeated test starts from empty caches too
    const std::string Root = peers::detail::MakeDir("cache-vs-qt-" + std::to_string(getpid()) + "-" + std::to_string(++Runs));
    for (const TScenario& Row : Rows) {
        SCOPED_TRACE(Row.Name);
        Origin.Route(Row.Name, Row.Fields, Row.NotModified, Row.Status, std::string("the body of ") + Row.Name);
        const std::string QtPath = std::string("/qt/") + Row.Name, OwnPath = std::string("/ostrel/") + Row.Name;
        const std::vector<TAnswer> Qt = RunQt(Base, QtPath, Row.Steps, Root + "/qt-" + Row.Name);
        SetHttpCache(Root + "/ostrel-" + Row.Name, 64 << 20);
        const std::vector<TAnswer> Own = RunOstrel(Base + OwnPath, Row.Steps);
        SetHttpCache("", 0);

        const std::string QtSeen = Origin.Seen(QtPath), OwnSeen = Origin.Seen(OwnPath);
        std::printf("[ cache vs Qt ] %-28s Qt: %-20s Ostrel: %s\n", Row.Name, QtSeen.c_str(), OwnSeen.c_str());
        EXPECT_EQ(Row.Origin, OwnSeen);
        EXPECT_EQ(Row.QtOrigin ? Row.QtOrigin : Row.Origin, QtSeen) << (Row.Why ? Row.Why : "Qt and the component agree");
        ASSERT_EQ(Own.size(), Qt.size());
        const size_t Body = std::string("the body of ").size() + std::string(Row.Name).size();
        for (size_t I = 0; I < Own.size(); ++I) {
            SCOPED_TRACE("request " + std::to_string(I + 1));
            EXPECT_EQ(Row.Status, Own[I].Status) << "a confirmed response shows its stored status";
            EXPECT_EQ(Body, Own[I].Bytes);
            EXPECT_EQ(Body, Qt[I].Bytes);
            if (!Row.QtOrigin) {
                EXPECT_EQ(Qt[I].FromCache, Own[I].FromCache);
            }
        }
    }
}

// A 304 without Date is given the time it arrived, in the one form RFC 9110 §5.6.7 asks senders for.
TEST(CachePolicy, HttpDatesAreWrittenAsImfFixdate) {
    EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", cache::FormatHttpDate(784111777));
    EXPECT_EQ("Thu, 01 Jan 1970 00:00:00 GMT", cache::FormatHttpDate(0));
    const int64_t Now = static_cast<int64_t>(std::time(nullptr));
    EXPECT_EQ(Now, cache::ParseHttpDate(cache::FormatHttpDate(Now)));
}

}  // namespace
