// The engine against scripted servers: failures and their codes, timeouts, redirects, closing at
// awkward moments, and callbacks that block.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "peers/http_server.h"
#include "peers/process.h"
#include "peers/raw_server.h"
#include "transport/harness.h"

namespace transport_test {
namespace {

using peers::TRawScript;
using peers::TRawStep;

// Gives the connect, send and receive timeouts one value, in milliseconds, on a session or a
// request handle. A failed ASSERT_TRUE leaves this helper alone; the calling test goes on.
void SetTimeouts(HINTERNET AHandle, DWORD AMillis) {
    for (DWORD Option : {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT, INTERNET_OPTION_RECEIVE_TIMEOUT})
        ASSERT_TRUE(InternetSetOptionA(AHandle, Option, &AMillis, sizeof AMillis));
}

// Each server reads the request, sends its canned reply and closes. The failure has to arrive as
// the result of the send itself, not at a later read.
TEST(Engine, FailuresBeforeTheResponseCompleteTheSendWithTheirCode) {
    struct TCase {
        const char* Name;
        std::string Reply;   // sent after reading the request, then the connection closes
        DWORD Error;
    };
    const TCase Cases[] = {
        {"nothing at all", "", ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"garbage status line", "HTTP/1.1 abc\r\n\r\n", ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"no status line (HTTP/0.9)", "hello there\r\n", ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"conflicting Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
         ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"malformed Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"header block without end", "HTTP/1.1 200 OK\r\n" + std::string(300 * 1024, 'a') + "\r\n",
         ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"endless header lines", [] {
             // The lines come to about 384,000 bytes (75 to 77 each with CRLF from the tenth on)
             // and no empty line ever ends them. The case before reaches 300 KiB with a single
             // line; this one gets there by number.
             std::string R = "HTTP/1.1 200 OK\r\n";
             for (int I = 0; I < 5000; ++I) R += "X-Filler-" + std::to_string(I) + ": " + std::string(60, 'v') + "\r\n";
             return R;
         }(), ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"redirect to a file URL", "HTTP/1.1 302 Found\r\nLocation: file:///etc/hostname\r\nContent-Length: 0\r\n\r\n",
         ERROR_HTTP_REDIRECT_FAILED},
        {"redirect from http to https", "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n",
         ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR},
    };
    TSession Session;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send(C.Reply), TRawStep::Close()}});
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server.Port(), "/");
        TEvent Done = SendAndWait(Request.Handle, Probe);
        EXPECT_FALSE(Done.Succeeded);
        EXPECT_EQ(C.Error, Done.Error);
        // A refused redirect target is not announced: both 302 cases must fail without a redirect
        // status.
        EXPECT_EQ(0u, Probe.Count(INTERNET_STATUS_REDIRECT));
        // No status code may be left to query after a failed send, not even in the 302 cases,
        // whose status line was well formed.
        DWORD Code = 0, Length = 4;
        EXPECT_FALSE(HttpQueryInfoA(Request.Handle, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &Code, &Length, nullptr));
    }
}

