// TOstrel end to end against real servers on loopback: nginx (with the run's certificates),
// squid, cpp-httplib and the scripted raw server.
#include <gtest/gtest.h>

#include <ostrel/transport/wininet.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "peers/apache.h"
#include "peers/certs.h"
#include "peers/codings.h"
#include "peers/http_server.h"
#include "peers/nginx.h"
#include "peers/process.h"
#include "peers/raw_server.h"
#include "peers/squid.h"
#include "test_access.h"

using namespace uOstrel;
using ostrel_test::Drain;
using ostrel_test::PumpUntil;

namespace {

// Runs one request to its end (OnRequestComplete after the body, or an error that ends it), with
// every event counted.
class TRun {
public:
    explicit TRun(TOstrel& AHttp) : FHttp(AHttp) {
        AHttp.SetOnRequestComplete([this](vcl::TObject* S) {
            auto* H = static_cast<TOstrel*>(S);
            ++Completes;
            CompleteErrors.push_back(H->LastError());
            CompleteCodes.push_back(H->StatusCode());
            if (H->LastError() != transport::ERROR_IO_PENDING) Ended = true;
        });
        AHttp.SetOnError([this](vcl::TObject* S) {
            ++Errors;
            ErrorCodes.push_back(static_cast<TOstrel*>(S)->LastError());
            if (static_cast<TOstrel*>(S)->LastError() == transport::ERROR_INTERNET_OPERATION_CANCELLED) Ended = true;
        });
        AHttp.SetOnRedirect([this](vcl::TObject* S) { Redirects.push_back(static_cast<TOstrel*>(S)->RedirectURL()); });
    }
    /// Starts and handles messages until the request has ended (bounded).
    bool StartAndWait() {
        if (!FHttp.Start()) return false;
        return Wait();
    }
    bool Wait() {
        const bool Done = PumpUntil([this] { return Ended || (Errors > 0 && Completes == 0 && !RunActive()); },
                                    std::chrono::seconds(30));
        PumpUntil([this] { return !RunActive(); }, std::chrono::seconds(10));
        return Done;
    }
    bool RunActive() { return TOstrelTestAccess::RunActive(FHttp); }

    int Completes = 0;
    int Errors = 0;
    bool Ended = false;
    std::vector<uint32_t> CompleteErrors, CompleteCodes, ErrorCodes;
    std::vector<std::string> Redirects;

private:
    TOstrel& FHttp;
};

class EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peers::TrustTestCa(); }
    void TearDown() override { Drain(); }
};

std::string EchoValue(const std::string& AEcho, const std::string& AName) {
    const std::string Key = AName + ": ";
    const size_t At = AEcho.find(Key);
    if (At == std::string::npos) return "(missing)";
    const size_t End = AEcho.find('\n', At);
    return AEcho.substr(At + Key.size(), End - At - Key.size());
}

TEST_F(EndToEnd, MethodsSendTheirHeadersAndBody) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    struct TCase {
        const char* Method;
        const char* OnTheWire;
        const char* Body;
    };
    const TCase Cases[] = {
        {"GET", "GET", ""},          {"POST", "POST", "the body"},   {"PUT", "PUT", "the body"},
        {"delete", "DELETE", "the body"}, {"Patch", "PATCH", "the body"}, {"OPTIONS", "OPTIONS", "the body"},
        {"DELETE", "DELETE", ""},    {"options", "OPTIONS", ""},
    };
    for (const TCase& C : Cases) {
        const std::string Verb = C.Method;
        SCOPED_TRACE(Verb + " '" + C.Body + "'");
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetURL(Nginx.HttpUrl("/echo?x=1"));
        Http.SetMethod(Verb);
        EXPECT_EQ(Verb, Http.Method());
        Http.RequestHeaders()->Add("X-Test: hello there");
        Http.AcceptTypes()->Add("text/plain");
        Http.AcceptTypes()->Add("application/json");
        Http.SetText(C.Body);
        ASSERT_TRUE(Run.StartAndWait());
        EXPECT_EQ(200u, Http.StatusCode());
        EXPECT_TRUE(Http.Success());
        const std::string Echo = Http.Text();
        EXPECT_EQ(C.OnTheWire, EchoValue(Echo, "method"));
        EXPECT_EQ("/echo?x=1", EchoValue(Echo, "uri")) << "the query reaches the server";
        EXPECT_EQ("hello there", EchoValue(Echo, "x-test"));
        EXPECT_EQ("Vaskerin WinInet Component", EchoValue(Echo, "user-agent"));
        EXPECT_NE(std::string::npos, EchoValue(Echo, "accept").find("text/plain"));
        EXPECT_NE(std::string::npos, EchoValue(Echo, "accept").find("application/json"));
        if (*C.Body) {
            EXPECT_EQ("8", EchoValue(Echo, "content-length"));
        } else if (Verb != "PUT" && Verb != "POST") {
            EXPECT_EQ("", EchoValue(Echo, "content-length")) << "no body, no length";
        }
        EXPECT_EQ(1, Run.Completes);
        EXPECT_EQ(0, Run.Errors);
        ASSERT_GE(Http.ResponseHeaders()->Count(), 2);
        EXPECT_EQ(0u, Http.ResponseHeaders()->Strings(0).rfind("HTTP/1.1 200", 0));
    }
}


TEST_F(EndToEnd, AHeadRequestReadsNoBody) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    TOstrel Http(nullptr);
    TRun Run(Http);
    int Chunks = 0;
    Http.SetOnDataAvailable([&](vcl::TObject*) { ++Chunks; });
    Http.SetURL(Nginx.HttpUrl("/static/1m.bin"));
    Http.SetMethod("Head");
    Http.SetText("never sent");
    ASSERT_TRUE(Run.StartAndWait());
    EXPECT_EQ(200u, Http.StatusCode());
    EXPECT_EQ(std::to_string(peers::NginxOneMiB), Http.ResponseHeader("Content-Length"));
    EXPECT_EQ(0, Http.ResponseStream()->Size());
    EXPECT_EQ(0u, Http.TotalRead());
    EXPECT_EQ(0, Chunks);
    EXPECT_EQ(1, Run.Completes);
    EXPECT_EQ(0, Run.Errors);
    EXPECT_EQ(0u, Http.LastError());
    EXPECT_EQ("Head", Http.Method());
}
TEST_F(EndToEnd, ProgressEventsArriveOnTheMainThreadInOrder) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    TOstrel Http(nullptr);
    TRun Run(Http);
    std::vector<std::string> Order;
    const auto Main = std::this_thread::get_id();
    bool OffMain = false;
    auto Mark = [&](const char* AName) {
        return vcl::TNotifyEvent([&, AName](vcl::TObject*) {
            Order.push_back(AName);
            OffMain = OffMain || std::this_thread::get_id() != Main;
        });
    };
    Http.SetOnConnectingToServer(Mark("connecting"));
    Http.SetOnConnectedToServer(Mark("connected"));
    Http.SetOnSendingRequest(Mark("sending"));
    Http.SetOnRequestSent(Mark("sent"));
    Http.SetOnReceivingResponse(Mark("receiving"));
    Http.SetURL(Nginx.HttpUrl("/static/hello.txt"));
    ASSERT_TRUE(Run.StartAndWait());
    EXPECT_EQ(peers::NginxHelloBody, Http.Text());
    EXPECT_FALSE(OffMain);
    ASSERT_GE(Order.size(), 5u);
    EXPECT_EQ((std::vector<std::string>{"connecting", "connected", "sending", "sent", "receiving"}),
              std::vector<std::string>(Order.begin(), Order.begin() + 5));
    EXPECT_EQ("127.0.0.1", Http.ServerAddress());
    EXPECT_GT(Http.BytesSent(), 0u);
    EXPECT_GT(Http.TotalReceived(), 0u);
}

