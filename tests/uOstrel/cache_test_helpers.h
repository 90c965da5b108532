#pragma once
// What the cache's tests share: the options that read the cache, and HTTP dates.

#include <ctime>
#include <initializer_list>
#include <string>

#include <ostrel/uOstrel.h>

#include "uOstrel/cache_policy.h"

namespace ostrel_test {

// The default options without ifReload: the cache is read.
inline uOstrel::TInternetFlags Cached(std::initializer_list<uOstrel::TInternetFlag> AMore = {}) {
    using namespace uOstrel;
    TInternetFlags Flags = {ifIgnoreRedirectToHttp, ifIgnoreRedirectToHttps, ifKeepConnection, ifNoUi};
    for (TInternetFlag Flag : AMore) Flags.Include(Flag);
    return Flags;
}

inline std::string HttpDate(time_t AWhen) { return uOstrel::cache::FormatHttpDate(static_cast<int64_t>(AWhen)); }

}  // namespace ostrel_test