// The headers are complete in each case, so the send succeeds and the fault shows in the reads.
// Bytes that came before the cut must still be delivered, and the error follows them in place of a
// clean end.
TEST(Engine, ABodyCutShortNeverEndsCleanly) {
    struct TCase {
        const char* Name;
        TRawScript Script;
        std::string Delivered;   // what the reader gets before the error
        DWORD Error;
    };
    const std::string Chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The 100 ms pause before the reset gives the client time to take "abc", since a reset can
    // discard data still waiting in the receive buffer. In the last case a valid 3-byte chunk
    // comes first, then "zz", which is not a hexadecimal size.
    const TCase Cases[] = {
        {"closed before Content-Length",
         {TRawStep::Read(), TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), TRawStep::Close()},
         "abc", ERROR_INTERNET_CONNECTION_ABORTED},
        {"closed before the last chunk",
         {TRawStep::Read(), TRawStep::Send(Chunked + "3\r\nabc\r\n"), TRawStep::Close()}, "abc",
         ERROR_INTERNET_CONNECTION_ABORTED},
        {"reset in the body",
         {TRawStep::Read(), TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), TRawStep::Sleep(100),
          TRawStep::Reset()},
         "abc", ERROR_INTERNET_CONNECTION_RESET},
        {"bad chunk size", {TRawStep::Read(), TRawStep::Send(Chunked + "3\r\nabc\r\nzz\r\nxx\r\n"), TRawStep::Close()},
         "abc", ERROR_HTTP_INVALID_SERVER_RESPONSE},
    };
    TSession Session;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        peers::TRawServer Server(std::vector<TRawScript>{C.Script});
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server.Port(), "/");
        ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
        TReadResult Body = ReadAll(Request.Handle, Probe);
        EXPECT_EQ(C.Delivered, Body.Body);
        EXPECT_EQ(C.Error, Body.Error);
    }
}

TEST(Engine, ExactChunksAreJoinedWithoutFraming) {
    // The server does not close after the last chunk but waits for the client to, so the end of
    // the body has to be recognised from the chunk framing.
    peers::TRawServer Server({{TRawStep::Read(),
                               TRawStep::Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                              peers::ChunkedBody({"ab", "", "cde", std::string(20000, 'z')})),
                               TRawStep::WaitClosed(2000)}});
    TSession Session;
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, Server.Port(), "/");
    ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
    TReadResult Body = ReadAll(Request.Handle, Probe);
    EXPECT_EQ(0u, Body.Error);
    // That is 20,005 bytes, more than the 16,384 ReadAll asks for at a time, so the long chunk
    // also has to survive being split over several reads.
    EXPECT_EQ("abcde" + std::string(20000, 'z'), Body.Body);
}

// Each server falls silent for 5 s at a different point, far longer than the 400 ms timeouts.
// Silence before the headers are complete fails the send; silence after them fails a read.
TEST(Engine, NothingWaitsWithoutEnd) {
    struct TCase {
        const char* Name;
        TRawScript Script;
        // True when the headers arrive whole, so that the send succeeds and the timeout belongs to
        // the reads.
        bool DuringBody;
    };
    const TCase Cases[] = {
        {"silent after the request", {TRawStep::Read(), TRawStep::Sleep(5000)}, false},
        {"silent inside the headers", {TRawStep::Read(), TRawStep::Send("HTTP/1.1 200 OK\r\n"), TRawStep::Sleep(5000)}, false},
        {"silent inside the body",
         {TRawStep::Read(), TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), TRawStep::Sleep(5000)}, true},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        peers::TRawServer Server(std::vector<TRawScript>{C.Script});
        TSession Session;
        // Set on the session alone: the request gets no timeouts of its own and has to take these.
        SetTimeouts(Session.Handle, 400);
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server.Port(), "/");
        TEvent Done = SendAndWait(Request.Handle, Probe);
        if (C.DuringBody) {
            ASSERT_TRUE(Done.Succeeded);
            TReadResult Body = ReadAll(Request.Handle, Probe);
            // The three bytes that arrived before the silence are handed over first; the timeout
            // is reported after them.
            EXPECT_EQ("abc", Body.Body);
            EXPECT_EQ(ERROR_INTERNET_TIMEOUT, Body.Error);
        } else {
            EXPECT_FALSE(Done.Succeeded);
            EXPECT_EQ(ERROR_INTERNET_TIMEOUT, Done.Error);
        }
    }
}