TEST_F(EndToEnd, BytesSentFollowsALargeUploadAndABodilessRequestReportsOnce) {
    struct TCase {
        const char* Method;
        size_t Body;
    };
    const TCase Cases[] = {{"GET", 0}, {"POST", 4 * 1024 * 1024}, {"PUT", 1024 * 1024}};
    peers::TRawServer Server({{peers::TRawStep::Read(), peers::TRawStep::Send(peers::HttpResponse(200, "ok")),
                               peers::TRawStep::Close()}});
    size_t Index = 0;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Method);
        TOstrel Http(nullptr);
        TRun Run(Http);
        std::vector<uint64_t> Sent;
        bool Answered = false, SentAfterAnswer = false;
        Http.SetOnRequestSent([&](vcl::TObject* S) {
            Sent.push_back(static_cast<TOstrel*>(S)->BytesSent());
            SentAfterAnswer = SentAfterAnswer || Answered;
        });
        Http.SetOnReceivingResponse([&](vcl::TObject*) { Answered = true; });
        Http.SetURL(Server.Url("/up"));
        Http.SetMethod(C.Method);
        Http.SetText(std::string(C.Body, 'b'));
        ASSERT_TRUE(Run.StartAndWait());
        EXPECT_EQ(200u, Http.StatusCode());
        ASSERT_TRUE(Server.WaitForRequests(++Index));
        const peers::TRawRequest Seen = Server.Requests()[Index - 1];
        EXPECT_EQ(C.Body, Seen.Body.size());
        ASSERT_FALSE(Sent.empty());
        EXPECT_EQ(Seen.Head.size() + C.Body, Sent.back());
        EXPECT_EQ(Sent.back(), Http.BytesSent());
        EXPECT_FALSE(SentAfterAnswer);
        if (C.Body == 0) {
            EXPECT_EQ(1u, Sent.size());
        } else {
            EXPECT_GE(Sent.size(), 4u) << "the body's progress, not only its end";
            EXPECT_LE(Sent.size(), C.Body / (64 * 1024) + 1) << "at most every 64 KiB";
            EXPECT_TRUE(std::is_sorted(Sent.begin(), Sent.end()));
        }
    }
}

TEST_F(EndToEnd, DecompressDecodesTheBodyAndCountsTheWire) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    const std::string Text = peers::NginxText();
    struct TCase {
        const char* Path;
        bool Decompress;
        const char* Header;   // a RequestHeaders line, or empty
        bool Decoded;
    };
    const TCase Cases[] = {
        {"/gzip/text.txt", true, "", true},
        {"/coded/br/text.txt", true, "", true},
        {"/coded/zstd/text.txt", true, "", true},
        {"/coded/deflate/text.txt", true, "", true},
        {"/coded/gzip/text.txt", false, "", false},
        {"/coded/gzip/text.txt", true, "Accept-Encoding: gzip", false},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::string(C.Path) + (C.Decompress ? " decompressed" : "") + " " + C.Header);
        TOstrel Http(nullptr);
        TRun Run(Http);
        uint64_t Chunks = 0, LargestChunk = 0;
        Http.SetOnDataAvailable([&](vcl::TObject* S) {
            ++Chunks;
            LargestChunk = std::max<uint64_t>(LargestChunk, static_cast<TOstrel*>(S)->ChunkSize());
        });
        EXPECT_FALSE(Http.Decompress());
        Http.SetDecompress(C.Decompress);
        if (*C.Header) Http.RequestHeaders()->Add(C.Header);
        Http.SetURL(Nginx.HttpUrl(C.Path));
        ASSERT_TRUE(Run.StartAndWait());
        EXPECT_EQ(200u, Http.StatusCode());
        EXPECT_EQ(0, Run.Errors);
        EXPECT_EQ(1, Run.Completes);
        EXPECT_FALSE(Http.ResponseHeader("Content-Encoding").empty()) << "the server's coding is shown";
        const std::string Body(static_cast<const char*>(Http.ResponseStream()->Memory()),
                               static_cast<size_t>(Http.ResponseStream()->Size()));
        if (C.Decoded) {
            EXPECT_TRUE(Body == Text) << Body.size();
            EXPECT_EQ(Text.size(), Http.TotalRead());
            EXPECT_LT(Http.TotalReceived(), Text.size() / 3) << "bytes on the wire";
        } else {
            EXPECT_TRUE(Body == peers::Encode(peers::TCoding::Gzip, Text)) << Body.size();
            EXPECT_EQ(Body.size(), Http.TotalRead());
            EXPECT_GE(Http.TotalReceived(), Body.size());
        }
        EXPECT_GT(Chunks, 0u);
        EXPECT_LE(LargestChunk, 16384u);
    }
}

TEST_F(EndToEnd, ABodyThatDoesNotDecodeIsAnErrorThenTheEnd) {
    const std::string Text = peers::SampleText(100000);
    const std::string Gzip = peers::Encode(peers::TCoding::Gzip, Text);
    const std::string Cut = Gzip.substr(0, Gzip.size() - 100);
    peers::TRawServer Server({{peers::TRawStep::Read(),
                               peers::TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                                     std::to_string(Cut.size()) + "\r\n\r\n" + Cut),
                               peers::TRawStep::WaitClosed(10000)}});
    TOstrel Http(nullptr);
    Http.SetRaiseExceptions(false);
    TRun Run(Http);
    std::vector<std::string> Order;
    Http.SetOnError([&](vcl::TObject* S) {
        Order.push_back("error " + std::to_string(static_cast<TOstrel*>(S)->LastError()));
        ++Run.Errors;
    });
    Http.SetOnRequestComplete([&](vcl::TObject* S) {
        Order.push_back("complete " + std::to_string(static_cast<TOstrel*>(S)->LastError()));
        ++Run.Completes;
        Run.Ended = true;
    });
    Http.SetDecompress(true);
    Http.SetURL(Server.Url("/cut.gz"));
    ASSERT_TRUE(Run.StartAndWait());
    EXPECT_EQ((std::vector<std::string>{"error 12175", "complete 12175"}), Order);
    EXPECT_EQ(ERROR_INTERNET_DECODING_FAILED, Http.LastError());
    EXPECT_FALSE(Http.LastErrorText().empty());
    EXPECT_LT(Http.TotalRead(), Text.size()) << "never a short success";
    EXPECT_GE(Http.TotalReceived(), Cut.size()) << "every byte on the wire is counted";
    EXPECT_LT(Http.TotalReceived(), Cut.size() + 1024) << "and only those";
}

TEST_F(EndToEnd, StatusPagesAreReadLikeAnyOther) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    for (uint32_t Code : {404u, 500u}) {
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetURL(Nginx.HttpUrl("/status/" + std::to_string(Code)));
        ASSERT_TRUE(Run.StartAndWait());
        EXPECT_EQ(Code, Http.StatusCode());
        EXPECT_FALSE(Http.Success());
        EXPECT_EQ("status " + std::to_string(Code) + "\n", Http.Text());
        EXPECT_EQ(0, Run.Errors);
    }
}

TEST_F(EndToEnd, ALargeBodyArrivesIn16KiBChunks) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    const uint64_t Size = 5 * 1024 * 1024 + 123;
    TOstrel Http(nullptr);
    TRun Run(Http);
    Http.SetURL(Nginx.HttpUrl(Nginx.EnsureStaticFile(Size)));
    int64_t Expected = 0;
    int BadChunks = 0, Chunks = 0;
    Http.SetOnDataAvailable([&](vcl::TObject* S) {
        auto* H = static_cast<TOstrel*>(S);
        ++Chunks;
        if (H->ChunkPosition() != Expected || H->ChunkSize() == 0 || H->ChunkSize() > 16384) ++BadChunks;
        Expected += H->ChunkSize();
        if (H->TotalRead() != static_cast<uint64_t>(Expected)) ++BadChunks;
    });
    ASSERT_TRUE(Run.StartAndWait());
    EXPECT_EQ(0, BadChunks);
    EXPECT_GE(Chunks, static_cast<int>(Size / 16384));
    ASSERT_EQ(static_cast<int64_t>(Size), Http.ResponseStream()->Size());
    EXPECT_EQ(Size, Http.TotalRead());
    EXPECT_EQ(peers::PatternData(0, Size),
              std::string(static_cast<const char*>(Http.ResponseStream()->Memory()), Size));
}


