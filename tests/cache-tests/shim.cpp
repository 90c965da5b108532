// A caching forward hop for the shared HTTP cache-tests suite: an HTTP server on loopback whose
// every request is made again through a TOstrel with the process's HTTP cache on, against the
// suite's origin, and answered with what the component returns (from the network or the cache).
//
//   ostrel_cache_shim ORIGIN CACHE_DIRECTORY
//
// ORIGIN is "http://127.0.0.1:PORT". The shim listens on 127.0.0.1 and an ephemeral port and
// prints "http://127.0.0.1:PORT" on a line of its own once it accepts. It runs until killed.
//
// Threads: cpp-httplib's workers take the client's requests and wait; the main thread owns every
// TOstrel, as the component asks, and runs its message loop on poll: the component's descriptor
// and an eventfd the workers ring when they queue a request.
#include <ostrel/uOstrel.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

namespace {

// One request of the client's, handed from a worker to the main thread and back.
struct TExchange {
    // Set by the worker before it is queued.
    std::string Method;
    std::string Target;   // path and query as the client sent them
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
    // Set by the main thread, under Mutex, before Done.
    std::mutex Mutex;
    std::condition_variable Ended;
    bool Done = false;
    uint32_t Status = 0;
    std::vector<std::string> ResponseLines;   // the status line, then the field lines
    std::string ResponseBody;
    std::string Failure;   // why no response came, for a 502
};

// The workers' queue to the main thread. Guarded by QueueMutex: workers and the main thread.
std::mutex QueueMutex;
std::deque<std::shared_ptr<TExchange>> Queue;
int WakeFd = -1;

bool SameText(const std::string& A, const char* B) { return strcasecmp(A.c_str(), B) == 0; }

// Fields of one hop that the next hop does not get (RFC 9110 §7.6.1), and those the component
// writes itself from the request it makes.
bool HopField(const std::string& AName) {
    for (const char* Name : {"Connection", "Keep-Alive", "Proxy-Connection", "TE", "Transfer-Encoding", "Upgrade",
                             "Trailer", "Host", "Content-Length", "REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                             "LOCAL_PORT"})
        if (SameText(AName, Name)) return true;
    return false;
}

void Complete(const std::shared_ptr<TExchange>& AExchange, TOstrel* AHttp, const std::string& AFailure) {
    std::lock_guard<std::mutex> Lock(AExchange->Mutex);
    if (AExchange->Done) return;
    if (AFailure.empty()) {
        AExchange->Status = AHttp->StatusCode();
        vcl::TStringList* Lines = AHttp->ResponseHeaders();
        for (int32_t I = 0; I < Lines->Count(); ++I) AExchange->ResponseLines.push_back(Lines->Strings(I));
        vcl::TMemoryStream* Stream = AHttp->ResponseStream();
        AExchange->ResponseBody.assign(static_cast<const char*>(Stream->Memory()), static_cast<size_t>(Stream->Size()));
    }
    AExchange->Failure = AFailure;
    AExchange->Done = true;
    AExchange->Ended.notify_all();
}

// The main thread's: components whose exchange ended, freed after the handler that ended it (a
// set: OnError and OnRequestComplete may both end one in the same round).
std::set<TOstrel*> Finished;

void StartExchange(const std::string& AOrigin, const std::shared_ptr<TExchange>& AExchange) {
    auto* Http = new TOstrel(nullptr);
    const auto Fail = [&](const std::string& AWhy) {
        Complete(AExchange, Http, AWhy);
        Finished.insert(Http);
    };
    try {
        Http->SetRaiseExceptions(false);
        Http->SetURL(AOrigin + AExchange->Target);
        Http->SetMethod(AExchange->Method);
        // No ifReload: the cache answers when it may, and stands in when the origin cannot be
        // reached, as for a program that works offline. Redirects and cookies are the client's.
        Http->SetInternetFlags(TInternetFlags{ifNoUi, ifNoAutoRedirect, ifNoCookies, ifCacheIfNetFail});
        Http->AcceptTypes()->Clear();
        for (const auto& [Name, Value] : AExchange->Headers) {
            if (HopField(Name)) continue;
            if (SameText(Name, "User-Agent")) Http->SetUserAgent(Value);
            Http->RequestHeaders()->Add(Name + ": " + Value);
        }
        if (!AExchange->Body.empty())
            Http->RequestStream()->Write(AExchange->Body.data(), static_cast<int64_t>(AExchange->Body.size()));
    } catch (const std::exception& E) {
        Fail(E.what());
        return;
    }
    // A failure before a response (no OnRequestComplete follows) ends the exchange at once; one in
    // the middle of a body ends it at the OnRequestComplete that follows.
    Http->SetOnError([AExchange, Http](vcl::TObject*) {
        if (Http->StatusCode() != 0) return;
        Complete(AExchange, Http, "error " + std::to_string(Http->LastError()) + ": " + Http->LastErrorText());
        Finished.insert(Http);
    });
    Http->SetOnRequestComplete([AExchange, Http](vcl::TObject*) {
        if (Http->LastError() == ERROR_IO_PENDING) return;   // a resend follows
        Complete(AExchange, Http, Http->LastError() == 0 ? std::string() : "error " + std::to_string(Http->LastError()));
        Finished.insert(Http);
    });
    if (!Http->Start() && Http->LastError() != ERROR_IO_PENDING)
        Fail("start failed: " + std::to_string(Http->LastError()) + " " + Http->LastErrorText());
}

void Serve(const httplib::Request& ARequest, httplib::Response& AResponse) {
    auto Exchange = std::make_shared<TExchange>();
    Exchange->Method = ARequest.method;
    Exchange->Target = ARequest.target;
    for (const auto& [Name, Value] : ARequest.headers) Exchange->Headers.emplace_back(Name, Value);
    Exchange->Body = ARequest.body;
    // The answer goes back as the origin (or the cache) gave it: cpp-httplib would otherwise cut
    // it to the client's Range and compress a text body the client accepts gzip for, even one
    // that has a coding of its own. The request object is the server's own, not a constant.
    auto& Own = const_cast<httplib::Request&>(ARequest);
    Own.ranges.clear();
    Own.headers.erase("Accept-Encoding");
    {
        std::lock_guard<std::mutex> Lock(QueueMutex);
        Queue.push_back(Exchange);
    }
    const uint64_t One = 1;
    if (write(WakeFd, &One, sizeof One) < 0) std::perror("eventfd");
    std::unique_lock<std::mutex> Lock(Exchange->Mutex);
    // Bounded: an origin that never answers still gets the client an answer.
    if (!Exchange->Ended.wait_for(Lock, std::chrono::seconds(60), [&] { return Exchange->Done; })) {
        AResponse.status = 504;
        AResponse.set_content("the shim's request took too long\n", "text/plain");
        return;
    }
    if (!Exchange->Failure.empty()) {
        std::fprintf(stderr, "%s %s: %s\n", Exchange->Method.c_str(), Exchange->Target.c_str(), Exchange->Failure.c_str());
        AResponse.status = 502;
        AResponse.set_content(Exchange->Failure + "\n", "text/plain");
        return;
    }
    AResponse.status = static_cast<int>(Exchange->Status);
    for (size_t I = 1; I < Exchange->ResponseLines.size(); ++I) {
        const std::string& Line = Exchange->ResponseLines[I];
        const size_t Colon = Line.find(':');
        if (Colon == std::string::npos || Colon == 0) continue;
        const std::string Name = Line.substr(0, Colon);
        size_t ValueAt = Colon + 1;
        while (ValueAt < Line.size() && (Line[ValueAt] == ' ' || Line[ValueAt] == '\t')) ++ValueAt;
        // The framing is this hop's own.
        if (SameText(Name, "Content-Length") || SameText(Name, "Transfer-Encoding") || SameText(Name, "Connection") ||
            SameText(Name, "Keep-Alive"))
            continue;
        AResponse.headers.emplace(Name, Line.substr(ValueAt));
    }
    AResponse.body = std::move(Exchange->ResponseBody);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: ostrel_cache_shim ORIGIN CACHE_DIRECTORY\n");
        return 2;
    }
    const std::string Origin = argv[1];
    uOstrel::SetHttpCache(argv[2], 256u << 20);
    // The first component makes this the main thread, before any worker runs.
    auto Anchor = std::make_unique<TOstrel>(nullptr);
    WakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (WakeFd < 0) {
        std::perror("eventfd");
        return 1;
    }

    httplib::Server Server;
    // The suite runs a hundred tests at once, each holding a kept-alive connection: one worker
    // each, so that no request waits in a queue while a test's clock runs.
    Server.new_task_queue = [] { return new httplib::ThreadPool(256); };
    // The client's agent drops an idle connection after 5 s: the shim holds one longer, so that it
    // is never the one to close a connection the client is about to use again.
    Server.set_keep_alive_timeout(10);
    Server.set_keep_alive_max_count(1000);
    // HEAD comes to the GET handler.
    Server.Get(".*", Serve).Post(".*", Serve).Put(".*", Serve).Delete(".*", Serve).Patch(".*", Serve).Options(".*", Serve);
    const int Port = Server.bind_to_any_port("127.0.0.1");
    if (Port <= 0) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::thread Listener([&Server] { Server.listen_after_bind(); });
    while (!Server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("http://127.0.0.1:%d\n", Port);
    std::fflush(stdout);

    for (;;) {
        pollfd Fds[2] = {{vcl::Application->MessageFd(), POLLIN, 0}, {WakeFd, POLLIN, 0}};
        poll(Fds, 2, 100);
        uint64_t Rung = 0;
        if (read(WakeFd, &Rung, sizeof Rung) < 0 && errno != EAGAIN) std::perror("eventfd");
        vcl::Application->ProcessMessages();
        std::deque<std::shared_ptr<TExchange>> Taken;
        {
            std::lock_guard<std::mutex> Lock(QueueMutex);
            Taken.swap(Queue);
        }
        for (const auto& Exchange : Taken) StartExchange(Origin, Exchange);
        for (TOstrel* Http : Finished) delete Http;
        Finished.clear();
    }
}
