/*
 * Plays scripted steps to TCP clients on a loopback port and records the requests they send. An
 * acceptor thread numbers the connections and gives each accepted one a thread, which runs the
 * script chosen by that number until it ends, fails or closes the socket. Tests follow the
 * progress through the request list and counters, which FLock guards and whose changes FChanged
 * announces. To stop, the destructor sets FStopping for threads at a gate and makes the event fd
 * readable for those in poll, then joins the acceptor before the script threads. HttpResponse and
 * ChunkedBody build bytes that a Send step can carry.
 */
#include "peers/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace peers {

namespace {

constexpr int ReadTimeoutMs = 10000;       // a Read step waits this long for the request
constexpr int SendTimeoutMs = 10000;       // a Send step waits this long for room in the socket
constexpr size_t MaxHead = 1024 * 1024;    // a request head beyond this ends the script
constexpr size_t MaxConnections = 256;     // later connections are closed at once

const char* Reason(int ACode) {
    switch (ACode) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 407: return "Proxy Authentication Required";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        // Other codes still give a well-formed status line, for example "HTTP/1.1 418 Status".
        default: return "Status";
    }
}

// The Content-Length of a request head, 0 without one.
size_t ContentLength(const std::string& AHead) {
    std::string Lower = AHead;
    std::transform(Lower.begin(), Lower.end(), Lower.begin(), [](unsigned char C) { return std::tolower(C); });
    // The leading line break ties the match to the start of a field name, so "X-Content-Length:"
    // is not taken. The searched text is 17 characters long, which is the offset to the value;
    // strtoull skips the blank before the digits.
    size_t Pos = Lower.find("\r\ncontent-length:");
    if (Pos == std::string::npos) return 0;
    return static_cast<size_t>(std::strtoull(Lower.c_str() + Pos + 17, nullptr, 10));
}

// Whether a request head announces a chunked body.
bool IsChunked(const std::string& AHead) {
    std::string Lower = AHead;
    std::transform(Lower.begin(), Lower.end(), Lower.begin(), [](unsigned char C) { return std::tolower(C); });
    const size_t Pos = Lower.find("\r\ntransfer-encoding:");
    // Only this field's own line is searched, from its leading line break to the next one, so
    // "chunked" in another field does not count.
    return Pos != std::string::npos && Lower.substr(Pos, Lower.find("\r\n", Pos + 2) - Pos).find("chunked") != std::string::npos;
}

int Remaining(std::chrono::steady_clock::time_point ADeadline) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - std::chrono::steady_clock::now());
    // Clamped at 0 because poll takes a negative timeout as waiting without end.
    return static_cast<int>(std::max<long long>(0, Left.count()));
}

}  // namespace

// AHeaders is inserted as it stands, so each field in it must end with its own CRLF; the CRLF
// after it closes the head. An empty AHeaders is fine.
std::string HttpResponse(int ACode, const std::string& ABody, const std::string& AHeaders) {
    return "HTTP/1.1 " + std::to_string(ACode) + " " + Reason(ACode) + "\r\nContent-Length: " +
           std::to_string(ABody.size()) + "\r\n" + AHeaders + "\r\n" + ABody;
}

std::string ChunkedBody(const std::vector<std::string>& APieces) {
    std::string Out;
    for (const std::string& Piece : APieces) {
        if (Piece.empty()) continue;   // an empty chunk would end the body early
        char Size[32];
        // The size line is hexadecimal: a piece of 26 bytes is announced as 1a. The single piece
        // "hello" gives 5, CRLF, hello, CRLF and then the closing 0 chunk.
        std::snprintf(Size, sizeof(Size), "%zx\r\n", Piece.size());
        Out += Size + Piece + "\r\n";
    }
    return Out + "0\r\n\r\n";
}

TRawServer::TRawServer(std::vector<TRawScript> AScripts) : FScripts(std::move(AScripts)) {
    FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FListener < 0 || FStopFd < 0) throw std::runtime_error("raw server: socket or eventfd failed");
    int One = 1;
    setsockopt(FListener, SOL_SOCKET, SO_REUSEADDR, &One, sizeof(One));
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof(Address);
    if (bind(FListener, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0 || listen(FListener, 64) != 0 ||
        getsockname(FListener, reinterpret_cast<sockaddr*>(&Address), &Length) != 0) {
        close(FListener);
        close(FStopFd);
        throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
    }
    FPort = ntohs(Address.sin_port);
    // Started last, when the listener, the event fd and the port are all set, since the thread
    // uses them at once.
    FAcceptor = std::thread([this] { AcceptLoop(); });
}

TRawServer::~TRawServer() {
    {
        std::lock_guard<std::mutex> Guard(FLock);
        // Set under the lock, so a thread at a gate cannot test the flag, miss the notification
        // and then sleep on.
        FStopping = true;
        FChanged.notify_all();   // a script at a Gate step
    }
    uint64_t One = 1;
    // The event fd stays readable from here on, so every poll below returns at once.
    if (write(FStopFd, &One, sizeof(One)) != sizeof(One)) {
    }
    // Only the acceptor adds to FThreads, so after this join the vector can be walked without the
    // lock. Holding FLock here would deadlock, as the script threads take it to finish.
    FAcceptor.join();
    for (std::thread& T : FThreads) T.join();
    close(FListener);
    close(FStopFd);
}

