// The run: what follows a completed send, one step at a time on the main thread. It meets
// authentication challenges, reads the headers and the body a bounded turn at a time, and ends
// every run with OnRequestComplete (except one that gave up authentication).
#include <ostrel/transport/seam.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "uOstrel/core.h"

namespace uOstrel::detail {

namespace {
constexpr transport::DWORD ChunkBytes = 16384;
constexpr transport::DWORD StatusCodeQuery = transport::HTTP_QUERY_FLAG_NUMBER | transport::HTTP_QUERY_STATUS_CODE;
constexpr transport::DWORD DialogFlags = transport::FLAGS_ERROR_UI_FILTER_FOR_ERRORS |
                                         transport::FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS |
                                         transport::FLAGS_ERROR_UI_FLAGS_GENERATE_DATA;
// One turn of the read loop ends after this much body or time, so that other messages and other
// components get their turn while a fast body arrives.
constexpr uint64_t TurnBytes = 1 << 20;
constexpr auto TurnTime = std::chrono::microseconds(2000);

// Prompts are shown one at a time: a person answers one question before the next.
std::mutex PromptMutex;
std::atomic<int> PromptThreads{0};
}  // namespace

int PromptThreadsRunning() { return PromptThreads.load(); }

void TOstrelCore::PostContinue() {
    TPosted Item;
    Item.Kind = TPosted::Continue;
    Item.Handle = FRequest;
    Item.Serial = FSerial;
    Inbox->Post(std::move(Item));
}

void TOstrelCore::OnSendCompleted(const TPosted& AItem) {
    FAsyncError = AItem.Error;
    if (AItem.Succeeded) {
        SetState(TRequestState::Checking);
        RunChecks(FSerial);
        return;
    }
    // A failed send: the request makes no further progress, and no OnRequestComplete follows.
    const uint64_t Serial = FSerial;
    const transport::HINTERNET Failed = FRequest;
    SetState(TRequestState::LeftOpen);
    if (Guarded(Serial, [&] { return ReportError(AItem.Error); }) == TStepEnd::Abandon) return;
    // A component that frees itself closes the failed request, and only that one.
    if (FFreeOnTerminate && FRequest == Failed && FState == TRequestState::LeftOpen) {
        Cleanup();
        SetState(TRequestState::Idle);
    }
}

void TOstrelCore::RunChecks(uint64_t ASerial) {
    // The completion that started the run carried an error: no headers, no body.
    if (FAsyncError != 0) {
        if (Guarded(ASerial, [&] { return ReportError(FAsyncError); }) == TStepEnd::Abandon) return;
        Finish(ASerial, TRequestState::LeftOpen);
        return;
    }

    // The status code; a failed query has been reported and counts as no challenge.
    uint32_t Code = 0;
    const TStepEnd Queried = Guarded(ASerial, [&] {
        transport::DWORD Length = sizeof Code, Index = 0;
        return INetCheck(transport::Api().HttpQueryInfoA(FRequest, StatusCodeQuery, &Code, &Length, &Index));
    });
    if (Queried == TStepEnd::Abandon) return;
    if (Queried == TStepEnd::Done) {
        FStatusCode = Code;
        if (Code == 401 || Code == 407) {
            switch (Guarded(ASerial, [&] { return Fire(Code == 401 ? FOnNeedAuth : FOnNeedProxyAuth, ASerial); })) {
            case TStepEnd::Abandon: return;
            case TStepEnd::Raised: Finish(ASerial, TRequestState::LeftOpen); return;   // no resend
            case TStepEnd::Done: AnswerChallenge(ASerial); return;
            }
        }
    }

    // The header block. When it cannot be had (122: over the limit), the response is not taken as
    // a success: the body is not read and LastError keeps the code.
    const TStepEnd Headers = Guarded(ASerial, [&] {
        std::vector<char> Buffer(HeaderBufferSize, '\0');
        transport::DWORD Length = HeaderBufferSize, Index = 0;
        const transport::BOOL Ok = transport::Api().HttpQueryInfoA(FRequest, transport::HTTP_QUERY_RAW_HEADERS_CRLF,
                                                                   Buffer.data(), &Length, &Index);
        if (INetCheck(Ok) == TGoOn::Abandon) return TGoOn::Abandon;
        FResponseHeaders->Clear();
        common::ForEachCrLfLine(std::string_view(Buffer.data(), std::min(Length, HeaderBufferSize)),
                                [this](std::string_view ALine) { FResponseHeaders->Add(std::string(ALine)); });
        return TGoOn::Yes;
    });
    if (Headers == TStepEnd::Abandon) return;
    if (Headers == TStepEnd::Raised) {
        Finish(ASerial, TRequestState::LeftOpen);
        return;
    }

    SetState(TRequestState::Reading);
    FResponseStream->Clear();
    FChunk.resize(ChunkBytes);
    ReadTurn(ASerial);
}

void TOstrelCore::AnswerChallenge(uint64_t ASerial) {
    if (FAuthAttempts >= FAuthRetries) {
        GiveUp(ASerial);
        return;
    }
    if (FDefaultUi) {
        SetState(TRequestState::Authenticating);
        ShowPrompt();   // its answer resumes the run
        return;
    }
    AfterChallenge(ASerial);
}

void TOstrelCore::ShowPrompt() {
    // The prompt may wait for a person: it gets a thread of its own and posts its answer, which is
    // applied only if it is still for the request that asked.
    const transport::HINTERNET Request = FRequest;
    const uint32_t Error = FLastError;
    PromptThreads.fetch_add(1);
    std::thread([Box = Inbox, Request, Error, Serial = FSerial] {
        transport::DWORD Answer;
        {
            std::lock_guard<std::mutex> Lock(PromptMutex);
            void* DialogData = nullptr;
            Answer = transport::Api().InternetErrorDlg(
                reinterpret_cast<transport::HWND>(platform::GetDesktopWindow()), Request, Error, DialogFlags,
                &DialogData);
        }
        TPosted Item;
        Item.Kind = TPosted::PromptAnswer;
        Item.Handle = Request;
        Item.Serial = Serial;
        Item.Code = Answer;
        Box->Post(std::move(Item));
        PromptThreads.fetch_sub(1);
    }).detach();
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
    FLastError = transport::ERROR_INTERNET_OPERATION_CANCELLED;   // stored, not reported through SetLastError
    if (Guarded(ASerial, [&] { return Fire(FOnError, ASerial); }) == TStepEnd::Abandon) return;
    Finish(ASerial, TRequestState::LeftOpen);
}

void TOstrelCore::AfterChallenge(uint64_t ASerial) {
    ++FAuthAttempts;
    if (FStopRequested) {
        Cleanup();
        Finish(ASerial, TRequestState::Idle);
        return;
    }
    switch (Guarded(ASerial, [&] { return SendRequest(); })) {
    case TStepEnd::Abandon: return;
    case TStepEnd::Raised: Finish(ASerial, TRequestState::LeftOpen); return;   // the resend failed at once
    case TStepEnd::Done: Finish(ASerial, TRequestState::AwaitingCompletion); return;
    }
}

TGoOn TOstrelCore::StoreChunk(uint32_t ACount, uint64_t ASerial) {
    FChunkPosition = FResponseStream->Position();
    FResponseStream->Write(FChunk.data(), ACount);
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
            const transport::BOOL Ok = transport::Api().InternetReadFile(FRequest, FChunk.data(), ChunkBytes, &FReadCount);
            if (INetCheck(Ok) == TGoOn::Abandon) return;
            if (FLastError == transport::ERROR_IO_PENDING) {
                SetState(TRequestState::WaitingForData);   // the read's completion resumes us
                return;
            }
            if (FReadCount == 0) break;   // the end of the body
            if (StoreChunk(FReadCount, ASerial) == TGoOn::Abandon) return;
            Turned += FReadCount;
            if (Turned >= TurnBytes || std::chrono::steady_clock::now() >= Deadline) {
                PostContinue();
                return;
            }
        }
    } catch (...) {
        if (Abandoned(ASerial)) return;
    }
    EndReading(ASerial);
}