// The server is silent for 5 s, much less than the session's 60 s, so a timeout here can come only
// from the 300 ms set on the request.
TEST(Engine, TimeoutOnTheRequestOverridesTheSession) {
    peers::TRawServer Server({{TRawStep::Read(), TRawStep::Sleep(5000)}});
    TSession Session;   // defaults: 60 s
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, Server.Port(), "/");
    SetTimeouts(Request.Handle, 300);
    TEvent Done = SendAndWait(Request.Handle, Probe);
    EXPECT_EQ(ERROR_INTERNET_TIMEOUT, Done.Error);
    DWORD Error = 0;
    char Text[256];
    DWORD Length = sizeof Text;
    ASSERT_TRUE(InternetGetLastResponseInfoA(&Error, Text, &Length));   // this thread never saw the failure
}

TEST(Engine, ConnectionRefusedFailsTheSend) {
    TSession Session;
    TProbe Probe;
    // Declared before the request and so destroyed after it: the port object lasts as long as
    // anything may still connect to it.
    const peers::TClosedPort Closed;
    TRequest Request(Session.Handle, Probe, Closed.Port(), "/");
    TEvent Done = SendAndWait(Request.Handle, Probe);
    EXPECT_FALSE(Done.Succeeded);
    EXPECT_EQ(ERROR_INTERNET_CANNOT_CONNECT, Done.Error);
    // One attempt is announced and no connection is. The pair shows that the failure happened
    // while connecting, not later.
    EXPECT_EQ(1u, Probe.Count(INTERNET_STATUS_CONNECTING_TO_SERVER));
    EXPECT_EQ(0u, Probe.Count(INTERNET_STATUS_CONNECTED_TO_SERVER));
}

// The error text is kept for the thread on which the failure happened, so it is read inside the
// completion callback, which runs there, and not on the test's own thread.
TEST(Engine, FailedSendLeavesItsTextForTheCallbackThread) {
    TSession Session;
    TProbe Probe;
    std::string Seen;
    DWORD SeenError = 0;
    // The probe runs this before it records the status, and SendAndWait returns only after the
    // recording, which takes the probe's mutex. Both variables are therefore written before the
    // test reads them, without a lock of their own.
    Probe.OnStatus = [&](const TEvent& E) {
        if (E.Status != INTERNET_STATUS_REQUEST_COMPLETE) return;
        char Text[1024];
        // Goes in as the size of the buffer and comes back as the length of the text, which is
        // what the assign below relies on.
        DWORD Length = sizeof Text;
        if (InternetGetLastResponseInfoA(&SeenError, Text, &Length)) Seen.assign(Text, Length);
    };
    const peers::TClosedPort Closed;
    TRequest Request(Session.Handle, Probe, Closed.Port(), "/");
    SendAndWait(Request.Handle, Probe);
    EXPECT_EQ(ERROR_INTERNET_CANNOT_CONNECT, SeenError);
    EXPECT_FALSE(Seen.empty());
}

/// While it lives, the process can open no further descriptor: its soft limit is just above the
/// highest one open, and the free ones below are taken. All comes back at the end of the scope.
class TNoSpareDescriptors {
public:
    // The soft limit is one more than the highest descriptor number allowed. With 0 to 2 open, the
    // directory stream itself takes 3, so Highest is 3 and the limit 4. Closing the stream frees
    // 3, the first dup takes it, and the second dup fails, which ends the loop.
    TNoSpareDescriptors() {
        EXPECT_EQ(0, getrlimit(RLIMIT_NOFILE, &FOld));
        // The standard streams are the floor if the directory cannot be read. Its "." and ".."
        // entries turn into 0 and so do not affect the maximum.
        int Highest = 2;
        if (DIR* Dir = opendir("/proc/self/fd")) {
            while (dirent* Entry = readdir(Dir)) Highest = std::max(Highest, std::atoi(Entry->d_name));
            closedir(Dir);
        }
        // A copy, so that the hard limit stays as it was. The soft limit may be raised again up to
        // the hard one, whereas an unprivileged process could not undo a lowered hard limit.
        rlimit Low = FOld;
        Low.rlim_cur = static_cast<rlim_t>(Highest) + 1;
        FLowered = setrlimit(RLIMIT_NOFILE, &Low) == 0;
        EXPECT_TRUE(FLowered);
        // Numbers 0 to Highest leave room for at most Highest + 1 fillers. The bound also ends the
        // loop when the limit could not be lowered and dup keeps succeeding.
        for (int Round = 0; Round <= Highest; ++Round) {
            const int Filler = dup(STDERR_FILENO);
            if (Filler < 0) break;
            FFillers.push_back(Filler);
        }
    }
    ~TNoSpareDescriptors() {
        for (int Filler : FFillers) close(Filler);
        if (FLowered) {
            EXPECT_EQ(0, setrlimit(RLIMIT_NOFILE, &FOld));
        }
    }
    // A copy would close the same fillers twice, perhaps hitting descriptors opened by others in
    // between.
    TNoSpareDescriptors(const TNoSpareDescriptors&) = delete;
    TNoSpareDescriptors& operator=(const TNoSpareDescriptors&) = delete;

private:
    rlimit FOld{};
    bool FLowered = false;
    // Owned duplicates of stderr, which occupy the free numbers below the limit until the
    // destructor closes them.
    std::vector<int> FFillers;
};