// Every byte count the transport reports for a request reaches TotalReceived, with its event,
// before the run's OnRequestComplete, and a chunk is never shown before the bytes that carried it.
TEST_F(EndToEnd, EveryReceivedCountArrivesBeforeTheCompletion) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    for (const uint64_t Size : {uint64_t{3741}, uint64_t{8} << 20}) {
        const std::string Path = Nginx.EnsureStaticFile(Size);
        for (int Round = 0; Round < 5; ++Round) {
            SCOPED_TRACE(testing::Message() << Size << " bytes, round " << Round);
            TOstrel Http(nullptr);
            TRun Run(Http);
            Http.SetURL(Nginx.HttpUrl(Path));
            uint64_t Reported = 0, AtComplete = 0, Behind = 0;
            Http.SetOnResponseReceived([&](vcl::TObject* S) { Reported += static_cast<TOstrel*>(S)->BytesReceived(); });
            // The header block as it came: its lines with their CR LF, and the empty line.
            const auto HeaderBlock = [&] {
                uint64_t Bytes = 2;
                for (int I = 0; I < Http.ResponseHeaders()->Count(); ++I) Bytes += Http.ResponseHeaders()->Strings(I).size() + 2;
                return Bytes;
            };
            Http.SetOnDataAvailable([&](vcl::TObject* S) {
                auto* H = static_cast<TOstrel*>(S);
                if (H->TotalReceived() < HeaderBlock() + H->TotalRead()) ++Behind;
            });
            Http.SetOnRequestComplete([&](vcl::TObject* S) {
                AtComplete = static_cast<TOstrel*>(S)->TotalReceived();
                Run.Ended = true;
            });
            ASSERT_TRUE(Run.StartAndWait());
            ASSERT_EQ(Size, Http.TotalRead());
            EXPECT_EQ(HeaderBlock() + Size, AtComplete) << "the header block and the body as they came";
            EXPECT_EQ(Reported, AtComplete) << "each count came with its event";
            EXPECT_EQ(0u, Behind) << "OnDataAvailable ran ahead of the counts";
        }
    }
}
// A server that drips its body a byte per segment while the main thread is busy costs a few
// queued statuses, not one pair per network read, and every byte still reaches TotalReceived.
// The transport runs in the main thread's loop: the bytes wait in the socket meanwhile.
TEST_F(EndToEnd, ADrippedBodyQueuesFewStatusesWhileTheMainThreadIsBusy) {
    constexpr int Bytes = 600;
    peers::TRawScript Script{peers::TRawStep::Read(), peers::TRawStep::Mark(),
                             peers::TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Bytes) + "\r\n\r\n")};
    for (int I = 0; I < Bytes; ++I) {
        Script.push_back(peers::TRawStep::Send("x"));
        Script.push_back(peers::TRawStep::Sleep(1));
    }
    Script.push_back(peers::TRawStep::Mark());
    Script.push_back(peers::TRawStep::WaitClosed(10000));
    peers::TRawServer Server({Script});
    TOstrel Http(nullptr);
    TRun Run(Http);
    Http.SetURL(Server.Url("/drip"));
    uint64_t Events = 0;
    Http.SetOnResponseReceived([&](vcl::TObject*) { ++Events; });
    ASSERT_TRUE(Http.Start());
    // The request goes out; then the main thread handles nothing until the whole body is on the wire.
    ASSERT_TRUE(PumpUntil([&] { return Server.WaitForMarks(1, std::chrono::milliseconds(0)); }));
    ASSERT_TRUE(Server.WaitForMarks(2, std::chrono::seconds(30)));
    size_t Queued;
    {
        const auto Core = TOstrelTestAccess::Core(Http);
        std::lock_guard<std::mutex> Lock(Core->Inbox->Mutex);
        Queued = Core->Inbox->Items.size();
    }
    EXPECT_LE(Queued, 16u) << "one pair per network read was queued";
    ASSERT_TRUE(Run.Wait());
    EXPECT_EQ(static_cast<uint64_t>(Bytes), Http.TotalRead());
    uint64_t HeaderBlock = 2;
    for (int I = 0; I < Http.ResponseHeaders()->Count(); ++I) HeaderBlock += Http.ResponseHeaders()->Strings(I).size() + 2;
    EXPECT_EQ(HeaderBlock + Bytes, Http.TotalReceived());
    EXPECT_LT(Events, 16u);
}

// A window of the test's own: its messages show where in the main thread's queue a handler was.
class TMarkerWindow {
public:
    explicit TMarkerWindow(std::function<void()> AOnMarker) : FOnMarker(std::move(AOnMarker)) {
        static const bool Registered = [] {
            platform::WNDCLASSA Class{};
            Class.lpfnWndProc = Proc;
            Class.hInstance = platform::GetModuleHandleA(nullptr);
            Class.lpszClassName = "EndToEndMarker";
            return platform::RegisterClassA(&Class) != 0;
        }();
        EXPECT_TRUE(Registered);
        FHandle = platform::CreateWindowExA(0, "EndToEndMarker", "", 0, 0, 0, 0, 0, nullptr, nullptr,
                                            platform::GetModuleHandleA(nullptr), nullptr);
    }
    ~TMarkerWindow() { platform::DestroyWindow(FHandle); }
    void Post() { platform::PostMessageA(FHandle, platform::WM_USER, 0, reinterpret_cast<platform::LPARAM>(this)); }

private:
    static platform::LRESULT Proc(platform::HWND W, platform::UINT M, platform::WPARAM P, platform::LPARAM L) {
        if (M == platform::WM_USER) reinterpret_cast<TMarkerWindow*>(L)->FOnMarker();
        return platform::DefWindowProcA(W, M, P, L);
    }
    std::function<void()> FOnMarker;
    platform::HWND FHandle = nullptr;
};

TEST_F(EndToEnd, AProgramsOwnPollLoopComesRoundWhileALargeBodyStreams) {
    // A program with its own poll() loop on MessageFd: each ProcessMessages call handles what
    // waited when it began, which is one round of the component, and returns; the rest of the body
    // comes in later calls, for which the descriptor wakes the loop.
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    const uint64_t Size = 64ull << 20;
    TOstrel Http(nullptr);
    TRun Run(Http);
    Http.SetURL(Nginx.HttpUrl(Nginx.EnsureStaticFile(Size)));
    // Every chunk posts a marker. A round of the component (one drain of its inbox) ends by
    // posting the next behind the markers its chunks posted: chunks of one call with a marker
    // handled between them show that the call went on into the next round.
    int Call = 0, Chunks = 0, Rounds = 0, MarkersOfTheirOwnCall = 0;
    bool RoundOpen = false;
    std::vector<int> PostedIn;   // the call each marker was posted in, in posting order
    size_t Handled = 0;
    TMarkerWindow Markers([&] {
        if (PostedIn[Handled++] == Call) ++MarkersOfTheirOwnCall;
        RoundOpen = false;
    });
    Http.SetOnDataAvailable([&](vcl::TObject*) {
        ++Chunks;
        if (!RoundOpen) ++Rounds;
        RoundOpen = true;
        PostedIn.push_back(Call);
        Markers.Post();
    });
    ASSERT_TRUE(Http.Start());
    pollfd Fd{vcl::Application->MessageFd(), POLLIN, 0};
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int MostRoundsInACall = 0;
    while (!Run.Ended && std::chrono::steady_clock::now() < Deadline) {
        const int RoundsBefore = Rounds;
        vcl::Application->ProcessMessages();
        MostRoundsInACall = std::max(MostRoundsInACall, Rounds - RoundsBefore);
        ++Call;
        if (!Run.Ended) poll(&Fd, 1, 100);
    }
    ASSERT_TRUE(Run.Ended);
    EXPECT_EQ(1, MostRoundsInACall) << Chunks << " chunks in " << Rounds << " rounds and " << Call << " calls";
    EXPECT_EQ(0, MarkersOfTheirOwnCall) << "a message posted during a call waits for the next";
    EXPECT_GT(Rounds, 1);
    EXPECT_EQ(0, Run.Errors);
    ASSERT_EQ(static_cast<int64_t>(Size), Http.ResponseStream()->Size());
    EXPECT_EQ(peers::PatternData(0, Size),
              std::string(static_cast<const char*>(Http.ResponseStream()->Memory()), Size));
}

// Credentials a program put in its own headers go no further than the origin they were meant for:
// a redirect to another origin carries no Authorization, Cookie or Proxy-Authorization (with no
// proxy the last goes to the server itself); one within the origin keeps them.
TEST_F(EndToEnd, OwnCredentialHeadersStayWithTheirOrigin) {
    for (const bool SameOrigin : {false, true}) {
        SCOPED_TRACE(SameOrigin ? "same origin" : "another origin");
        peers::TRawServer Other({{peers::TRawStep::Read(), peers::TRawStep::Send(peers::HttpResponse(200, "other")),
                                  peers::TRawStep::Close()}});
        const std::string Location = SameOrigin ? "/next" : Other.Url("/next");
        peers::TRawServer Server({{peers::TRawStep::Read(),
                                   peers::TRawStep::Send("HTTP/1.1 302 Found\r\nLocation: " + Location +
                                                         "\r\nContent-Length: 0\r\n\r\n"),
                                   peers::TRawStep::Read(), peers::TRawStep::Send(peers::HttpResponse(200, "same")),
                                   peers::TRawStep::Close()}});
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetURL(Server.Url("/first"));
        Http.RequestHeaders()->Add("Authorization: Basic dXNlcjpwYXNz");
        Http.RequestHeaders()->Add("Cookie: session=s3cret");
        Http.RequestHeaders()->Add("Proxy-Authorization: Basic cHJveHk6cGFzcw==");
        ASSERT_TRUE(Run.StartAndWait());
        EXPECT_EQ(200u, Http.StatusCode());
        const peers::TRawServer& Second = SameOrigin ? Server : Other;
        ASSERT_TRUE(Second.WaitForRequests(SameOrigin ? 2 : 1));
        const std::string Head = Second.Requests().back().Head;
        ASSERT_NE(std::string::npos, Head.find("/next")) << Head;
        for (const char* Name : {"Authorization:", "Cookie:", "Proxy-Authorization:"}) {
            SCOPED_TRACE(Name);
            EXPECT_EQ(SameOrigin, Head.find(std::string("\r\n") + Name) != std::string::npos) << Head;
        }
    }
}