std::string TRawServer::Url(const std::string& APath) const {
    return "http://127.0.0.1:" + std::to_string(FPort) + APath;
}

void TRawServer::AcceptLoop() {
    for (;;) {
        pollfd Fds[2] = {{FListener, POLLIN, 0}, {FStopFd, POLLIN, 0}};
        if (poll(Fds, 2, -1) < 0 && errno != EINTR) return;
        if (Fds[1].revents != 0) return;
        // Also taken after an interrupted poll, where revents still holds its initial 0.
        if ((Fds[0].revents & POLLIN) == 0) continue;
        int Socket = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (Socket < 0) continue;
        std::lock_guard<std::mutex> Guard(FLock);
        // FConnections counts accepted connections over the server's whole life and never goes
        // down, so the limit is a total and not a number of open ones.
        if (FStopping || FConnections >= MaxConnections) {
            close(Socket);
            continue;
        }
        size_t Index = FConnections++;
        // The thread may start before this lock is released; it then waits at its first use of
        // FLock. It owns the socket and closes it.
        FThreads.emplace_back([this, Socket, Index] { RunScript(Socket, Index); });
        FChanged.notify_all();
    }
}

// True only when the socket is ready and the server is not stopping. Timeout, a poll error and
// stop all give false, so callers end their step without telling them apart.
bool TRawServer::Wait(int ASocket, short AEvents, int AMillis) const {
    // Without a socket this is a sleep that the destructor cuts short.
    pollfd Fds[2] = {{FStopFd, POLLIN, 0}, {ASocket, AEvents, 0}};
    nfds_t Count = ASocket >= 0 ? 2 : 1;
    if (poll(Fds, Count, AMillis) <= 0) return false;
    return Fds[0].revents == 0 && Count == 2 && Fds[1].revents != 0;
}

bool TRawServer::Stopping() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FStopping;
}