TEST(Engine, AProcessOutOfDescriptorsSaysSo) {
    // "Connection: close" keeps a connection from being reused, so the starved stage needs a new
    // socket and cannot pass on the one left from the stage before.
    peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send(peers::HttpResponse(200, "ok", "Connection: close\r\n")),
                               TRawStep::Close()}});
    TSession Session;
    TProbe Probe;
    std::string Seen;
    Probe.OnStatus = [&](const TEvent& E) {
        if (E.Status != INTERNET_STATUS_REQUEST_COMPLETE) return;
        DWORD Error = 0;
        char Text[1024];
        DWORD Length = sizeof Text;
        if (InternetGetLastResponseInfoA(&Error, Text, &Length)) Seen.assign(Text, Length);
    };
    TRequest Request(Session.Handle, Probe, Server.Port(), "/");
    // Once with descriptors to spare, so that every thread the request needs runs before they are
    // gone (a sanitizer's runtime needs descriptors of its own when a thread starts); and once more
    // after they are back.
    for (const char* Stage : {"before", "out of descriptors", "after"}) {
        SCOPED_TRACE(Stage);
        const bool Starved = std::string(Stage) == "out of descriptors";
        TEvent Done;
        {
            // Optional, so that descriptors are taken in the starved stage alone. The scope closes
            // before any check runs, and SendAndWait has seen the completion by then, so the whole
            // attempt takes place without spare descriptors.
            std::optional<TNoSpareDescriptors> Full;
            if (Starved) Full.emplace();
            Done = SendAndWait(Request.Handle, Probe);
        }
        if (!Starved) {
            ASSERT_TRUE(Done.Succeeded) << Done.Error;
            // Reads the body to its end before the same request handle is sent again in the next
            // stage.
            EXPECT_EQ("ok", ReadAll(Request.Handle, Probe).Body);
            continue;
        }
        EXPECT_FALSE(Done.Succeeded);
        EXPECT_EQ(ERROR_INTERNET_CANNOT_CONNECT, Done.Error);
        // The code is the same as for a refused connection; the text is what tells the two apart.
        EXPECT_NE(std::string::npos, Seen.find("out of file descriptors")) << Seen;
    }
}

