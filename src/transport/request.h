#pragma once
/// A request handle: what HttpOpenRequestA creates, and the state it shares between the program's
/// threads (send, query, read, close) and the engine thread (the response as it arrives).
///
/// Who touches what: the program's threads call the public operations; the engine thread calls the
/// Engine* members. Both sides meet under FMutex, and every status the engine reports for the
/// request is queued under that mutex too, after checking that the request is still open and the
/// send it belongs to is still the current one. So once Close has queued HANDLE_CLOSING nothing
/// can be queued after it, and the engine never writes into a reader's buffer after Close returns.
///
/// Thread safety: public operations may be called from any thread; Engine* members and
/// FTransfer belong to the engine thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/decoding.h"
#include "transport/handles.h"
#include "transport/session.h"

namespace transport::detail {

struct TTransfer;

/// A request body read from a file while it goes out: opened by the send, closed when the last
/// transfer reading it is done.
struct TBodyFile {
    int Fd = -1;
    uint64_t Size = 0;
    std::string Path;
    TBodyFile() = default;
    TBodyFile(const TBodyFile&) = delete;
    TBodyFile& operator=(const TBodyFile&) = delete;
    ~TBodyFile();
    /// Opens APath (a regular file) for reading. False with a system error code and a text.
    static std::shared_ptr<const TBodyFile> Open(const std::string& APath, DWORD& AError, std::string& AText);
};

/// Everything the engine needs to put one send on the wire, prepared on the sending thread.
struct TSendPlan {
    uint64_t Generation = 0;
    std::string Url;
    std::string Host;                  // the server's host, for status 10 and the prompt
    std::string Verb;
    std::vector<std::string> Headers;  // complete "Name: value" lines
    std::string Body;
    std::shared_ptr<const TBodyFile> BodyFile;   // when set, the body is this file's content, not Body
    bool HasBody = false;
    DWORD Flags = 0;
    DWORD SecurityFlags = 0;           // SECURITY_FLAG_* the request accepts beside Flags
    TCredentials Credentials;          // effective: request, else connection, else session
    TTimeouts Timeouts;                // effective, defaults filled in
    std::string Proxy;                 // "" = direct
    std::string NoProxy;
    std::string Agent;
    TTlsTrust Trust;
    long ServerAuth = 0;               // libcurl auth mask from the last 401's challenge, 0 = any
    long ProxyAuth = 0;                // the same for the last 407
    DWORD HeaderLimit = 0;             // the largest header block the caller takes, 0: any
    uint64_t BodySize() const { return BodyFile ? BodyFile->Size : Body.size(); }
    bool Http2 = false;                // an https request offers HTTP/2
    bool Decode = false;               // offer the codings and decode the body (the caller set no Accept-Encoding)
};

/// The default for timeouts nobody set: nothing waits without end.
constexpr DWORD DefaultTimeoutMs = 60000;
/// A timeout this large or larger is no limit (the program's way to say "none", as 0 means unset).
constexpr DWORD NoTimeoutFrom = 0x7FFFFFFF;

/// Bytes held for one reader before the engine pauses the transfer, at most: a reader alone, or
/// nearly, may hold this much (a pause costs libcurl a copy of its write, and a fast download pays
/// it per share); among more holders than LoneReaders a share is at most CrowdBodyLimit, so that
/// a thousand fast readers do not keep the whole budget in use.
constexpr size_t BodyBufferLimit = 1024 * 1024;
constexpr size_t CrowdBodyLimit = 256 * 1024;
constexpr size_t LoneReaders = 2;
/// Body buffer storage (capacity, not only the unread bytes) all requests of the process may hold
/// together. Each request's share is this divided among the requests holding some, between
/// BodyShareFloor and BodyBufferLimit, so a thousand slow readers hold tens of MiB, not a
/// thousand times the limit. A buffer holds at most its share and one write; a drained one keeps
/// its storage only while that is within its share and the process has used less than half the
/// budget.
constexpr size_t ProcessBodyBudget = 32 * 1024 * 1024;
constexpr size_t BodyShareFloor = 16 * 1024;
/// What libcurl may hold, beyond the budget, for the paused streams of one multiplexed (HTTP/2)
/// connection together. This libcurl lets a paused stream go on receiving up to its 32 MiB window
/// while the connection's other streams are read, and opens that window again at every resume;
/// past this the connection's other streams wait until the paused ones' readers have taken half.
constexpr size_t MultiplexedReadAhead = 8 * 1024 * 1024;

/// The process's buffered body data, for tests and benchmarks: bytes of storage held, the
/// requests holding some, and the requests whose transfer is paused because they are over their
/// share.
struct TBodyBudgetFigures {
    size_t Held = 0;
    size_t Holders = 0;
    size_t Paused = 0;
};
TBodyBudgetFigures BodyBudgetFigures();

class TRequest final : public THandleBase, public std::enable_shared_from_this<TRequest> {
public:
    static constexpr THandleKind KindTag = THandleKind::Request;
    TRequest(std::shared_ptr<TConnection> AConnection, std::string AVerb, std::string AObject, std::string AAccept,
             std::string AReferrer, DWORD AFlags, DWORD_PTR AContext);
    ~TRequest() override;