TEST_F(EndToEnd, RedirectsAreFollowedOrReturned) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    {
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetURL(Nginx.HttpUrl("/redirect/302"));
        ASSERT_TRUE(Run.StartAndWait());
        EXPECT_EQ(200u, Http.StatusCode());
        EXPECT_EQ(peers::NginxHelloBody, Http.Text());
        EXPECT_EQ(std::vector<std::string>{Nginx.HttpUrl("/static/hello.txt")}, Run.Redirects);
    }
    {
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetURL(Nginx.HttpUrl("/redirect/302"));
        TInternetFlags Flags = Http.InternetFlags();
        Http.SetInternetFlags(Flags.Include(ifNoAutoRedirect));
        ASSERT_TRUE(Run.StartAndWait());
        EXPECT_EQ(302u, Http.StatusCode());
        EXPECT_TRUE(Run.Redirects.empty());
    }
}

// A redirect that changes between http and https is refused once its flag is lifted from the
// defaults: the send fails with its own code, and no OnRequestComplete follows.
TEST_F(EndToEnd, ARedirectAcrossSchemesIsRefusedWithoutItsFlag) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    struct TCase {
        const char* Name;
        std::string Url;
        TInternetFlag Flag;
        uint32_t Error;
    };
    const TCase Cases[] = {
        {"http to https", Nginx.HttpUrl("/redirect/to-https"), ifIgnoreRedirectToHttps, 12039},
        {"https to http", Nginx.HttpsUrl(peers::TCertKind::Valid, "/redirect/to-http"), ifIgnoreRedirectToHttp, 12040},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        for (bool Lifted : {false, true}) {
            SCOPED_TRACE(Lifted ? "flag lifted" : "default flags");
            TOstrel Http(nullptr);
            TRun Run(Http);
            Http.SetRaiseExceptions(false);
            Http.SetURL(C.Url);
            if (Lifted) Http.SetInternetFlags(Http.InternetFlags().Exclude(C.Flag));
            ASSERT_TRUE(Run.StartAndWait());
            if (Lifted) {
                EXPECT_EQ(std::vector<uint32_t>{C.Error}, Run.ErrorCodes);
                EXPECT_EQ(0, Run.Completes);
            } else {
                EXPECT_EQ(0, Run.Errors);
                EXPECT_EQ(200u, Http.StatusCode());
                EXPECT_EQ(peers::NginxHelloBody, Http.Text());
            }
        }
    }
}

TEST_F(EndToEnd, CertificatesAreCheckedUnlessTheOptionsRelaxThem) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    using peers::TCertKind;
    struct TCase { const char* Name; TCertKind Kind; TInternetFlags Extra; uint32_t Error; };
    const TCase Cases[] = {
        {"valid", TCertKind::Valid, {}, 0},
        {"expired", TCertKind::Expired, {}, 12037},
        {"expired, date ignored", TCertKind::Expired, {ifIgnoreCertDateInvalid}, 0},
        {"wrong name", TCertKind::WrongName, {}, 12038},
        {"wrong name, name ignored", TCertKind::WrongName, {ifIgnoreCertCnInvalid}, 0},
        {"wrong name, date ignored", TCertKind::WrongName, {ifIgnoreCertDateInvalid}, 12038},
        {"unknown CA", TCertKind::SelfSigned, {}, 12045},
        {"unknown CA, both ignored", TCertKind::SelfSigned, {ifIgnoreCertCnInvalid, ifIgnoreCertDateInvalid}, 12045},
        {"expired again, strict", TCertKind::Expired, {}, 12037},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetRaiseExceptions(false);
        Http.SetURL(Nginx.HttpsUrl(C.Kind, "/static/hello.txt"));
        TInternetFlags Flags = Http.InternetFlags();
        for (unsigned I = 0; I < 17; ++I)
            if (C.Extra.Contains(static_cast<TInternetFlag>(I))) Flags.Include(static_cast<TInternetFlag>(I));
        Http.SetInternetFlags(Flags);
        ASSERT_TRUE(Http.Start());
        EXPECT_TRUE(Run.Wait());
        if (C.Error == 0) {
            EXPECT_EQ(1, Run.Completes);
            EXPECT_EQ(peers::NginxHelloBody, Http.Text());
            EXPECT_EQ(0, Run.Errors);
        } else {
            EXPECT_EQ(std::vector<uint32_t>{C.Error}, Run.ErrorCodes);
            EXPECT_EQ(C.Error, Http.LastError());
            EXPECT_EQ(0, Run.Completes) << "a failed send ends without OnRequestComplete";
        }
    }
}

TEST_F(EndToEnd, ServerAuthenticationThroughOnNeedAuth) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    TOstrel Http(nullptr);
    TRun Run(Http);
    Http.SetDefaultUi(false);
    Http.SetURL(Nginx.HttpUrl("/basic/hello.txt"));
    Http.SetUserName("not applied: no connection is open yet");
    int Challenges = 0;
    Http.SetOnNeedAuth([&](vcl::TObject* S) {
        ++Challenges;
        static_cast<TOstrel*>(S)->SetUserName(peers::NginxBasicUser);
        static_cast<TOstrel*>(S)->SetPassword(peers::NginxBasicPassword);
    });
    ASSERT_TRUE(Run.StartAndWait());
    EXPECT_EQ(1, Challenges);
    EXPECT_EQ(200u, Http.StatusCode());
    EXPECT_EQ(peers::NginxHelloBody, Http.Text());
    EXPECT_EQ((std::vector<uint32_t>{997, 0}), Run.CompleteErrors) << "one run per send";
}

// Every line of a request head ends in CR LF, and an empty line closes it.
bool IsWholeHead(const std::string& AHead) {
    if (AHead.size() < 4 || AHead.compare(AHead.size() - 4, 4, "\r\n\r\n") != 0) return false;
    for (size_t I = 0; I < AHead.size(); ++I)
        if (AHead[I] == '\n' && (I == 0 || AHead[I - 1] != '\r')) return false;
    return true;
}

TEST_F(EndToEnd, SentHeadersShowTheLastRequestAsItWentOut) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    const std::string Host = "Host: 127.0.0.1:" + std::to_string(Nginx.HttpPort()) + "\r\n";
    {
        SCOPED_TRACE("the last hop of a redirect");
        TOstrel Http(nullptr);
        TRun Run(Http);
        EXPECT_EQ("", Http.SentHeaders()) << "nothing sent yet";
        Http.SetURL(Nginx.HttpUrl("/redirect/302"));
        Http.RequestHeaders()->Add("X-Test: one");
        ASSERT_TRUE(Run.StartAndWait());
        EXPECT_EQ(200u, Http.StatusCode());
        const std::string Sent = Http.SentHeaders();
        EXPECT_EQ(0u, Sent.rfind("GET /static/hello.txt HTTP/1.1\r\n", 0)) << Sent;
        EXPECT_NE(std::string::npos, Sent.find("\r\n" + Host)) << Sent;
        EXPECT_NE(std::string::npos, Sent.find("\r\nX-Test: one\r\n")) << Sent;
        EXPECT_NE(std::string::npos, Sent.find("\r\nUser-Agent: Vaskerin WinInet Component\r\n")) << Sent;
        EXPECT_TRUE(IsWholeHead(Sent)) << Sent;
    }
    {
        SCOPED_TRACE("the resend after a challenge, credentials as sent");
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetDefaultUi(false);
        Http.SetURL(Nginx.HttpUrl("/basic/hello.txt"));
        Http.SetMethod("post");
        Http.SetText("abc");
        std::string AtChallenge;
        Http.SetOnNeedAuth([&](vcl::TObject* S) {
            auto* H = static_cast<TOstrel*>(S);
            AtChallenge = H->SentHeaders();
            H->SetUserName(peers::NginxBasicUser);
            H->SetPassword(peers::NginxBasicPassword);
        });
        ASSERT_TRUE(Run.StartAndWait());
        EXPECT_EQ(0u, AtChallenge.rfind("POST /basic/hello.txt HTTP/1.1\r\n", 0)) << AtChallenge;
        EXPECT_EQ(std::string::npos, AtChallenge.find("Authorization")) << AtChallenge;
        const std::string Sent = Http.SentHeaders();
        EXPECT_EQ(0u, Sent.rfind("POST /basic/hello.txt HTTP/1.1\r\n", 0)) << Sent;
        EXPECT_NE(std::string::npos, Sent.find("\r\nAuthorization: Basic YWxpY2U6d29uZGVyIGxhbmQ=\r\n")) << Sent;
        EXPECT_NE(std::string::npos, Sent.find("\r\nContent-Length: 3\r\n")) << Sent;
        EXPECT_EQ(std::string::npos, Sent.find("abc")) << "the body is not part of the head";
        EXPECT_TRUE(IsWholeHead(Sent)) << Sent;

        SCOPED_TRACE("a later Start that sends nothing");
        peers::TClosedPort Closed;
        Http.SetURL(Closed.Url());
        Http.SetMethod("GET");
        Http.SetOnNeedAuth({});
        TRun Again(Http);
        ASSERT_TRUE(Again.StartAndWait());
        EXPECT_EQ(transport::ERROR_INTERNET_CANNOT_CONNECT, Http.LastError());
        EXPECT_EQ("", Http.SentHeaders());
    }
}

