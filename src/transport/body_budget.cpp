// The process's body budget (body_budget.h) and each request's share of it.
#include "transport/body_budget.h"

#include <algorithm>
#include <vector>

#include "transport/request.h"

namespace transport::detail {

namespace budget {
std::atomic<size_t> Held{0};
std::atomic<size_t> Holders{0};
std::atomic<size_t> Paused{0};
}  // namespace budget

TBodyBudgetFigures BodyBudgetFigures() {
    return {budget::Held.load(std::memory_order_relaxed), budget::Holders.load(std::memory_order_relaxed),
            budget::Paused.load(std::memory_order_relaxed)};
}

void TRequest::RecountLocked() {
    // The storage, not the unread bytes: that is what the process pays for.
    const size_t Held = FBody.capacity();
    if (Held == FCounted) return;
    if (FCounted == 0) budget::Holders.fetch_add(1, std::memory_order_relaxed);
    else if (Held == 0) budget::Holders.fetch_sub(1, std::memory_order_relaxed);
    if (Held > FCounted) budget::Held.fetch_add(Held - FCounted, std::memory_order_relaxed);
    else budget::Held.fetch_sub(FCounted - Held, std::memory_order_relaxed);
    FCounted = Held;
}

void TRequest::ReleaseBodyLocked() {
    std::vector<char>().swap(FBody);
    FBodyHead = 0;
    RecountLocked();
}

size_t TRequest::ShareLocked() const {
    // Counting this request among the holders even while it holds nothing yet.
    const size_t Holders = budget::Holders.load(std::memory_order_relaxed) + (FCounted == 0 ? 1 : 0);
    return std::clamp(ProcessBodyBudget / Holders, BodyShareFloor, Holders <= LoneReaders ? BodyBufferLimit : CrowdBodyLimit);
}

}  // namespace transport::detail
