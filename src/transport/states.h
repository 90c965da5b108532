#pragma once
/// The one check and trace that every state change of a request or a transfer goes through.
/// OSTREL_TRACE_STATES=1 in the environment writes each change to stderr; a change the object's
/// table does not allow fails an assertion in debug builds and is written to stderr in others.
///
/// Thread safety: any thread; the trace switch is read once.

#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace transport::detail {

inline bool TraceStates() {
    static const bool On = [] {
        const char* Value = std::getenv("OSTREL_TRACE_STATES");
        return Value && *Value && *Value != '0';
    }();
    return On;
}

/// Checks AFrom -> ATo against ALegal and traces it; AKind and AWho name the object.
inline void CheckTransition(bool ALegal, const char* AKind, const void* AWho, const char* AFrom, const char* ATo) {
    if (!ALegal) {
        std::fprintf(stderr, "ostrel: illegal %s state change %p: %s -> %s\n", AKind, AWho, AFrom, ATo);
        assert(!"illegal state change");
    } else if (TraceStates()) {
        std::fprintf(stderr, "ostrel: %s %p: %s -> %s\n", AKind, AWho, AFrom, ATo);
    }
}

}  // namespace transport::detail
