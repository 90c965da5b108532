#pragma once
// The transport's machines check and trace their moves with the shared helper.
#include "common/states.h"

namespace transport::detail {
using common::CheckTransition;
using common::TraceStates;
}  // namespace transport::detail