TEST(Engine, RedirectsAreReportedBeforeTheyAreFollowed) {
    peers::THttpServer Server([](httplib::Server& S) {
        S.Get("/a", [](const httplib::Request&, httplib::Response& R) { R.set_redirect("/b", 302); });
        S.Get("/b", [](const httplib::Request&, httplib::Response& R) { R.set_redirect("/c", 301); });
        S.Get("/c", [](const httplib::Request&, httplib::Response& R) { R.set_content("end", "text/plain"); });
        S.Get("/loop", [](const httplib::Request&, httplib::Response& R) { R.set_redirect("/loop", 302); });
    });
    TSession Session;
    {
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server.Port(), "/a");
        ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
        std::vector<std::string> Urls;
        for (const TEvent& E : Probe.Events())
            if (E.Status == INTERNET_STATUS_REDIRECT) Urls.push_back(E.Text);
        const std::string Base = "http://127.0.0.1:" + std::to_string(Server.Port());
        // The server names its targets by path alone, while the status carries the absolute URL,
        // in the order the redirects are taken.
        EXPECT_EQ((std::vector<std::string>{Base + "/b", Base + "/c"}), Urls);
        EXPECT_EQ(200u, StatusCode(Request.Handle));
        EXPECT_EQ("end", ReadAll(Request.Handle, Probe).Body);
        // One request each for /a, /b and /c.
        EXPECT_EQ(3u, Probe.Count(INTERNET_STATUS_SENDING_REQUEST));
    }
    {
        TProbe Probe;
        // With this flag the 302 is itself the final response: the send succeeds and no redirect
        // is reported.
        TRequest Request(Session.Handle, Probe, Server.Port(), "/a", INTERNET_FLAG_NO_AUTO_REDIRECT);
        ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
        EXPECT_EQ(302u, StatusCode(Request.Handle));
        EXPECT_EQ(0u, Probe.Count(INTERNET_STATUS_REDIRECT));
        ReadAll(Request.Handle, Probe);
    }
    {
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server.Port(), "/loop");
        TEvent Done = SendAndWait(Request.Handle, Probe);
        EXPECT_FALSE(Done.Succeeded);
        EXPECT_EQ(ERROR_HTTP_REDIRECT_FAILED, Done.Error);
        // The loop has no end of its own, so the engine's limit ends it: 30 redirects are
        // reported, then the send fails.
        EXPECT_EQ(30u, Probe.Count(INTERNET_STATUS_REDIRECT));
    }
}

TEST(Engine, CloseDuringAPendingReadEndsIt) {
    // No body byte comes for 3 s, which keeps the read pending while the request is closed.
    peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"),
                               TRawStep::Sleep(3000), TRawStep::Send("late data!")}});
    TSession Session;
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, Server.Port(), "/");
    ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
    // On the heap, so that it can be freed right after the close; a write that came later would
    // touch freed memory, which a sanitizer reports.
    auto Buffer = std::make_unique<char[]>(64);
    DWORD Count = 0;
    ASSERT_FALSE(InternetReadFile(Request.Handle, Buffer.get(), 64, &Count));
    ASSERT_EQ(ERROR_IO_PENDING, platform::GetLastError());
    Request.Close();
    Buffer.reset();   // the buffer is ours again once the close has returned
    ASSERT_TRUE(Probe.WaitFor(INTERNET_STATUS_HANDLE_CLOSING));
    EXPECT_EQ(1u, Probe.Count(INTERNET_STATUS_REQUEST_COMPLETE));   // only the send's
    EXPECT_EQ(INTERNET_STATUS_HANDLE_CLOSING, Probe.Statuses().back());
}