void TOstrelCore::OnReadCompleted(const TPosted& AItem) {
    const uint64_t Serial = FSerial;
    FAsyncError = AItem.Error;
    SetState(TRequestState::Reading);
    if (!AItem.Succeeded) {
        // A failed read ends the body, whatever the OnError handler does.
        if (Guarded(Serial, [&] { return ReportError(AItem.Error); }) == TStepEnd::Abandon) return;
        EndReading(Serial);
        return;
    }
    // The pending read is over: a program must be able to tell a finished body from a pending one.
    if (FLastError == transport::ERROR_IO_PENDING) FLastError = 0;
    if (FReadCount == 0) {
        EndReading(Serial);
        return;
    }
    switch (Guarded(Serial, [&] { return StoreChunk(FReadCount, Serial); })) {
    case TStepEnd::Abandon: return;
    case TStepEnd::Raised: EndReading(Serial); return;
    case TStepEnd::Done: ReadTurn(Serial); return;
    }
}

void TOstrelCore::ResumeAfterClose(uint64_t ASerial) {
    // The request was closed while a read was pending: the transport no longer writes into the
    // chunk, and what it delivered before the close is in the count.
    SetState(TRequestState::Reading);
    if (FReadCount != 0) {
        if (Guarded(ASerial, [&] { return StoreChunk(FReadCount, ASerial); }) == TStepEnd::Abandon) return;
        FReadCount = 0;
    }
    EndReading(ASerial);
}

void TOstrelCore::EndReading(uint64_t ASerial) {
    Cleanup();
    // The transport is done with the chunk once the request is closed: an idle component keeps
    // no body buffer (10,000 idle components would otherwise hold 160 MiB).
    std::vector<char>().swap(FChunk);
    Finish(ASerial, TRequestState::Idle);
}

void TOstrelCore::Finish(uint64_t ASerial, TRequestState ANext) {
    SetState(TRequestState::Finishing);
    // Taken before the event: a handler's Start replaces the request, and only ours may be closed.
    const transport::HINTERNET Run = FRequest;
    if (FLastError != transport::ERROR_INTERNET_OPERATION_CANCELLED &&
        Guarded(ASerial, [&] { return Fire(FOnRequestComplete, ASerial); }) == TStepEnd::Abandon)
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
