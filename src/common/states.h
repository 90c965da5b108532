#pragma once
/// The one check and trace that every state change goes through: the component's request, the
/// transport's request and its transfer. OSTREL_TRACE_STATES=1 in the environment writes each
/// change to stderr (0 or empty: nothing); a change the machine's table does not allow fails an
/// assertion in debug builds and is written to stderr in others.
///
/// Thread safety: any thread; the trace switch is read once.

#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace common {

inline bool TraceStates() {
    static const bool On = [] {
        const char* Value = std::getenv("OSTREL_TRACE_STATES");
        return Value && *Value && *Value != '0';
    }();
    return On;
}

/// Checks AFrom -> ATo against ALegal and traces it; AKind and AWho name the object, ASerial (when
/// not 0) the Start it belongs to.
inline void CheckTransition(bool ALegal, const char* AKind, const void* AWho, const char* AFrom, const char* ATo,
                            unsigned long long ASerial = 0) {
    if (!ALegal) {
        std::fprintf(stderr, "ostrel: illegal %s state change %p #%llu: %s -> %s\n", AKind, AWho, ASerial, AFrom, ATo);
        assert(!"illegal state change");
    } else if (TraceStates()) {
        std::fprintf(stderr, "ostrel: %s %p #%llu: %s -> %s\n", AKind, AWho, ASerial, AFrom, ATo);
    }
}

/// Traces something a machine absorbed (a handler's exception a step caught, say): AKind and AWho
/// name the machine, AWhat the event.
inline void TraceAbsorbed(const char* AKind, const void* AWho, const char* AWhat) {
    if (TraceStates()) std::fprintf(stderr, "ostrel: %s %p absorbed: %s\n", AKind, AWho, AWhat);
}

}  // namespace common
