// The run: what follows a completed send, one step at a time on the main thread. It meets
// authentication challenges, reads the headers and the body a bounded turn at a time, and ends
// every run with OnRequestComplete (except one that gave up authentication).
#include "transport/seam.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/text.h"
#include "uOstrel/core.h"

namespace uOstrel::detail {

namespace {
constexpr int64_t SmallestChunk = 1024;   // the chunk of a short body: its length, from this up
// The most room a body's Content-Length reserves in ResponseStream before any of it came: a server
// may announce more than it sends, and beyond this the stream's own growth is cheap (mremap).
constexpr int64_t ReserveAtMost = int64_t{256} << 20;

/// The value of a Content-Length header line, or -1 for another line. The transport has checked
/// the value (a malformed or conflicting one fails the request).
int64_t ContentLength(std::string_view ALine) {
    constexpr std::string_view Name = "content-length:";
    if (!common::StartsWithTextAscii(ALine, Name)) return -1;
    int64_t Value = 0;
    bool Digits = false;
    for (const char C : ALine.substr(Name.size())) {
        if (C >= '0' && C <= '9') {
            if (Value > (INT64_MAX - 9) / 10) return -1;
            Value = Value * 10 + (C - '0');
            Digits = true;
        } else if (C != ' ' && C != '\t') {
            break;   // a list of equal values: the first is the value
        }
    }
    return Digits ? Value : -1;
}
constexpr transport::DWORD StatusCodeQuery = transport::HTTP_QUERY_FLAG_NUMBER | transport::HTTP_QUERY_STATUS_CODE;
constexpr transport::DWORD DialogFlags = transport::FLAGS_ERROR_UI_FILTER_FOR_ERRORS |
                                         transport::FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS |
                                         transport::FLAGS_ERROR_UI_FLAGS_GENERATE_DATA;
// Prompts are shown one at a time, by one thread: a person answers one question before the next,
// and a thousand waiting challenges cost a queue entry each, not a thread each.
struct TPromptJob {
    std::shared_ptr<TInbox> Box;
    transport::HINTERNET Request;
    uint32_t Error;
    uint64_t Serial;
};
std::mutex PromptMutex;
std::deque<TPromptJob> PromptJobs;       // guarded by PromptMutex
bool PromptThreadUp = false;               // guarded by PromptMutex: the thread is running
std::atomic<int> PromptThreads{0};
std::atomic<bool> PromptThreadsFail{false};

void AskOne(const TPromptJob& AJob) {
    {
        std::lock_guard<std::mutex> Lock(AJob.Box->Mutex);
        if (AJob.Box->Closed) return;   // the component is gone: nobody to answer
    }
    void* DialogData = nullptr;
    const transport::DWORD Answer = transport::Api().InternetErrorDlg(
        reinterpret_cast<transport::HWND>(platform::GetDesktopWindow()), AJob.Request, AJob.Error, DialogFlags,
        &DialogData);
    TPosted Item;
    Item.Kind = TPosted::PromptAnswer;
    Item.Handle = AJob.Request;
    Item.Serial = AJob.Serial;
    Item.Code = Answer;
    AJob.Box->Post(std::move(Item));
}

void PromptLoop() {
    std::unique_lock<std::mutex> Lock(PromptMutex);
    while (!PromptJobs.empty()) {
        TPromptJob Job = std::move(PromptJobs.front());
        PromptJobs.pop_front();
        Lock.unlock();
        AskOne(Job);
        Lock.lock();
    }
    PromptThreadUp = false;
    PromptThreads.fetch_sub(1);
}
}  // namespace

void FailPromptThreadsForTest(bool AFail) { PromptThreadsFail = AFail; }

int PromptThreadsRunning() { return PromptThreads.load(); }

void TOstrelCore::PostContinue() {
    TPosted Item;
    Item.Kind = TPosted::Continue;
    Item.Handle = FRequest;
    Item.Serial = FSerial;
    Inbox->Post(std::move(Item));
}

void TOstrelCore::CaptureSentHeaders() {
    constexpr transport::DWORD Level = transport::HTTP_QUERY_RAW_HEADERS_CRLF | transport::HTTP_QUERY_FLAG_REQUEST_HEADERS;
    std::string Head(4096, '\0');
    for (int Attempt = 0; Attempt < 2; ++Attempt) {
        transport::DWORD Length = static_cast<transport::DWORD>(Head.size()), Index = 0;
        if (transport::Api().HttpQueryInfoA(FRequest, Level, Head.data(), &Length, &Index)) {
            Head.resize(Length);
            FSentHeaders = std::move(Head);
            return;
        }
        // A head larger than the guess: the size needed came back. Any other failure leaves the
        // value as it was; it is no failure of the run.
        if (platform::GetLastError() != transport::ERROR_INSUFFICIENT_BUFFER || Length <= Head.size()) return;
        Head.assign(Length, '\0');
    }
}

void TOstrelCore::OnSendCompleted(const TPosted& AItem) {
    CaptureSentHeaders();
    FAsyncError = AItem.Error;
    if (AItem.Succeeded) {
        SetState(TRequestState::Checking);
        RunChecks(FSerial);
        return;
    }
    if (CacheOnNetFail(AItem.Error, FSerial)) return;   // a stored response stands in
    // A failed send: the request makes no further progress, and no OnRequestComplete follows.
    const uint64_t Serial = FSerial;
    const transport::HINTERNET Failed = FRequest;
    SetState(TRequestState::LeftOpen);
    if (Guarded(Serial, [&] { return ReportError(AItem.Error, AItem.Text); }) == TOutcome::Abandon) return;
    // A component that frees itself closes the failed request, and only that one.
    if (FFreeOnTerminate && FRequest == Failed && FState == TRequestState::LeftOpen) {
        Cleanup();
        SetState(TRequestState::Idle);
    }
}

void TOstrelCore::RunChecks(uint64_t ASerial) {
    // The completion that started the run carried an error: no headers, no body.
    if (FAsyncError != 0) {
        if (Guarded(ASerial, [&] { return ReportError(FAsyncError); }) == TOutcome::Abandon) return;
        Finish(ASerial, TRequestState::LeftOpen);
        return;
    }

    // The status code; a failed query has been reported and counts as no challenge.
    uint32_t Code = 0;
    const TOutcome Queried = Guarded(ASerial, [&] {
        transport::DWORD Length = sizeof Code, Index = 0;
        return Checked(transport::Api().HttpQueryInfoA(FRequest, StatusCodeQuery, &Code, &Length, &Index));
    });
    if (Queried == TOutcome::Abandon) return;
    if (Queried == TOutcome::Go) {
        FStatusCode = Code;
        if (Code == 401 || Code == 407) {
            switch (Guarded(ASerial, [&] { return Fire(Code == 401 ? FOnNeedAuth : FOnNeedProxyAuth, ASerial); })) {
            case TOutcome::Abandon: return;
            case TOutcome::Failed: Finish(ASerial, TRequestState::LeftOpen); return;   // no resend
            case TOutcome::Go: AnswerChallenge(ASerial); return;
            }
        }
    }
    ReadResponse(ASerial);
}

void TOstrelCore::ReadResponse(uint64_t ASerial) {
    // The header block. When it cannot be had (122: over the limit), the response is not taken as
    // a success: the body is not read and LastError keeps the code.
    const TOutcome Headers = Guarded(ASerial, [&] {
        // Only the main thread runs the checks: one buffer serves every component.
        static thread_local std::array<char, HeaderBufferSize> Buffer;
        transport::DWORD Length = HeaderBufferSize, Index = 0;
        const transport::BOOL Ok = transport::Api().HttpQueryInfoA(FRequest, transport::HTTP_QUERY_RAW_HEADERS_CRLF,
                                                                   Buffer.data(), &Length, &Index);
        if (const TOutcome Outcome = Checked(Ok); Outcome != TOutcome::Go) return Outcome;
        FResponseHeaders->Clear();
        FBodyLength = -1;
        common::ForEachCrLfLine(std::string_view(Buffer.data(), std::min(Length, HeaderBufferSize)),
                                [this](std::string_view ALine) {
                                    FResponseHeaders->Add(std::string(ALine));
                                    if (FBodyLength < 0) FBodyLength = ContentLength(ALine);
                                });
        return TOutcome::Go;
    });
    if (Headers == TOutcome::Abandon) return;
    if (Headers == TOutcome::Failed) {
        Finish(ASerial, TRequestState::LeftOpen);
        return;
    }
    if (CacheOnHeaders(ASerial)) return;   // a 304 confirmed the stored response: it is read instead

    SetState(TRequestState::Reading);
    FResponseStream->Clear();
    // A body of known length gets its room at once, and a chunk no larger than itself: 10,000
    // small bodies at once then hold what they are, not a 16 KiB chunk and doubled room each.
    FChunkBytes = ChunkBytes;
    const bool Bodiless = common::SameTextAscii(FMethod, "HEAD") || FStatusCode == 204 || FStatusCode == 304;
    if (FBodyLength >= 0 && !Bodiless) {
        FChunkBytes = static_cast<transport::DWORD>(std::clamp<int64_t>(FBodyLength, SmallestChunk, ChunkBytes));
        try {
            FResponseStream->SetCapacity(std::min(FBodyLength, ReserveAtMost));
        } catch (const vcl::Exception&) {
            // The room is a hint: without it the stream grows as the body comes.
        }
    }
    FChunk.reset(new char[FChunkBytes]);
    ReadTurn(ASerial);
}

void TOstrelCore::AnswerChallenge(uint64_t ASerial) {
    // A handler's session change closed the request: the run ends as any session change ends it.
    if (!FRequest) {
        AfterChallenge(ASerial);
        return;
    }
    if (FAuthAttempts >= FAuthRetries) {
        GiveUp(ASerial);
        return;
    }
    if (FDefaultUi && !FStopRequested) {
        if (ShowPrompt()) {
            SetState(TRequestState::Authenticating);   // its answer resumes the run
            return;
        }
        // Nothing can ask: the run ends with the failure, and no resend.
        if (Guarded(ASerial, [&] { return ReportError(transport::ERROR_NOT_ENOUGH_MEMORY); }) == TOutcome::Abandon)
            return;
        Finish(ASerial, TRequestState::LeftOpen);
        return;
    }
    AfterChallenge(ASerial);
}

bool TOstrelCore::ShowPrompt() {
    // The prompt may wait for a person: it runs on the prompt thread and posts its answer, which
    // is applied only if it is still for the request that asked.
    std::lock_guard<std::mutex> Lock(PromptMutex);
    PromptJobs.push_back({Inbox, FRequest, FLastError, FSerial});
    if (PromptThreadUp) return true;
    try {
        if (PromptThreadsFail) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread(PromptLoop).detach();
    } catch (const std::system_error&) {
        PromptJobs.pop_back();
        return false;
    }
    PromptThreadUp = true;
    PromptThreads.fetch_add(1);
    return true;
}

void TOstrelCore::EndPrompt() {
    // The request was closed under the prompt (a stop, a session change), which cancelled it:
    // its answer no longer matters, and the run ends as after a counted challenge.
    AfterChallenge(FSerial);
}

void TOstrelCore::OnPromptAnswer(uint32_t AAnswer) {
    // Cancelled, nobody to ask, or a request the prompt no longer knows (6): give up.
    if (AAnswer == 0 || AAnswer == transport::ERROR_CANCELLED || AAnswer == transport::ERROR_INVALID_HANDLE) {
        GiveUp(FSerial);
        return;
    }
    AfterChallenge(FSerial);
}

void TOstrelCore::GiveUp(uint64_t ASerial) {
    if (FChallengeAsResponse) {
        // Nobody answers the challenge: what the server or proxy said with it is the response.
        if (FState == TRequestState::Authenticating) SetState(TRequestState::Checking);
        ReadResponse(ASerial);
        return;
    }
    FLastError = transport::ERROR_INTERNET_OPERATION_CANCELLED;   // stored, not reported through SetLastError
    if (Guarded(ASerial, [&] { return Fire(FOnError, ASerial); }) == TOutcome::Abandon) return;
    Finish(ASerial, TRequestState::LeftOpen);
}

void TOstrelCore::AfterChallenge(uint64_t ASerial) {
    ++FAuthAttempts;
    // What the challenge's own response reported is news of the ending run, not of the resend.
    if (CatchUp(ASerial) == TOutcome::Abandon) return;
    if (FStopRequested || !FRequest) {   // a stop, or a session change that closed the request
        Cleanup();
        Finish(ASerial, TRequestState::Idle);
        return;
    }
    switch (Guarded(ASerial, [&] { return SendRequest(); })) {
    case TOutcome::Abandon: return;
    case TOutcome::Failed: Finish(ASerial, TRequestState::LeftOpen); return;   // the resend failed at once
    case TOutcome::Go: Finish(ASerial, TRequestState::AwaitingCompletion); return;
    }
}

TOutcome TOstrelCore::StoreChunk(uint32_t ACount, uint64_t ASerial) {
    if (CatchUp(ASerial) == TOutcome::Abandon) return TOutcome::Abandon;
    FChunkPosition = FResponseStream->Position();
    FResponseStream->Write(FChunk.get(), ACount);
    CacheOnChunk(FChunk.get(), ACount);
    FChunkSize = ACount;
    FTotalRead += ACount;
    return Fire(FOnDataAvailable, ASerial);
}

void TOstrelCore::ReadTurn(uint64_t ASerial) {
    const auto Deadline = std::chrono::steady_clock::now() + TurnTime;
    uint64_t Turned = 0;
    try {
        for (;;) {
            if (!FRequest || FStopRequested) break;
            FReadCount = 0;
            const transport::BOOL Ok = transport::Api().InternetReadFile(FRequest, FChunk.get(), FChunkBytes, &FReadCount);
            const TOutcome Outcome = Checked(Ok);
            if (Outcome == TOutcome::Abandon) return;
            if (Outcome == TOutcome::Failed) break;   // reported: the body ends here
            if (FLastError == transport::ERROR_IO_PENDING) {
                SetState(TRequestState::WaitingForData);   // the read's completion resumes us
                return;
            }
            if (FReadCount == 0) {   // the end of the body
                FBodyEnded = true;
                break;
            }
            if (StoreChunk(FReadCount, ASerial) == TOutcome::Abandon) return;
            Turned += FReadCount;
            if (Turned >= TurnBytes || std::chrono::steady_clock::now() >= Deadline) {
                PostContinue();
                return;
            }
        }
    } catch (...) {
        if (Abandoned(ASerial)) return;
        Absorbed("read turn");
    }
    EndReading(ASerial);
}

void TOstrelCore::OnReadCompleted(const TPosted& AItem) {
    const uint64_t Serial = FSerial;
    FAsyncError = AItem.Error;
    SetState(TRequestState::Reading);
    if (!AItem.Succeeded) {
        // A failed read ends the body, whatever the OnError handler does.
        if (Guarded(Serial, [&] { return ReportError(AItem.Error, AItem.Text); }) == TOutcome::Abandon) return;
        EndReading(Serial);
        return;
    }
    // The pending read is over: a program must be able to tell a finished body from a pending one.
    if (FLastError == transport::ERROR_IO_PENDING) FLastError = 0;
    if (FReadCount == 0) {
        FBodyEnded = true;
        EndReading(Serial);
        return;
    }
    switch (Guarded(Serial, [&] { return StoreChunk(FReadCount, Serial); })) {
    case TOutcome::Abandon: return;
    case TOutcome::Failed: EndReading(Serial); return;
    case TOutcome::Go: ReadTurn(Serial); return;
    }
}

void TOstrelCore::ResumeAfterClose(uint64_t ASerial) {
    // The request was closed while a read was pending: the transport no longer writes into the
    // chunk, and what it delivered before the close is in the count.
    SetState(TRequestState::Reading);
    if (FReadCount != 0) {
        if (Guarded(ASerial, [&] { return StoreChunk(FReadCount, ASerial); }) == TOutcome::Abandon) return;
        FReadCount = 0;
    }
    EndReading(ASerial);
}

void TOstrelCore::EndReading(uint64_t ASerial) {
    CacheOnBodyEnd();   // before the close: only a body that came whole is stored
    Cleanup();
    // The transport is done with the chunk once the request is closed: an idle component keeps
    // no body buffer (10,000 idle components would otherwise hold 160 MiB).
    FChunk.reset();
    Finish(ASerial, TRequestState::Idle);
}

void TOstrelCore::Finish(uint64_t ASerial, TRequestState ANext) {
    SetState(TRequestState::Finishing);
    // Every count the transport posted for the request is applied before its completion; a
    // resend's own statuses belong to the run that follows.
    if (ANext != TRequestState::AwaitingCompletion && CatchUp(ASerial) == TOutcome::Abandon) return;
    // Taken before the event: a handler's Start replaces the request, and only ours may be closed.
    const transport::HINTERNET Run = FRequest;
    if (FLastError != transport::ERROR_INTERNET_OPERATION_CANCELLED &&
        Guarded(ASerial, [&] { return Fire(FOnRequestComplete, ASerial); }) == TOutcome::Abandon)
        return;
    if (FState != TRequestState::Finishing) return;
    // A handler's session change closed the request: nothing is left to wait for.
    if (!FRequest && ANext != TRequestState::Idle) ANext = TRequestState::Idle;
    SetState(ANext);
    // A component that frees itself must not keep a request that nobody will close.
    if (ANext == TRequestState::LeftOpen && FFreeOnTerminate && Run && FRequest == Run) {
        Cleanup();
        SetState(TRequestState::Idle);
    }
}

}  // namespace uOstrel::detail