TEST_F(EndToEnd, AuthRetriesBoundsTheResends) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    TOstrel Http(nullptr);
    TRun Run(Http);
    Http.SetDefaultUi(false);
    Http.SetURL(Nginx.HttpUrl("/basic/hello.txt"));
    int Challenges = 0;
    Http.SetOnNeedAuth([&](vcl::TObject* S) {
        ++Challenges;
        static_cast<TOstrel*>(S)->SetUserName("alice");
        static_cast<TOstrel*>(S)->SetPassword("wrong");
    });
    ASSERT_TRUE(Run.StartAndWait());
    EXPECT_EQ(4, Challenges);
    EXPECT_EQ(3, Run.Completes);
    EXPECT_EQ((std::vector<uint32_t>{401, 401, 401}), Run.CompleteCodes);
    EXPECT_EQ(std::vector<uint32_t>{12017}, Run.ErrorCodes);
    EXPECT_EQ(12017u, Http.LastError());
}

// The challenge's OnRequestComplete comes after the resend has gone out: a Stop there does not call
// it back. The resend's response is taken, its body is not read, a challenge in it is shown but not
// answered, and a second OnRequestComplete ends the run.
TEST_F(EndToEnd, StopInTheChallengesCompletionLetsTheResendEndTheRun) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    struct TCase {
        const char* Name;
        std::string Password;
        int Challenges;
        uint32_t LastCode;
    };
    const TCase Cases[] = {
        {"resend accepted", peers::NginxBasicPassword, 1, 200},
        {"resend challenged again", "wrong", 2, 401},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetDefaultUi(false);
        Http.SetURL(Nginx.HttpUrl("/basic/hello.txt"));
        int Challenges = 0;
        Http.SetOnNeedAuth([&](vcl::TObject* S) {
            ++Challenges;
            static_cast<TOstrel*>(S)->SetUserName(peers::NginxBasicUser);
            static_cast<TOstrel*>(S)->SetPassword(C.Password);
        });
        int Data = 0;
        Http.SetOnDataAvailable([&](vcl::TObject*) { ++Data; });
        const vcl::TNotifyEvent Count = Http.OnRequestComplete();
        Http.SetOnRequestComplete([&](vcl::TObject* S) {
            Count(S);
            if (Run.Completes == 1) static_cast<TOstrel*>(S)->Stop();
        });
        ASSERT_TRUE(Run.StartAndWait());
        EXPECT_EQ(C.Challenges, Challenges);
        EXPECT_EQ((std::vector<uint32_t>{997, 0}), Run.CompleteErrors);
        EXPECT_EQ((std::vector<uint32_t>{401, C.LastCode}), Run.CompleteCodes);
        EXPECT_EQ(0, Data) << "the resend's body is not read";
        EXPECT_EQ("", Http.Text());
        EXPECT_EQ(0, Run.Errors);
    }
}


// The give-up cycle as the server counts it: the challenge, then one request for each resend,
// each carrying the answer, on the one connection, for Basic as for Digest.
TEST_F(EndToEnd, TheGiveUpCycleCostsOneRequestPerResend) {
    PEERS_REQUIRE_APACHE();
    auto& Apache = peers::TApache::Instance();
    for (const char* Path : {"/basic/hello.txt", "/digest/hello.txt"}) {
        SCOPED_TRACE(Path);
        const size_t From = Apache.Hits().size();
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetDefaultUi(false);
        Http.SetURL(Apache.HttpUrl(Path));
        int Challenges = 0;
        Http.SetOnNeedAuth([&](vcl::TObject* S) {
            ++Challenges;
            static_cast<TOstrel*>(S)->SetUserName(peers::ApacheUser);
            static_cast<TOstrel*>(S)->SetPassword("wrong");
        });
        ASSERT_TRUE(Run.StartAndWait());
        EXPECT_EQ(Http.AuthRetries() + 1, Challenges);
        const std::vector<peers::TApacheHit> Hits = Apache.HitsAfter(From, static_cast<size_t>(Challenges));
        ASSERT_EQ(static_cast<size_t>(Challenges), Hits.size());
        for (size_t I = 0; I < Hits.size(); ++I) {
            EXPECT_EQ(401, Hits[I].Status);
            EXPECT_EQ(I > 0, Hits[I].Authorized) << "request " << I;
            EXPECT_EQ(Hits[0].ClientPort, Hits[I].ClientPort) << "request " << I;
        }
    }
}

// Every resend's connection closes at the end of its challenge, while the component resends: its
// closing is told as the pair, every time.
TEST_F(EndToEnd, AClosingConnectionIsAlwaysAPairAcrossResends) {
    const std::string Challenge =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nConnection: close\r\n"
        "Content-Length: 6\r\n\r\ndenied";
    peers::TRawServer Server({{peers::TRawStep::Read(), peers::TRawStep::Send(Challenge), peers::TRawStep::Close()}});
    TOstrel Http(nullptr);
    TRun Run(Http);
    Http.SetDefaultUi(false);
    Http.SetURL(Server.Url("/closing"));
    Http.SetAuthRetries(60);
    int Closing = 0, Closed = 0;
    Http.SetOnClosingConnection([&](vcl::TObject*) { ++Closing; });
    Http.SetOnConnectionClosed([&](vcl::TObject*) { ++Closed; });
    Http.SetOnNeedAuth([&](vcl::TObject* S) {
        static_cast<TOstrel*>(S)->SetUserName("alice");
        static_cast<TOstrel*>(S)->SetPassword("wrong");
    });
    ASSERT_TRUE(Run.StartAndWait());
    // A close that libcurl notices only once the resend is on its way belongs to no current send
    // and is not told at all; every one that is told comes whole.
    EXPECT_GT(Closing, 0);
    EXPECT_EQ(Closing, Closed);
}

struct TScriptedPrompt {
    bool Answer = false;
    int Asked = 0;
    static bool Prompt(const transport::TCredentialRequest& R, void* AData, char* User, size_t UserSize, char* Pass,
                       size_t PassSize) {
        auto* Self = static_cast<TScriptedPrompt*>(AData);
        ++Self->Asked;
        if (!Self->Answer) return false;
        std::snprintf(User, UserSize, "%s", R.Proxy ? peers::SquidUser : peers::NginxBasicUser);
        std::snprintf(Pass, PassSize, "%s", R.Proxy ? peers::SquidPassword : peers::NginxBasicPassword);
        return true;
    }
};

TEST_F(EndToEnd, TheDefaultPromptAnswersOrCancels) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    for (bool Answer : {false, true}) {
        SCOPED_TRACE(Answer ? "answered" : "cancelled");
        TScriptedPrompt Prompt{Answer};
        transport::SetCredentialPrompt(&TScriptedPrompt::Prompt, &Prompt);
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetURL(Nginx.HttpUrl("/basic/hello.txt"));
        ASSERT_TRUE(Run.StartAndWait());
        EXPECT_EQ(1, Prompt.Asked);
        if (Answer) {
            EXPECT_EQ(200u, Http.StatusCode());
            EXPECT_EQ(peers::NginxHelloBody, Http.Text());
        } else {
            EXPECT_EQ(12017u, Http.LastError());
            EXPECT_EQ(0, Run.Completes);
        }
        transport::SetCredentialPrompt(nullptr, nullptr);
    }
}

// A prompt that waits for a person who never answers: only the closing of its request ends it.
struct TWaitingPrompt {
    std::atomic<int> Asked{0};
    std::atomic<bool> Cancelled{false};
    std::atomic<int> CancelledCount{0};
    static bool Prompt(const transport::TCredentialRequest& R, void* AData, char*, size_t, char*, size_t) {
        auto* Self = static_cast<TWaitingPrompt*>(AData);
        ++Self->Asked;
        pollfd Fd{R.CancelFd, POLLIN, 0};
        if (R.CancelFd >= 0 && poll(&Fd, 1, 20000) == 1) {
            Self->Cancelled = true;
            ++Self->CancelledCount;
        }
        return false;
    }
};