    const std::shared_ptr<TConnection>& Connection() const { return FConnection; }
    DWORD Flags() const { return FFlags; }

    BOOL Send(const char* AHeaders, DWORD AHeadersLength, const void* ABody, DWORD ABodyLength);
    BOOL Query(DWORD ALevel, void* ABuffer, DWORD* ALength, DWORD* AIndex);
    BOOL Read(void* ABuffer, DWORD ASize, DWORD* ARead);
    void Close() override;

    /// Sets credentials on the request (the prompt's answer): server ones unless AProxy.
    void SetCredentials(bool AProxy, const std::string& AUser, const std::string& APassword);
    /// An eventfd that polls readable once the request is closed, for a prompt that waits for a
    /// person; made on first use, closed with the request object.
    int PromptCancelFd();
    /// True once the request is closed: nothing may be asked or answered for it any more.
    bool IsClosed() const;
    /// What the last response asks for: 401 or 407 (0 otherwise) and the realm it names.
    DWORD ChallengeStatus(std::string& ARealm, std::string& AHost) const;

    // ---- engine thread ---------------------------------------------------------------------------
    /// True while the request is open and AGeneration is its current send.
    bool EngineIsCurrent(uint64_t AGeneration);
    /// Queues a status for the current send only.
    void EngineStatus(uint64_t AGeneration, DWORD AStatus);
    void EngineText(uint64_t AGeneration, DWORD AStatus, std::string AText);
    void EngineNumber(uint64_t AGeneration, DWORD AStatus, DWORD ANumber);
    /// The connection the current send used closes: statuses 50 and 51, both or neither.
    void EngineConnectionClosed(uint64_t AGeneration);
    /// The final response's head has arrived: status 100 for the send.
    void EngineResponse(uint64_t AGeneration, DWORD AStatusCode, std::string ARawHeaders);
    /// The send failed before a final response: status 100 with the error.
    void EngineSendFailed(uint64_t AGeneration, DWORD AError, std::string AText);
    /// Body bytes. Returns false (consuming nothing) when the transfer must pause.
    bool EngineBody(uint64_t AGeneration, const char* AData, size_t ALength);
    /// The engine is about to resume the paused transfer.
    void EngineResumed(uint64_t AGeneration);
    /// A request head went out (a redirect hop, an automatic answer to a challenge): the last one
    /// is what the request-headers query gives.
    void EngineSentHead(uint64_t AGeneration, std::string AHead);
    /// The body ended: cleanly (AError 0) or not.
    void EngineBodyEnd(uint64_t AGeneration, DWORD AError, std::string AText);
    /// The engine holds nothing more of send AGeneration: a close needs no engine work for it.
    void EngineReleased(uint64_t AGeneration);

    std::unique_ptr<TTransfer> FTransfer;   // engine thread only

