#pragma once
// "ostrel demo": a walk through the library against a small server on loopback, on a free port.

namespace ostrel_tool {

/// Runs every step and returns 0 when each ended as expected.
int RunDemo();
/// "ostrel demo --serve": only the demo's server, until SIGINT or SIGTERM. Prints its base URL
/// as the first line. Paths: /hello, /moved (302 to /hello), /private (401 unless Basic
/// demo:secret), /echo (POST, echoes the body), /big (64 MiB).
int RunDemoServer();

}  // namespace ostrel_tool