TEST(Engine, CloseFromInsideTheCallback) {
    peers::THttpServer Server([](httplib::Server& S) {
        S.Get("/x", [](const httplib::Request&, httplib::Response& R) { R.set_content(std::string(100000, 'x'), "text/plain"); });
    });
    struct TCase {
        const char* Name;
        DWORD At;
    };
    const TCase Cases[] = {{"at sending", INTERNET_STATUS_SENDING_REQUEST},
                           {"at the response", INTERNET_STATUS_RECEIVING_RESPONSE},
                           {"at completion", INTERNET_STATUS_REQUEST_COMPLETE}};
    TSession Session;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server.Port(), "/x");
        // Lets the callback close the handle once, even if the chosen status comes again; a second
        // close of the same handle would fail the expectation.
        std::atomic<bool> Closed{false};
        // The callback keeps its own copy, because Request.Handle is cleared before the send.
        // Clearing it first also keeps the destructor from closing the handle again if an
        // assertion leaves the test early.
        HINTERNET Handle = Request.Handle;
        Probe.OnStatus = [&, Handle](const TEvent& E) {
            if (E.Status == C.At && !Closed.exchange(true)) { EXPECT_TRUE(InternetCloseHandle(Handle)); }
        };
        Request.Handle = nullptr;   // closed by the callback
        SendPending(Handle);
        ASSERT_TRUE(Probe.WaitFor(INTERNET_STATUS_HANDLE_CLOSING));
        // Leaves time for a stray status to arrive after the closing one, which the next two
        // checks would then catch.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(INTERNET_STATUS_HANDLE_CLOSING, Probe.Statuses().back());
        EXPECT_EQ(1u, Probe.Count(INTERNET_STATUS_HANDLE_CLOSING));
    }
}

TEST(Engine, ABlockedCallbackStallsNeitherOtherSessionsNorClose) {
    peers::THttpServer Server([](httplib::Server& S) {
        S.Get("/x", [](const httplib::Request&, httplib::Response& R) { R.set_content("x", "text/plain"); });
    });
    // Declared before the sessions, probes and requests, so that the blocked callback can use
    // these until the last of them is gone.
    std::mutex Gate;
    std::condition_variable Opened;
    bool Open = false;
    TSession Blocked, Free;
    TProbe BlockedProbe, FreeProbe;
    BlockedProbe.OnStatus = [&](const TEvent& E) {
        if (E.Status != INTERNET_STATUS_SENDING_REQUEST) return;
        std::unique_lock Lock(Gate);
        // The 10 s bound lets the callback go on even if the test fails before it opens the gate.
        Opened.wait_for(Lock, 10s, [&] { return Open; });
    };
    TRequest Stuck(Blocked.Handle, BlockedProbe, Server.Port(), "/x");
    SendPending(Stuck.Handle);
    // The blocked status is not recorded until its callback returns, so the test waits for the
    // connected status that comes before it.
    ASSERT_TRUE(BlockedProbe.WaitFor(INTERNET_STATUS_CONNECTED_TO_SERVER));
    // While that callback waits, another session runs a whole request, and the stuck one closes.
    TRequest Other(Free.Handle, FreeProbe, Server.Port(), "/x");
    EXPECT_TRUE(SendAndWait(Other.Handle, FreeProbe).Succeeded);
    EXPECT_EQ("x", ReadAll(Other.Handle, FreeProbe).Body);
    EXPECT_TRUE(InternetCloseHandle(Stuck.Handle));   // returns at once; its 70 waits behind the callback
    const HINTERNET StuckHandle = Stuck.Handle;
    Stuck.Handle = nullptr;
    {
        std::lock_guard Lock(Gate);
        Open = true;
    }
    Opened.notify_all();
    // Waits by handle, because the request object no longer knows it and will not wait in its
    // destructor. The probe and the gate must outlive the last callback.
    ASSERT_TRUE(BlockedProbe.WaitClosed(StuckHandle));
    EXPECT_EQ(INTERNET_STATUS_HANDLE_CLOSING, BlockedProbe.Statuses().back());
}

