#pragma once
// A table of live objects named by numbers that are never reused, so that a stale handle cannot
// name a newer object: it finds nothing, and the caller reports an invalid handle.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace common {

/// Gives back the buckets a table grew to in a burst once it holds far fewer entries: a hash
/// table never shrinks by itself. The shrink is rare against the erasures that lead to it.
template <typename TMap>
void ShrinkAfterBurst(TMap& AMap) {
    if (AMap.bucket_count() > 4096 && AMap.size() * 16 < AMap.bucket_count()) AMap.rehash(0);
}

/// Thread safety: every member may be called from any thread.
template <typename T>
class THandleTable {
public:
    /// Numbers start at AFirst and step by AStep (a step of 8 or 16 keeps the low bits free, so
    /// that a pointer-looking value that is no handle is told apart).
    THandleTable(uintptr_t AFirst, uintptr_t AStep) : FNext(AFirst), FStep(AStep) {}
    THandleTable(const THandleTable&) = delete;
    THandleTable& operator=(const THandleTable&) = delete;

    uintptr_t Add(std::shared_ptr<T> AObject) {
        std::lock_guard<std::mutex> Lock(FMutex);
        const uintptr_t Number = FNext;
        FNext += FStep;
        FLive.emplace(Number, std::move(AObject));
        return Number;
    }
    std::shared_ptr<T> Find(uintptr_t ANumber) const {
        std::lock_guard<std::mutex> Lock(FMutex);
        auto It = FLive.find(ANumber);
        return It == FLive.end() ? nullptr : It->second;
    }
    /// Removes the object from the table and hands it over; empty when there was none.
    std::shared_ptr<T> Take(uintptr_t ANumber) {
        std::lock_guard<std::mutex> Lock(FMutex);
        auto It = FLive.find(ANumber);
        if (It == FLive.end()) return nullptr;
        std::shared_ptr<T> Object = std::move(It->second);
        FLive.erase(It);
        ShrinkAfterBurst(FLive);
        return Object;
    }

private:
    mutable std::mutex FMutex;   // guards everything below
    std::unordered_map<uintptr_t, std::shared_ptr<T>> FLive;
    uintptr_t FNext;
    const uintptr_t FStep;
};

}  // namespace common