// While the prompt is on screen, a session change or Stop ends the run with OnRequestComplete and
// cancels the prompt; nobody has to answer it first.
TEST_F(EndToEnd, ASessionChangeOrStopDuringThePromptEndsTheRun) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    const std::vector<std::pair<const char*, std::function<void(TOstrel&)>>> Cases{
        {"UserAgent", [](TOstrel& H) { H.SetUserAgent("another agent"); }},
        {"Proxy", [](TOstrel& H) { H.SetProxy(""); }},
        {"Stop", [](TOstrel& H) { H.Stop(); }},
    };
    for (const auto& [Name, Act] : Cases) {
        SCOPED_TRACE(Name);
        TWaitingPrompt Prompt;
        transport::SetCredentialPrompt(&TWaitingPrompt::Prompt, &Prompt);
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetURL(Nginx.HttpUrl("/basic/hello.txt"));
        ASSERT_TRUE(Http.Start());
        ASSERT_TRUE(PumpUntil([&] { return Prompt.Asked == 1; }));
        Act(Http);
        EXPECT_EQ(0, Run.Completes) << "no event before the call returns";
        ASSERT_TRUE(Run.Wait());
        EXPECT_EQ(1, Run.Completes);
        EXPECT_EQ(0, Run.Errors);
        EXPECT_EQ(detail::TRequestState::Idle, TOstrelTestAccess::State(Http));
        EXPECT_TRUE(PumpUntil([] { return detail::PromptThreadsRunning() == 0; }));
        EXPECT_TRUE(Prompt.Cancelled);
        transport::SetCredentialPrompt(nullptr, nullptr);
    }
}

// Hundreds of challenges waiting for the prompt share one prompt thread; a prompt that cannot
// start ends its run with an error and OnRequestComplete instead of leaving it waiting.
TEST_F(EndToEnd, WaitingChallengesShareOnePromptThread) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    TWaitingPrompt Prompt;
    transport::SetCredentialPrompt(&TWaitingPrompt::Prompt, &Prompt);
    constexpr int Count = 200;
    std::vector<std::unique_ptr<TOstrel>> Https;
    std::vector<std::unique_ptr<TRun>> Runs;
    for (int I = 0; I < Count; ++I) {
        Https.push_back(std::make_unique<TOstrel>(nullptr));
        Runs.push_back(std::make_unique<TRun>(*Https.back()));
        Https.back()->SetURL(Nginx.HttpUrl("/basic/hello.txt"));
        ASSERT_TRUE(Https.back()->Start());
    }
    int MostThreads = 0;
    const auto Waiting = [&] {
        MostThreads = std::max(MostThreads, detail::PromptThreadsRunning());
        int N = 0;
        for (auto& H : Https) N += TOstrelTestAccess::State(*H) == detail::TRequestState::Authenticating;
        return N == Count && Prompt.Asked >= 1;   // the prompt thread may take its first job after the last run waits
    };
    ASSERT_TRUE(PumpUntil(Waiting, std::chrono::seconds(30)));
    EXPECT_EQ(1, Prompt.Asked) << "one prompt on screen at a time";
    for (auto& H : Https) H->Stop();
    ASSERT_TRUE(PumpUntil([&] {
        MostThreads = std::max(MostThreads, detail::PromptThreadsRunning());
        for (auto& R : Runs) if (R->Completes == 0) return false;
        return true;
    }, std::chrono::seconds(30)));
    EXPECT_EQ(1, MostThreads);
    EXPECT_TRUE(PumpUntil([] { return detail::PromptThreadsRunning() == 0; }));
    // Queued challenges are shown in the order they came; each one shown was cancelled by its
    // Stop, and one closed before its turn was never shown.
    EXPECT_EQ(Prompt.Asked.load(), Prompt.CancelledCount.load());
    transport::SetCredentialPrompt(nullptr, nullptr);

    detail::FailPromptThreadsForTest(true);
    TOstrel Http(nullptr);
    TRun Run(Http);
    Http.SetRaiseExceptions(false);
    Http.SetURL(Nginx.HttpUrl("/basic/hello.txt"));
    const bool Ended = Run.StartAndWait();
    detail::FailPromptThreadsForTest(false);
    ASSERT_TRUE(Ended);
    EXPECT_EQ(std::vector<uint32_t>{transport::ERROR_NOT_ENOUGH_MEMORY}, Run.ErrorCodes);
    EXPECT_EQ(1, Run.Completes);
    EXPECT_NE(detail::TRequestState::Authenticating, TOstrelTestAccess::State(Http));
}

// A session change inside OnNeedAuth ends the run like any session change: OnRequestComplete,
// no prompt, no error about a handle it closed.
TEST_F(EndToEnd, ASessionChangeInsideOnNeedAuthEndsTheRun) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    for (const bool DefaultUi : {true, false}) {
        SCOPED_TRACE(DefaultUi ? "default UI" : "no UI");
        TWaitingPrompt Prompt;
        transport::SetCredentialPrompt(&TWaitingPrompt::Prompt, &Prompt);
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetDefaultUi(DefaultUi);
        Http.SetURL(Nginx.HttpUrl("/basic/hello.txt"));
        Http.SetOnNeedAuth([](vcl::TObject* S) { static_cast<TOstrel*>(S)->SetUserAgent("another agent"); });
        ASSERT_TRUE(Run.StartAndWait());
        EXPECT_EQ(1, Run.Completes);
        EXPECT_EQ(std::vector<uint32_t>{}, Run.ErrorCodes);
        EXPECT_EQ(0, Prompt.Asked);
        EXPECT_EQ(detail::TRequestState::Idle, TOstrelTestAccess::State(Http));
        transport::SetCredentialPrompt(nullptr, nullptr);
    }
}