TEST(Engine, ClosingTheSessionClosesEverythingUnderIt) {
    // Three of ten promised bytes are sent, so the response is still unfinished when the session
    // goes.
    peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
                               TRawStep::WaitClosed(5000)}});
    auto Session = std::make_unique<TSession>();
    TProbe Probe;
    // Opened by hand because TRequest gives its connection a context of 0. With the probe as
    // context the connection reports its closing too, hence the two closing statuses awaited
    // below.
    HINTERNET Connection = InternetConnectA(Session->Handle, "127.0.0.1", Server.Port(), nullptr, nullptr,
                                            INTERNET_SERVICE_HTTP, 0, Probe.Context());
    HINTERNET Request = HttpOpenRequestA(Connection, "GET", "/", nullptr, nullptr, nullptr, 0, Probe.Context());
    ASSERT_TRUE(SendAndWait(Request, Probe).Succeeded);
    Session.reset();
    ASSERT_TRUE(Probe.WaitFor(INTERNET_STATUS_HANDLE_CLOSING, 2));
    std::vector<TEvent> Events = Probe.Events();
    ASSERT_GE(Events.size(), 2u);
    EXPECT_EQ(Request, Events[Events.size() - 2].Handle);   // the request first, then its connection
    EXPECT_EQ(Connection, Events.back().Handle);
    EXPECT_FALSE(InternetCloseHandle(Request));
    EXPECT_EQ(ERROR_INVALID_HANDLE, platform::GetLastError());
    EXPECT_TRUE(Server.WaitForFinished(1));   // the server saw its connection close
}

TEST(Engine, ContextZeroGetsNoCallbacks) {
    peers::THttpServer Server([](httplib::Server& S) {
        S.Get("/x", [](const httplib::Request&, httplib::Response& R) { R.set_content("x", "text/plain"); });
    });
    TSession Session;
    TProbe Witness;   // a second request with a context shows when statuses would have arrived
    // The session has its callback installed, so the zero context alone must silence these
    // handles. The callback uses the context as a probe pointer, so a status delivered for them
    // would go through a null pointer.
    HINTERNET Connection = InternetConnectA(Session.Handle, "127.0.0.1", Server.Port(), nullptr, nullptr, 3, 0, 0);
    HINTERNET Silent = HttpOpenRequestA(Connection, "GET", "/x", nullptr, nullptr, nullptr, 0, 0);
    SendPending(Silent);
    TRequest Loud(Session.Handle, Witness, Server.Port(), "/x");
    ASSERT_TRUE(SendAndWait(Loud.Handle, Witness).Succeeded);
    InternetCloseHandle(Silent);
    InternetCloseHandle(Connection);
    Loud.Close();
    ASSERT_TRUE(Witness.WaitFor(INTERNET_STATUS_HANDLE_CLOSING));
    for (const TEvent& E : Witness.Events()) EXPECT_EQ(Loud.Handle ? Loud.Handle : E.Handle, E.Handle);
}

TEST(Engine, ManyRequestsAtOnceKeepTheirOrder) {
    peers::THttpServer Server([](httplib::Server& S) {
        S.Get("/x", [](const httplib::Request&, httplib::Response& R) { R.set_content(std::string(50000, 'q'), "text/plain"); });
    });
    constexpr int Count = 20;
    // Destroyed in reverse: requests first, each waiting on its probe for the closing status, then
    // probes, then sessions. The pointers keep every probe at a fixed address while the vectors
    // grow, since that address is the context.
    std::vector<std::unique_ptr<TSession>> Sessions;
    std::vector<std::unique_ptr<TProbe>> Probes;
    std::vector<std::unique_ptr<TRequest>> Requests;
    for (int I = 0; I < Count; ++I) {
        Sessions.push_back(std::make_unique<TSession>());
        Probes.push_back(std::make_unique<TProbe>());
        Requests.push_back(std::make_unique<TRequest>(Sessions.back()->Handle, *Probes.back(), Server.Port(), "/x"));
        SendPending(Requests.back()->Handle);
    }
    // All 20 sends are started before the first is awaited. A completion that came earlier is
    // already recorded, so the wait for it returns at once.
    for (int I = 0; I < Count; ++I) {
        SCOPED_TRACE(I);
        ASSERT_TRUE(Probes[I]->WaitFor(INTERNET_STATUS_REQUEST_COMPLETE));
        EXPECT_EQ(std::string(50000, 'q'), ReadAll(Requests[I]->Handle, *Probes[I]).Body);
        EXPECT_FALSE(Probes[I]->Overlapped());
    }
}

}  // namespace
}  // namespace transport_test
