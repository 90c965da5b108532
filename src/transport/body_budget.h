#pragma once
/// The process's budget for buffered body data: what every request's buffer holds, counted as its
/// storage (capacity included), the requests holding some, and the transfers paused for want of
/// room. Each request adds and takes its own under its mutex; only the engine thread adds.
///
/// Thread safety: the counters are atomics, read by any thread.

#include <atomic>
#include <cstddef>

namespace transport::detail::budget {

extern std::atomic<size_t> Held;      // bytes of storage the requests' buffers hold
extern std::atomic<size_t> Holders;   // requests whose buffer holds storage
extern std::atomic<size_t> Paused;    // transfers paused for want of room

}  // namespace transport::detail::budget