    /// Where the request is. Only Become changes it, and only along these lines:
    ///   Idle -> Sending -> Failed | Receiving;  Receiving <-> Paused -> Resuming -> Receiving;
    ///   Receiving -> Received;  Failed | Receiving | Paused | Resuming | Received -> Sending (a resend);
    ///   any -> Closed, which is the end.
    /// Paused: the engine paused the transfer because the unread body is over its share; Resuming:
    /// a reader asked the engine to go on, which it has not done yet.
    enum class TState : uint8_t { Idle, Sending, Failed, Receiving, Paused, Resuming, Received, Closed };
    static const char* Name(TState AState);
    static bool Legal(TState AFrom, TState ATo);

private:
    /// The one place the state changes: checked, and traced when asked. FMutex held.
    void Become(TState ANext);
    int FCancelFd = -1;   // guarded by FMutex; see PromptCancelFd
    /// Brings the process's count of body storage up to date with this request's. FMutex held.
    void RecountLocked();
    /// Gives the body buffer's storage back, and its part of the budget. FMutex held.
    void ReleaseBodyLocked();
    /// This request's share of the process's budget now.
    size_t ShareLocked() const;
    bool HasResponseLocked() const {
        return FState == TState::Receiving || FState == TState::Paused || FState == TState::Resuming ||
               FState == TState::Received;
    }
    void PostLocked(TStatusEvent&& AEvent);
    /// Status 100: the send's or the read's outcome.
    void PostResultLocked(bool ASucceeded, DWORD AError, std::string AText);
    /// Copies buffered body bytes into ABuffer; asks the engine to resume a paused transfer when
    /// the buffer has drained. FMutex held.
    DWORD TakeBufferedLocked(char* ABuffer, DWORD ASize, bool& AResume);
    /// The same for a coded body: decodes buffered bytes into ABuffer. FMutex held.
    DWORD TakeDecodedLocked(char* ABuffer, DWORD ASize, bool& AResume);
    /// After bytes were taken from the buffer: frees what drained, asks for a resume. FMutex held.
    void TakenLocked(bool& AResume);
    /// The body does not decode: nothing more of it is kept. FMutex held.
    void FailDecodingLocked(std::string AWhy);
    /// Ends a pending read with the decoding failure. FMutex held.
    void FailParkedLocked();
    TSendPlan BuildSendPlan(std::vector<std::string> AHeaders, const void* ABody, DWORD ABodyLength, uint64_t AGeneration);

    const std::shared_ptr<TConnection> FConnection;
    const std::string FVerb;
    const std::string FObject;
    const std::string FAccept;      // "" or one "Accept: ..." line
    const std::string FReferrer;
    const DWORD FFlags;

    mutable std::mutex FMutex;      // guards everything below; program threads and the engine thread
    bool FEngineHolds = false;      // the current send has (or will have) a transfer on the engine
    uint64_t FGeneration = 0;       // bumped by each send; the engine's work for older sends is dropped
    TState FState = TState::Idle;
    DWORD FError = 0;               // the failed send's error (state Failed)
    std::string FErrorText;
    DWORD FStatusCode = 0;
    std::string FRawHeaders;        // the final response's head, CR LF lines, closed by an empty line
    std::string FSentHead;          // the last request head the current send put on the wire
    long FServerAuth = 0, FProxyAuth = 0;   // schemes offered by the last 401 / 407
    std::vector<char> FBody;        // bytes not yet read: FBody[FBodyHead, size())
    size_t FBodyHead = 0;
    size_t FCounted = 0;            // FBody's storage (its capacity) as the process's budget counts it
    DWORD FBodyError = 0;
    std::string FBodyErrorText;
    bool FDecoding = false;         // the current send decodes its body
    std::unique_ptr<TBodyDecoder> FDecoder;   // for the final response's coding
    std::string FUndecodable;       // why its coding cannot be decoded, told once a body byte comes
    DWORD FDecodeError = 0;         // the body did not decode: every read fails with it
    std::string FDecodeErrorText;
    char* FParkedBuffer = nullptr;  // a pending read: the program's buffer, size and count
    DWORD FParkedSize = 0;
    DWORD* FParkedCount = nullptr;
    bool FReaderWaits = false;      // the parked reader is still inside Read, waiting a moment

    // Read without FMutex by a reader that has parked and waits a moment inside Read for the
    // engine's next word. Written by the engine under FMutex.
    std::atomic<uint64_t> FBodyNews{0};         // bumped at each body chunk and at the body's end
    std::atomic<int64_t> FStreamingUntil{0};   // steady clock ticks: response bytes came just before
};

}  // namespace transport::detail
