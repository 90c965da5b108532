#pragma once
// "ostrel demo": a walk through the library against a small server on loopback, on a free port.

namespace ostrel_tool {

/// Runs every step and returns 0 when each ended as expected.
int RunDemo();

}  // namespace ostrel_tool
