// The completion worker: one run per completed send. It meets authentication challenges, reads
// the headers and the body chunk by chunk, and ends every run with OnRequestComplete.
#include <ostrel/uOstrel.h>

#include <ostrel/transport/seam.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "uOstrel/header_lines.h"
#include "uOstrel/core.h"
#include "uOstrel/dispatcher.h"
#include "uOstrel/worker_pool.h"

namespace uOstrel {

using namespace detail;

namespace {
constexpr transport::DWORD ChunkBytes = 16384;
constexpr transport::DWORD HeaderBufferSize = 8192;
constexpr transport::DWORD StatusCodeQuery = transport::HTTP_QUERY_FLAG_NUMBER | transport::HTTP_QUERY_STATUS_CODE;
constexpr transport::DWORD DialogFlags = transport::FLAGS_ERROR_UI_FILTER_FOR_ERRORS |
                                         transport::FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS |
                                         transport::FLAGS_ERROR_UI_FLAGS_GENERATE_DATA;
struct TWorkerRun {
    std::shared_ptr<TOstrelCore> Core;
};
}  // namespace

void TOstrel::StartWorker() {
    // Called with FCore->RunMutex held: the new run counts as existing before it can begin.
    auto Run = std::make_unique<TWorkerRun>();
    Run->Core = FCore;
    FCore->RunsActive.fetch_add(1);
    const void* Token = Run.get();
    unsigned ThreadId = 0;
    if (!RunOnWorkerThread(&TOstrel::CompletionThreadProc, Run.get(), &ThreadId)) {
        FCore->RunsActive.fetch_sub(1);   // nothing is reported; the request is left open
        return;
    }
    Run.release();
    FThread = Token;
    FThreadId = ThreadId;
    FCore->Reading = false;
}

platform::DWORD TOstrel::CompletionThreadProc(void* AParameter) {
    std::unique_ptr<TWorkerRun> Run(static_cast<TWorkerRun*>(AParameter));
    TCoreEntry Entry(Run->Core);
    if (Entry) {
        try {
            Run->Core->Component->RequestComplete(Run.get());
        } catch (...) {
            // Ends the run quietly: what it leaves behind is in LastError and the handles.
        }
    } else {
        std::lock_guard<std::mutex> Lock(Run->Core->RunMutex);
        Run->Core->RunsActive.fetch_sub(1);
    }
    return 0;
}

void TOstrel::RequestComplete(const void* ARun) {
    bool Resent = false;
    try {
        if (const uint32_t AsyncError = FAsyncError.load()) {
            SetLastError(AsyncError);
        } else if (NeedAuth()) {
            const auto GiveUp = [this] {
                FLastError = transport::ERROR_INTERNET_OPERATION_CANCELLED;   // stored, not through SetLastError
                Fire(FOnError);
            };
            bool Cancelled = FAuthAttempts >= FAuthRetries;
            if (!Cancelled && FDefaultUi) {
                void* DialogData = nullptr;
                const transport::DWORD Answer = transport::Api().InternetErrorDlg(
                    reinterpret_cast<transport::HWND>(platform::GetDesktopWindow()), FRequest.load(), LastError(),
                    DialogFlags, &DialogData);
                Cancelled = Answer == 0 || Answer == transport::ERROR_CANCELLED;
            }
            if (Cancelled) {
                GiveUp();
            } else {
                ++FAuthAttempts;
                if (FStopRequested) {
                    Cleanup();
                } else {
                    SendRequest();
                    Resent = true;
                }
            }
        } else {
            GetHeaders();
            GetBody();
        }
    } catch (const EComponentGone&) {
        throw;
    } catch (...) {
        // The run ends here; the final step still follows.
    }

    try {
        if (LastError() != transport::ERROR_INTERNET_OPERATION_CANCELLED) Fire(FOnRequestComplete);
    } catch (const EComponentGone&) {
        throw;
    } catch (...) {
        // FThread is emptied all the same.
    }

    // A component that frees itself must not be left with an open request it will never close.
    if (FFreeOnTerminate && !Resent && FRequest.load()) Cleanup();
    bool FreeNow;
    {
        std::lock_guard<std::mutex> Lock(FCore->RunMutex);
        if (FThread.load() == ARun) FThread = nullptr;   // a newer worker stays known
        FreeNow = FCore->RunsActive.fetch_sub(1) == 1 && FCore->FreeAfterRun.exchange(false);
    }
    if (FreeNow) RequeueFree(this);
}

bool TOstrel::NeedAuth() {
    uint32_t Code = 0;
    transport::DWORD Length = sizeof Code;
    transport::DWORD Index = 0;
    try {
        const transport::BOOL Ok = transport::Api().HttpQueryInfoA(FRequest.load(), StatusCodeQuery, &Code, &Length, &Index);
        INetCheck(Ok);
    } catch (const EComponentGone&) {
        throw;
    } catch (...) {
        return false;   // reported already; read on as if no challenge
    }
    FStatusCode = Code;
    if (Code == 401) {
        Fire(FOnNeedAuth);
        return true;
    }
    if (Code == 407) {
        Fire(FOnNeedProxyAuth);
        return true;
    }
    return false;
}

void TOstrel::GetHeaders() {
    try {
        std::vector<char> Buffer(HeaderBufferSize, '\0');
        transport::DWORD Length = HeaderBufferSize;
        transport::DWORD Index = 0;
        const transport::BOOL Ok = transport::Api().HttpQueryInfoA(FRequest.load(), transport::HTTP_QUERY_RAW_HEADERS_CRLF,
                                                                   Buffer.data(), &Length, &Index);
        INetCheck(Ok);
        FResponseHeaders->Clear();
        detail::SplitHeaderLines(std::string_view(Buffer.data(), std::min(Length, HeaderBufferSize)), *FResponseHeaders);
    } catch (const EComponentGone&) {
        throw;
    } catch (...) {
        if (FRaiseExceptions) throw;
    }
}

void TOstrel::GetBody() {
    // The chunk and its count stay valid while the transport may still complete a read into them:
    // until that read completes, or until the request handle has been closed.
    std::vector<char> Chunk(ChunkBytes);
    transport::DWORD Count = 0;
    const auto SetReading = [this](bool AValue) {
        std::lock_guard<std::mutex> Lock(FCore->RunMutex);
        FCore->Reading = AValue;
    };
    SetReading(true);
    try {
        FResponseStream->Clear();
        for (;;) {
            // Clear the wake before looking at the stop: Stop sets its flag before it wakes, so a
            // stop given meanwhile is seen here rather than lost with the wake.
            platform::ResetEvent(FCore->Wake);
            const transport::HINTERNET Request = FRequest.load();
            if (!Request || FStopRequested) break;
            Count = 0;
            const transport::BOOL Ok = transport::Api().InternetReadFile(Request, Chunk.data(), ChunkBytes, &Count);
            INetCheck(Ok);
            if (LastError() == transport::ERROR_IO_PENDING) {
                platform::WaitForSingleObject(FCore->Wake, platform::INFINITE);
                // Woken by a stop while the read may still be pending: close the request first,
                // so that the transport is done with the chunk before we look at the count.
                if (FStopRequested) {
                    if (transport::HINTERNET Open = FRequest.exchange(nullptr)) transport::Api().InternetCloseHandle(Open);
                }
            }
            if (Count == 0) break;
            FChunkPosition = FResponseStream->Position();
            FResponseStream->Write(Chunk.data(), Count);
            FChunkSize = Count;
            FTotalRead += Count;
            Fire(FOnDataAvailable);
        }
    } catch (const EComponentGone&) {
        throw;
    } catch (...) {
        SetReading(false);
        Cleanup();
        if (FRaiseExceptions) throw;
        return;
    }
    SetReading(false);
    Cleanup();
}

}  // namespace uOstrel