// What a program writes in the URL is what the server receives: reserved escapes stay escaped,
// a lower-case method goes out in upper case, and a port that is not the scheme's default stays.
TEST_F(EndToEnd, TheRequestLineIsTheOneTheUrlDescribes) {
    peers::TRawServer Server({{peers::TRawStep::Read(), peers::TRawStep::Send(peers::HttpResponse(200, "ok")),
                               peers::TRawStep::Close()}});
    struct TCase { const char* Name; const char* Method; std::string Url; const char* Line; };
    const TCase Cases[] = {
        {"reserved escapes", "get", Server.Url("/a%3Fb/c?x=a%26y%3D1&t=%23z&p=1%2B1"),
         "GET /a%3Fb/c?x=a%26y%3D1&t=%23z&p=1%2B1 HTTP/1.1"},
        {"decoded escapes go out escaped again", "post", Server.Url("/caf%C3%A9/a%20b?q=%7B%7D"),
         "POST /caf%C3%A9/a%20b?q=%7B%7D HTTP/1.1"},
        {"fragment is never sent", "put", Server.Url("/p?q=1#frag"), "PUT /p?q=1 HTTP/1.1"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetURL(C.Url);
        Http.SetMethod(C.Method);
        EXPECT_EQ(C.Method, Http.Method());
        const size_t Before = Server.Requests().size();
        ASSERT_TRUE(Run.StartAndWait());
        ASSERT_TRUE(Server.WaitForRequests(Before + 1));
        const std::string Head = Server.Requests().back().Head;
        EXPECT_EQ(C.Line, Head.substr(0, Head.find("\r\n")));
        if (std::string(C.Method) != "get") {
            EXPECT_NE(std::string::npos, Head.find("Content-Length: 0\r\n")) << Head;
        }
    }
}

TEST_F(EndToEnd, ABodyWhoseEndArrivesLateEndsItsRun) {
    // The last chunk comes after a pause, so the read that finds the end is still pending when it
    // is made and completes later: the run ends all the same, once, with LastError 0.
    peers::TRawServer Server({{peers::TRawStep::Read(),
                               peers::TRawStep::Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n"),
                               peers::TRawStep::Sleep(300), peers::TRawStep::Send("0\r\n\r\n")}});
    TOstrel Http(nullptr);
    TRun Run(Http);
    Http.SetURL(Server.Url("/late-end"));
    ASSERT_TRUE(Run.StartAndWait());
    EXPECT_EQ(1, Run.Completes);
    EXPECT_EQ(std::vector<uint32_t>{0}, Run.CompleteErrors);
    EXPECT_EQ(0, Run.Errors);
    EXPECT_EQ(200u, Http.StatusCode());
    EXPECT_EQ("first", Http.Text());
}

TEST_F(EndToEnd, AHeaderBlockOverItsLimitEndsTheRunAsSoonAsItPassesIt) {
    // One line of 100 bytes every 10 ms: past 8 KiB in less than a second, while the block would
    // end only after 4 s. The run ends as for a block that is too large when it is whole.
    std::vector<peers::TRawStep> Script{peers::TRawStep::Read(), peers::TRawStep::Send("HTTP/1.1 200 OK\r\n")};
    for (int I = 0; I < 400; ++I) {
        Script.push_back(peers::TRawStep::Send("X-Line: " + std::string(90, 'a') + "\r\n"));
        Script.push_back(peers::TRawStep::Sleep(10));
    }
    Script.push_back(peers::TRawStep::Mark());
    Script.push_back(peers::TRawStep::Send("Content-Length: 2\r\n\r\nok"));
    Script.push_back(peers::TRawStep::WaitClosed(5000));
    peers::TRawServer Server({Script});
    TOstrel Http(nullptr);
    TRun Run(Http);
    Http.SetRaiseExceptions(false);
    Http.SetURL(Server.Url("/slow-head"));
    ASSERT_TRUE(Run.StartAndWait());
    EXPECT_FALSE(Server.WaitForMarks(1, std::chrono::milliseconds(0))) << "the run waited for the end of the block";
    EXPECT_EQ(std::vector<uint32_t>{122}, Run.ErrorCodes);
    EXPECT_EQ(std::vector<uint32_t>{122}, Run.CompleteErrors);
    EXPECT_EQ("", Http.Text());
}

TEST_F(EndToEnd, AProxyChallengeIsAnsweredThroughOnNeedProxyAuth) {
    PEERS_REQUIRE_NGINX();
    PEERS_REQUIRE_SQUID();
    auto& Nginx = peers::TNginx::Instance();
    auto& Squid = peers::TSquid::Instance();
    TOstrel Http(nullptr);
    TRun Run(Http);
    Http.SetDefaultUi(false);
    Http.SetProxy(Squid.AuthProxy());
    Http.SetURL(Nginx.HttpUrl("/static/hello.txt"));
    int Challenges = 0;
    Http.SetOnNeedProxyAuth([&](vcl::TObject* S) {
        ++Challenges;
        static_cast<TOstrel*>(S)->SetProxyUserName(peers::SquidUser);
        static_cast<TOstrel*>(S)->SetProxyPassword(peers::SquidPassword);
    });
    ASSERT_TRUE(Run.StartAndWait());
    EXPECT_EQ(1, Challenges);
    EXPECT_EQ(200u, Http.StatusCode());
    EXPECT_EQ(peers::NginxHelloBody, Http.Text());
    EXPECT_TRUE(Squid.WaitForAccessLog("/static/hello.txt"));
}

// With ChallengeAsResponse, the 401 or 407 that remains once the answers are used up is read as
// the response: the server's or the proxy's own page, and OnRequestComplete with LastError 0.
TEST_F(EndToEnd, TheChallengeThatRemainsIsTheResponseWhenAsked) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    struct TCase {
        const char* Name;
        bool Proxy;
        int32_t Retries;
        const char* Page;   // a part of the page
        int Challenges;
    };
    const TCase Cases[] = {
        {"nginx, nothing answered", false, 0, "401 Authorization Required", 1},
        {"nginx, a wrong password answered", false, 1, "401 Authorization Required", 2},
        {"squid, nothing answered", true, 0, "ERR_CACHE_ACCESS_DENIED", 1},
        {"squid, a wrong password answered", true, 1, "ERR_CACHE_ACCESS_DENIED", 2},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        if (C.Proxy && !peers::TSquid::Installed()) continue;
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetDefaultUi(false);
        Http.SetChallengeAsResponse(true);
        Http.SetAuthRetries(C.Retries);
        if (C.Proxy) {
            Http.SetProxy(peers::TSquid::Instance().AuthProxy());
            Http.SetURL(Nginx.HttpUrl("/static/hello.txt"));
        } else {
            Http.SetURL(Nginx.HttpUrl("/basic/hello.txt"));
        }
        int Challenges = 0;
        auto Wrong = [&](vcl::TObject* S) {
            ++Challenges;
            auto* H = static_cast<TOstrel*>(S);
            if (C.Proxy) {
                H->SetProxyUserName(peers::SquidUser);
                H->SetProxyPassword("wrong");
            } else {
                H->SetUserName(peers::NginxBasicUser);
                H->SetPassword("wrong");
            }
        };
        Http.SetOnNeedAuth(Wrong);
        Http.SetOnNeedProxyAuth(Wrong);
        ASSERT_TRUE(Run.StartAndWait());
        const uint32_t Code = C.Proxy ? 407 : 401;
        EXPECT_EQ(C.Challenges, Challenges);
        EXPECT_EQ(0, Run.Errors) << "no 12017";
        ASSERT_FALSE(Run.CompleteErrors.empty());
        EXPECT_EQ(0u, Run.CompleteErrors.back());
        EXPECT_EQ(Code, Http.StatusCode());
        EXPECT_EQ(0u, Http.ResponseHeaders()->Strings(0).find("HTTP/1.1 " + std::to_string(Code))) << Http.ResponseHeaders()->Text();
        EXPECT_NE("", Http.ResponseHeader(C.Proxy ? "Proxy-Authenticate" : "WWW-Authenticate"));
        EXPECT_NE(std::string::npos, Http.Text().find(C.Page)) << Http.Text().substr(0, 400);
        const std::string Length = Http.ResponseHeader("Content-Length");
        if (!Length.empty()) {
            EXPECT_EQ(std::stoull(Length), Http.TotalRead());
        }
    }
}

TEST_F(EndToEnd, StopWhileWaitingForData) {
    peers::TRawServer Server({{peers::TRawStep::Read(),
                               peers::TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst"),
                               peers::TRawStep::WaitClosed(20000)}});
    TOstrel Http(nullptr);
    TRun Run(Http);
    Http.SetURL("http://127.0.0.1:" + std::to_string(Server.Port()) + "/stall");
    bool Stopped = false;
    Http.SetOnDataAvailable([&](vcl::TObject* S) {
        if (!Stopped) {
            Stopped = true;
            static_cast<TOstrel*>(S)->Stop();
        }
    });
    ASSERT_TRUE(Run.StartAndWait());
    EXPECT_TRUE(Stopped);
    EXPECT_EQ("first", Http.Text());
    EXPECT_EQ(1, Run.Completes);
}

TEST_F(EndToEnd, StopWhileTheServerSendsNothing) {
    peers::TRawServer Server({{peers::TRawStep::Read(),
                               peers::TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"),
                               peers::TRawStep::WaitClosed(20000)}});
    TOstrel Http(nullptr);
    TRun Run(Http);
    Http.SetURL("http://127.0.0.1:" + std::to_string(Server.Port()) + "/stall");
    ASSERT_TRUE(Http.Start());
    // The run is waiting for the body's first byte.
    ASSERT_TRUE(PumpUntil([&] { return Run.RunActive(); }));
    PumpUntil([] { return false; }, std::chrono::milliseconds(100));
    Http.Stop();
    // The run ends with the read still pending: OnRequestComplete sees 997.
    ASSERT_TRUE(PumpUntil([&] { return Run.Completes == 1 && !Run.RunActive(); }));
    EXPECT_EQ(997u, Run.CompleteErrors[0]);
    EXPECT_EQ("", Http.Text());
}

TEST_F(EndToEnd, FailuresWithoutExceptionsGiveTheirCodes) {
    const peers::TClosedPort Closed;
    struct TCase { const char* Name; std::string Url; uint32_t Error; };
    const TCase Cases[] = {
        {"refused", Closed.Url(), 12029},
        // A label longer than 63 bytes fails in the resolver itself, without any query leaving the host.
        {"unresolvable", "http://" + std::string(64, 'a') + ".test/", 12007},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetRaiseExceptions(false);
        Http.SetURL(C.Url);
        ASSERT_TRUE(Http.Start()) << "the failure comes with the completion";
        EXPECT_TRUE(Run.Wait());
        EXPECT_EQ(std::vector<uint32_t>{C.Error}, Run.ErrorCodes);
        EXPECT_EQ(C.Error, Http.LastError());
        EXPECT_EQ(0, Run.Completes);
    }
    // The transport's reused handles come out of those failures fit for the next request.
    peers::THttpServer Server([](httplib::Server& S) {
        S.Get("/ok", [](const httplib::Request&, httplib::Response& R) { R.set_content("ok", "text/plain"); });
    });
    TOstrel Http(nullptr);
    TRun Run(Http);
    Http.SetURL(Server.Url("/ok"));
    ASSERT_TRUE(Run.StartAndWait());
    EXPECT_EQ("ok", Http.Text());
    EXPECT_EQ(0, Run.Errors);
}

