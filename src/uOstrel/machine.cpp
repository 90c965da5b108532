// The request's machine: every input that arrives between the run's steps (a completion, a
// continuation, a prompt's answer, Stop, a session change) goes to TOstrelCore::Input, which looks
// at the state and decides the move. The steps it starts are in run.cpp; the table is in
// docs/internals/request-life.md, and this switch reads as that table.
#include "transport/seam.h"

#include "uOstrel/core.h"

namespace uOstrel::detail {

const char* InputName(TInput AInput) {
    switch (AInput) {
    case TInput::Completed: return "Completed";
    case TInput::Continue: return "Continue";
    case TInput::PromptAnswer: return "PromptAnswer";
    case TInput::Stop: return "Stop";
    case TInput::SessionClosed: return "SessionClosed";
    }
    return "?";
}

void TOstrelCore::Input(TInput AInput, const TPosted* AItem) {
    using S = TRequestState;
    using I = TInput;
    if (AInput == I::Stop) FStopRequested = true;   // a step in progress sees it at its next step
    switch (FState) {
    case S::Idle:
        if (AInput == I::Stop) Cleanup();   // nothing to close; the stop request goes again
        return;
    case S::AwaitingCompletion:
        if (AInput == I::Completed) return OnSendCompleted(*AItem);
        [[fallthrough]];
    case S::LeftOpen:
        // No run exists: Stop closes what is open, and our transport reports nothing more for a
        // closed handle, so no event follows. A session change has already closed it.
        if (AInput == I::Stop || AInput == I::SessionClosed) {
            Cleanup();
            SetState(S::Idle);
        }
        return;
    case S::Checking:
    case S::Finishing:
        return;   // a step runs: it sees the stop request, or finds no request, at its next step
    case S::Authenticating:
        switch (AInput) {
        case I::PromptAnswer:
            if (AItem->Handle == FRequest) OnPromptAnswer(AItem->Code);   // else: for a closed request
            return;
        case I::Stop:
            // Nobody has to answer a prompt for a stopped request: closing it cancels the prompt,
            // and the run ends from the message loop as after a counted challenge.
            CloseHandles();
            PostContinue();
            return;
        case I::SessionClosed:
            PostContinue();   // the closed request cancelled the prompt
            return;
        case I::Continue:
            if (!FRequest) EndPrompt();
            return;
        case I::Completed:
            return;
        }
        return;
    case S::Reading:
        if (AInput == I::Continue) ReadTurn(FSerial);   // Stop and a session change: seen at the next read
        return;
    case S::WaitingForData:
        switch (AInput) {
        case I::Completed:
            return OnReadCompleted(*AItem);
        case I::Stop:
            // Close first, so that the transport is done with the chunk; the run resumes from the
            // message loop, looks at what the read delivered and ends.
            CloseHandles();
            PostContinue();
            return;
        case I::SessionClosed:
            PostContinue();   // no completion comes for the closed read: the run resumes and ends
            return;
        case I::Continue:
            if (!FRequest) ResumeAfterClose(FSerial);
            return;
        case I::PromptAnswer:
            return;
        }
        return;
    }
}

}  // namespace uOstrel::detail
