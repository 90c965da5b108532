#pragma once
// The HTTP cache's part of one run: what the lookup at Start found, whether the request went out
// to validate it, what will be stored once the body is whole, and the stored body being read.
//
// Thread safety: main thread only, like the core that holds it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uOstrel/cache_policy.h"
#include "uOstrel/cache_store.h"

namespace uOstrel::detail {

struct TCacheRun {
    std::string Method;             // in upper case
    std::string Url;                // the key's form (cache::NormalUrl)
    cache::THeaderLines Request;    // the request's fields as they will be sent, as far as the cache can tell
    bool Invalidates = false;       // an unsafe method: a success removes what is stored for it
    bool Decoded = false;           // the body arrives decoded (Decompress): stored apart from the coded one
    bool MayStore = false;          // neither ifDontCache nor ifNoCacheWrite
    std::optional<cache::TEntry> Stored;             // the stored response the request matched
    std::unique_ptr<cache::TBodyReader> Body;        // its body, opened at the lookup
    bool Unsure = false;            // its Vary names a field the transport adds that the lookup cannot see
    std::vector<cache::TEntry> Others;   // then the other variants that may be the one: the server picks
    bool Validating = false;        // the request carries the stored response's validators
    bool Storing = false;           // the network response is stored once its body is whole
    cache::TEntry Pending;          // what is then stored
    std::string Arrived;            // the network body as it came, whatever the program does with ResponseStream
    uint64_t Limit = 0;             // the largest body the store takes
    bool Serving = false;           // the read of the stored response has begun
    int64_t RequestTime = 0;        // seconds since the epoch
};

}  // namespace uOstrel::detail
