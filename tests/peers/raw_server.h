#pragma once
/// A scripted TCP server on 127.0.0.1 for the responses no real server produces on demand:
/// truncated bodies, stalls, resets, 1xx, malformed status lines, exact chunking, keep-alive.
///
/// Each accepted connection runs a script of steps on its own thread. Connection k follows script k;
/// connections beyond the list follow the last script, so a list of one
/// script serves every connection alike. Every request head (and its Content-Length or chunked
/// body, framing included) read by a Read step is recorded. All waits are bounded, and the
/// destructor interrupts them, closes every socket and joins every thread.
///
///     peers::TRawServer Server({{peers::TRawStep::Read(),
///                                peers::TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
///                                peers::TRawStep::Close()}});
///     ... request Server.Url("/x") ...
///     Server.Requests()[0].Head   // "GET /x HTTP/1.1\r\nHost: ...\r\n\r\n"
///
/// Thread safety: every member may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

struct TRawStep {
    enum class TKind {
        Read,        // read a request head up to CRLFCRLF and its Content-Length body; record it
        Send,        // write Data
        Sleep,       // wait Millis (cut short by the destructor)
        Close,       // shut down and close the connection normally (FIN)
        Reset,       // close with SO_LINGER 0 (RST)
        WaitClosed,  // wait until the client closes, at most Millis
        Gate,        // wait until the test calls OpenGate (or the destructor runs)
        Mark,        // count a mark the test can wait for (WaitForMarks): the steps before it are done
    };
    TKind Kind = TKind::Close;
    std::string Data;
    int Millis = 0;

    static TRawStep Read() { return {TKind::Read, {}, 0}; }
    static TRawStep Send(std::string AData) { return {TKind::Send, std::move(AData), 0}; }
    static TRawStep Sleep(int AMillis) { return {TKind::Sleep, {}, AMillis}; }
    static TRawStep Close() { return {TKind::Close, {}, 0}; }
    static TRawStep Reset() { return {TKind::Reset, {}, 0}; }
    static TRawStep WaitClosed(int AMillis) { return {TKind::WaitClosed, {}, AMillis}; }
    static TRawStep Gate() { return {TKind::Gate, {}, 0}; }
    static TRawStep Mark() { return {TKind::Mark, {}, 0}; }
};
using TRawScript = std::vector<TRawStep>;

/// A request as the server read it.
struct TRawRequest {
    size_t Connection = 0;   // 0 for the first accepted connection, and so on
    std::string Head;        // request line and headers, the final CRLFCRLF included
    std::string Body;        // Content-Length bytes after the head (empty without one)
};

/// "HTTP/1.1 <ACode> <reason>\r\nContent-Length: <n>\r\n<AHeaders>\r\n<ABody>". AHeaders is a block
/// of complete "Name: value\r\n" lines.
std::string HttpResponse(int ACode, const std::string& ABody, const std::string& AHeaders = "");
/// ABody as one chunked message body: each piece of APieces bytes as a chunk, then the last chunk.
std::string ChunkedBody(const std::vector<std::string>& APieces);

class TRawServer {
public:
    /// Listens at once; scripts run as connections arrive. An empty script list closes every
    /// connection at once. A Read step that sees no request within 10 s, or EOF, ends the script.
    explicit TRawServer(std::vector<TRawScript> AScripts);
    ~TRawServer();

    uint16_t Port() const { return FPort; }
    /// "http://127.0.0.1:<port>" + APath.
    std::string Url(const std::string& APath = "/") const;

    /// The requests read so far, in the order they were read.
    std::vector<TRawRequest> Requests() const;
    /// How many connections have been accepted so far.
    size_t Connections() const;
    /// How many connection scripts have run to their end (or stopped at EOF or an error).
    size_t FinishedConnections() const;
    /// Waits until at least ACount requests were read; false on timeout.
    bool WaitForRequests(size_t ACount, std::chrono::milliseconds ATimeout = std::chrono::seconds(10)) const;
    /// Lets every script waiting at a Gate step (now or later) go on.
    void OpenGate();
    /// Waits until Mark steps have run at least ACount times in all; false on timeout.
    bool WaitForMarks(size_t ACount, std::chrono::milliseconds ATimeout = std::chrono::seconds(10)) const;
    /// Waits until at least ACount connection scripts have finished; false on timeout.
    bool WaitForFinished(size_t ACount, std::chrono::milliseconds ATimeout = std::chrono::seconds(10)) const;

    TRawServer(const TRawServer&) = delete;
    TRawServer& operator=(const TRawServer&) = delete;

private:
    void AcceptLoop();
    void RunScript(int ASocket, size_t AConnection);
    bool Wait(int ASocket, short AEvents, int AMillis) const;   // false on timeout or stop
    bool Stopping() const;

    std::vector<TRawScript> FScripts;
    int FListener = -1;
    int FStopFd = -1;          // eventfd: readable once the destructor runs
    uint16_t FPort = 0;
    std::thread FAcceptor;

    mutable std::mutex FLock;  // guards everything below; taken by the connection threads and readers
    mutable std::condition_variable FChanged;
    bool FStopping = false;
    std::vector<TRawRequest> FRequests;
    size_t FConnections = 0;
    size_t FFinished = 0;
    bool FGateOpen = false;
    size_t FMarks = 0;
    std::vector<std::thread> FThreads;     // one per connection, joined by the destructor
};

}  // namespace peers
