#pragma once
/// The transport in a program's main loop. Inside the library only: the component asks for it.

namespace transport {

/// The calling thread's message loop (GetMessageA, WaitMessage, ProcessMessages, the queue's
/// descriptor) drives the transport from now on: libcurl runs on that thread, and the statuses of a
/// session with INTERNET_OPTION_CALLBACK_RETURNS_AT_ONCE reach its callback there, with no other
/// thread between. A transfer then moves only while that loop turns: a handler that blocks the
/// thread holds every transfer (the kernel keeps what arrives). False when another thread's loop
/// drives it already.
bool RunOnThisThread();

}  // namespace transport
