#pragma once
// Threads that serve the workers' runs. A run is handed to an idle thread when there is one, so
// that a request does not pay for a new thread; an idle thread that gets no run for a while ends.

namespace uOstrel::detail {

using TWorkerProc = unsigned (*)(void* AParameter);

/// Runs AProc(AParameter) on a worker thread (a parked one, or a new one with a stack deep enough
/// for the credential prompt). False when no thread could be started. Thread safety: any thread.
bool RunOnWorkerThread(TWorkerProc AProc, void* AParameter, unsigned* AThreadId);

}  // namespace uOstrel::detail