void TRawServer::RunScript(int ASocket, size_t AConnection) {
    TRawScript Script;
    // The last script serves all further connections: with two scripts, connections 0, 1, 2 and 3
    // get scripts 0, 1, 1 and 1. Without scripts a connection is closed at once.
    if (!FScripts.empty()) Script = FScripts[std::min(AConnection, FScripts.size() - 1)];
    std::string Pending;   // bytes read but not yet part of a recorded request
    bool Open = true;

    // Reads more bytes into Pending; false on EOF, error, timeout or stop.
    auto ReadMore = [&](std::chrono::steady_clock::time_point ADeadline) {
        if (!Wait(ASocket, POLLIN, Remaining(ADeadline))) return false;
        char Buffer[16384];
        ssize_t N = recv(ASocket, Buffer, sizeof(Buffer), 0);
        if (N <= 0) return false;
        Pending.append(Buffer, static_cast<size_t>(N));
        return true;
    };
    auto CloseGracefully = [&] {
        // Sends the FIN after the data already queued, while input can still be read.
        shutdown(ASocket, SHUT_WR);
        // Unread input at close would turn the FIN into a reset: take what has arrived.
        char Buffer[16384];
        while (recv(ASocket, Buffer, sizeof(Buffer), MSG_DONTWAIT) > 0) {
        }
        close(ASocket);
        Open = false;
    };

    for (const TRawStep& Step : Script) {
        bool Go = true;
        switch (Step.Kind) {
            case TRawStep::TKind::Read: {
                auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReadTimeoutMs);
                size_t End;
                // The deadline covers the whole request, head and body, so a client that trickles
                // bytes cannot prolong it. Bytes left in Pending by an earlier Read are searched
                // first, which is how pipelined requests are found.
                while ((End = Pending.find("\r\n\r\n")) == std::string::npos && Pending.size() < MaxHead && Go)
                    Go = ReadMore(Deadline);
                if (!Go || End == std::string::npos) {
                    Go = false;
                    break;
                }
                TRawRequest Request;
                Request.Connection = AConnection;
                Request.Head = Pending.substr(0, End + 4);
                Pending.erase(0, End + 4);
                size_t BodyLength = ContentLength(Request.Head);
                if (IsChunked(Request.Head)) {
                    // A chunked body is read to its last chunk and recorded with its framing.
                    size_t Pos = 0;
                    for (;;) {
                        size_t Eol;
                        while ((Eol = Pending.find("\r\n", Pos)) == std::string::npos && Go) Go = ReadMore(Deadline);
                        if (!Go) break;
                        const size_t Size = static_cast<size_t>(std::strtoull(Pending.c_str() + Pos, nullptr, 16));
                        // Next is the offset after the size line, the data and the closing CRLF.
                        // For "5\r\nhello\r\n0\r\n\r\n" the first chunk has Eol 1 and Next 1+2+5+2
                        // = 10; the last has Eol 11 and Next 15, which becomes BodyLength.
                        const size_t Next = Eol + 2 + Size + 2;
                        while (Pending.size() < Next && Go) Go = ReadMore(Deadline);
                        Pos = Next;
                        if (!Go || Size == 0) break;
                    }
                    BodyLength = Pos;
                }
                while (Pending.size() < BodyLength && Go) Go = ReadMore(Deadline);
                // A request whose body did not arrive in full is not recorded, and the script
                // ends.
                if (!Go) break;
                Request.Body = Pending.substr(0, BodyLength);
                // What remains belongs to the next request on this connection.
                Pending.erase(0, BodyLength);
                std::lock_guard<std::mutex> Guard(FLock);
                FRequests.push_back(std::move(Request));
                FChanged.notify_all();
                break;
            }
            case TRawStep::TKind::Send: {
                auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SendTimeoutMs);
                size_t Sent = 0;
                while (Sent < Step.Data.size() && Go) {
                    // MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE that
                    // would kill the test program. MSG_DONTWAIT keeps the blocking in Wait, where
                    // the destructor can interrupt it.
                    ssize_t N = send(ASocket, Step.Data.data() + Sent, Step.Data.size() - Sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (N > 0)
                        Sent += static_cast<size_t>(N);
                    else if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                        Go = Wait(ASocket, POLLOUT, Remaining(Deadline));
                    else
                        Go = false;
                }
                break;
            }
            case TRawStep::TKind::Sleep:
                // Wait without a socket returns false in every case, so Stopping has to tell a
                // finished sleep from a cut one.
                Wait(-1, 0, Step.Millis);
                Go = !Stopping();
                break;
            case TRawStep::TKind::Close:
                CloseGracefully();
                break;
            case TRawStep::TKind::Reset: {
                // Lingering for zero seconds makes close discard unsent data and send a reset
                // instead of a FIN.
                linger Linger{1, 0};
                setsockopt(ASocket, SOL_SOCKET, SO_LINGER, &Linger, sizeof(Linger));
                close(ASocket);
                Open = false;
                break;
            }
            case TRawStep::TKind::Gate: {
                std::unique_lock<std::mutex> Lock(FLock);
                // The gate is never shut again, so later Gate steps pass at once. If it stays shut
                // for ReadTimeoutMs, the script ends.
                Go = FChanged.wait_for(Lock, std::chrono::milliseconds(ReadTimeoutMs), [&] { return FGateOpen || FStopping; }) &&
                     !FStopping;
                break;
            }
            case TRawStep::TKind::Mark: {
                std::lock_guard<std::mutex> Guard(FLock);
                ++FMarks;
                FChanged.notify_all();
                break;
            }
            case TRawStep::TKind::WaitClosed: {
                // Input is thrown away until the client closes, an error occurs or the time is up.
                // None of these clears Go, so the following steps still run.
                auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Step.Millis);
                while (ReadMore(Deadline)) Pending.clear();
                break;
            }
        }
        if (!Go || !Open) break;
    }
    // Reached with the socket open when the script ran out or a step failed; Close and Reset have
    // already closed it.
    if (Open) CloseGracefully();
    std::lock_guard<std::mutex> Guard(FLock);
    // Counted after the close, so once WaitForFinished returns true, that many connections have
    // had their sockets closed by this side.
    ++FFinished;
    FChanged.notify_all();
}

std::vector<TRawRequest> TRawServer::Requests() const {
    std::lock_guard<std::mutex> Guard(FLock);
    // Returns a copy, which the caller can read while scripts go on recording.
    return FRequests;
}

size_t TRawServer::Connections() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FConnections;
}

size_t TRawServer::FinishedConnections() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FFinished;
}

bool TRawServer::WaitForRequests(size_t ACount, std::chrono::milliseconds ATimeout) const {
    std::unique_lock<std::mutex> Lock(FLock);
    // The condition is tested before waiting, so requests recorded earlier count too. ACount is a
    // total since the start, not a number of new requests.
    return FChanged.wait_for(Lock, ATimeout, [&] { return FRequests.size() >= ACount; });
}

void TRawServer::OpenGate() {
    std::lock_guard<std::mutex> Guard(FLock);
    FGateOpen = true;
    FChanged.notify_all();
}

bool TRawServer::WaitForMarks(size_t ACount, std::chrono::milliseconds ATimeout) const {
    std::unique_lock<std::mutex> Lock(FLock);
    return FChanged.wait_for(Lock, ATimeout, [&] { return FMarks >= ACount; });
}

bool TRawServer::WaitForFinished(size_t ACount, std::chrono::milliseconds ATimeout) const {
    std::unique_lock<std::mutex> Lock(FLock);
    return FChanged.wait_for(Lock, ATimeout, [&] { return FFinished >= ACount; });
}

}  // namespace peers