TEST_F(EndToEnd, AComponentThatFreesItselfDeliversItsCompletionFirst) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    vcl::TComponent Owner(nullptr);
    auto* Http = new TOstrel(&Owner);
    int Completes = 0;
    std::string Body;
    Http->SetOnRequestComplete([&](vcl::TObject* S) {
        ++Completes;
        Body = static_cast<TOstrel*>(S)->Text();
    });
    std::vector<uint32_t> Errors;
    Http->SetOnError([&](vcl::TObject* S) { Errors.push_back(static_cast<TOstrel*>(S)->LastError()); });
    Http->SetFreeOnTerminate(true);
    Http->SetURL(Nginx.HttpUrl("/static/hello.txt"));
    ASSERT_TRUE(Http->Start());
    EXPECT_TRUE(PumpUntil([&] { return Owner.ComponentCount() == 0; }));
    EXPECT_EQ(1, Completes);
    EXPECT_EQ(peers::NginxHelloBody, Body);
    EXPECT_TRUE(Errors.empty());
}

// A CR, LF or NUL in any text bound for the wire or naming the host is refused where a line break
// is refused for that property: by the setter, which keeps the old value, or by Start, with 87 and
// nothing sent. A NUL must not cut the value silently ("127.0.0.1\0.evil.example" is not
// 127.0.0.1). Each case also runs with nothing inserted, and that request must arrive: the server
// would have seen any other.
TEST_F(EndToEnd, ALineBreakOrNulInAnyValueIsRefusedAndNothingWithItIsSent) {
    using TApply = void (*)(TOstrel&, uint16_t, const std::string&);
    struct TCase { const char* Name; TApply Apply; const char* SetterText; };   // nullptr: Start refuses
    const char* const BadUrl = "The URL is not valid.\r\n";
    const char* const BadParameter = "A parameter is not valid.\r\n";
    const TCase Cases[] = {
        {"URL, in the path", [](TOstrel& H, uint16_t P, const std::string& I) {
             H.SetURL("http://127.0.0.1:" + std::to_string(P) + "/a" + I); }, BadUrl},
        {"URL, in the host", [](TOstrel& H, uint16_t P, const std::string& I) {
             H.SetURL("http://127.0.0.1" + I + ":" + std::to_string(P) + "/"); }, BadUrl},
        {"HostName", [](TOstrel& H, uint16_t, const std::string& I) { H.SetHostName("127.0.0.1" + I); }, BadUrl},
        {"URLPath", [](TOstrel& H, uint16_t, const std::string& I) { H.SetURLPath("/a" + I); }, nullptr},
        {"ExtraInfo", [](TOstrel& H, uint16_t, const std::string& I) { H.SetExtraInfo("?a=1" + I); }, nullptr},
        {"UserAgent", [](TOstrel& H, uint16_t, const std::string& I) { H.SetUserAgent("Agent/1" + I); }, nullptr},
        {"Proxy", [](TOstrel& H, uint16_t P, const std::string& I) {
             H.SetProxy("127.0.0.1:" + std::to_string(P) + I); }, nullptr},
        {"AcceptTypes item", [](TOstrel& H, uint16_t, const std::string& I) {
             H.AcceptTypes()->Add("text/plain" + I); }, nullptr},
        {"AcceptTypes item that begins with it", [](TOstrel& H, uint16_t, const std::string& I) {
             H.AcceptTypes()->Add("text/html");
             H.AcceptTypes()->Add(I + "text/plain"); }, nullptr},
        {"RequestHeaders item", [](TOstrel& H, uint16_t, const std::string& I) {
             H.RequestHeaders()->Add("X-A: a" + I); }, nullptr},
        {"Method", [](TOstrel& H, uint16_t, const std::string& I) { H.SetMethod("GET" + I); }, "Invalid method"},
        {"UserName", [](TOstrel& H, uint16_t, const std::string& I) { H.SetUserName("u" + I); }, BadParameter},
        {"Password", [](TOstrel& H, uint16_t, const std::string& I) { H.SetPassword("p" + I); }, BadParameter},
        {"ProxyUserName", [](TOstrel& H, uint16_t, const std::string& I) { H.SetProxyUserName("u" + I); }, BadParameter},
        {"ProxyPassword", [](TOstrel& H, uint16_t, const std::string& I) { H.SetProxyPassword("p" + I); }, BadParameter},
    };
    const std::string Inserts[] = {"\r\nX-Injected: 1", "\nX-Injected: 1", std::string("\0.evil.example", 14),
                                   std::string("\0", 1)};
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        peers::TRawServer Server({{peers::TRawStep::Read(), peers::TRawStep::Send(peers::HttpResponse(200, "ok")),
                                   peers::TRawStep::Close()}});
        size_t Expected = 0;   // requests the server must have read
        for (const std::string& Insert : Inserts) {
            SCOPED_TRACE(testing::PrintToString(Insert));
            TOstrel Http(nullptr);
            Http.SetRaiseExceptions(false);
            Http.SetURL(Server.Url("/"));
            if (C.SetterText) {
                try {
                    C.Apply(Http, Server.Port(), Insert);
                    ADD_FAILURE() << "the setter took it";
                } catch (const vcl::Exception& E) {
                    EXPECT_EQ(C.SetterText, E.Message());
                }
                // The old value stays and is what goes out.
                TRun Run(Http);
                ASSERT_TRUE(Run.StartAndWait());
                EXPECT_EQ(200u, Http.StatusCode());
                ++Expected;
            } else {
                C.Apply(Http, Server.Port(), Insert);
                TRun Run(Http);
                EXPECT_FALSE(Http.Start());
                EXPECT_EQ(87u, Http.LastError());
                EXPECT_EQ(std::vector<uint32_t>{87}, Run.ErrorCodes) << "one refusal, nothing after it";
            }
        }
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetURL(Server.Url("/"));
        C.Apply(Http, Server.Port(), "");
        ASSERT_TRUE(Run.StartAndWait());
        EXPECT_EQ(200u, Http.StatusCode());
        ++Expected;
        ASSERT_TRUE(Server.WaitForRequests(Expected));
        EXPECT_EQ(Expected, Server.Connections()) << "no connection for a refused value";
        for (const peers::TRawRequest& R : Server.Requests()) {
            EXPECT_EQ(std::string::npos, R.Head.find("Injected")) << R.Head;
            EXPECT_EQ(std::string::npos, R.Head.find("evil")) << R.Head;
        }
    }
}

// A self-freeing component also goes after a run that ends in a failure: a failed send, a given-up
// challenge, a header block over the limit. A program must not touch it after that event.
TEST_F(EndToEnd, AComponentThatFreesItselfGoesAfterAFailureToo) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    const peers::TClosedPort Closed;
    peers::TRawServer Large({{peers::TRawStep::Read(),
                              peers::TRawStep::Send("HTTP/1.1 200 OK\r\nX-Large: " + std::string(9000, 'v') +
                                                    "\r\nContent-Length: 2\r\n\r\nok"),
                              peers::TRawStep::WaitClosed(10000)}});
    struct TCase {
        const char* Name;
        std::string Url;
        std::vector<uint32_t> Errors;
        int Completes;
    };
    const TCase Cases[] = {
        {"failed send", Closed.Url(), {12029}, 0},
        {"challenge given up", Nginx.HttpUrl("/basic/hello.txt"), {12017}, 3},
        {"header block over the limit", Large.Url("/large"), {122}, 1},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        vcl::TComponent Owner(nullptr);
        auto* Http = new TOstrel(&Owner);
        Http->SetRaiseExceptions(false);
        Http->SetDefaultUi(false);
        Http->SetFreeOnTerminate(true);
        Http->SetOnNeedAuth([](vcl::TObject* S) {
            static_cast<TOstrel*>(S)->SetUserName("alice");
            static_cast<TOstrel*>(S)->SetPassword("wrong");
        });
        int Completes = 0;
        std::vector<uint32_t> Errors;
        Http->SetOnRequestComplete([&](vcl::TObject*) { ++Completes; });
        Http->SetOnError([&](vcl::TObject* S) { Errors.push_back(static_cast<TOstrel*>(S)->LastError()); });
        Http->SetURL(C.Url);
        ASSERT_TRUE(Http->Start());
        EXPECT_TRUE(PumpUntil([&] { return Owner.ComponentCount() == 0; }, std::chrono::seconds(30)))
            << "the component freed itself";
        EXPECT_EQ(C.Errors, Errors);
        EXPECT_EQ(C.Completes, Completes);
    }
}

}  // namespace
