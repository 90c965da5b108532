#pragma once
/// What the server peers share: the process's temporary directory, free loopback ports, a port
/// that refuses connections, child processes that die with the test program, and small file helpers.
///
/// Thread safety: every function may be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace peers::detail {

/// A directory private to this test process, removed at exit (after the servers have stopped).
const std::string& TempRoot();
/// TempRoot()/AName, created if missing.
std::string MakeDir(const std::string& AName);

/// A loopback port that was free a moment ago (bound to port 0, then closed). Another process may
/// take it before it is used again: callers retry when their server cannot bind. Never use it as a
/// port where nothing listens: take a TClosedPort for that.
uint16_t FreePort();
/// Makes the next FreePort calls return APorts, in order, before picking free ones again: lets a
/// test hand a server a port that is already taken.
void QueuePorts(std::vector<uint16_t> APorts);
/// True once a TCP connect to 127.0.0.1:APort succeeds, false after ATimeout.
bool WaitForPort(uint16_t APort, std::chrono::milliseconds ATimeout);

/// Starts AArgv[0] with AArgv, stdout and stderr appended to ALogFile, no other descriptors
/// inherited, in a process group of its own. With AUid/AGid >= 0 it runs as that user from the
/// start. The child gets SIGTERM when the test process dies, however it dies, as long as it does
/// not change its own user (the kernel then forgets the request): hence AUid for servers that would
/// drop root themselves. Returns its pid; throws std::runtime_error when it cannot be started.
int Spawn(const std::vector<std::string>& AArgv, const std::string& ALogFile, int AUid = -1, int AGid = -1);
/// True while the child has not exited (it is reaped when it has).
bool IsRunning(int APid);
/// Sends ASignal, waits at most AGrace for the child to exit, then SIGKILLs its whole process group
/// (so that no worker or helper outlives it) and reaps it.
void Terminate(int APid, int ASignal, std::chrono::milliseconds AGrace) noexcept;
/// Runs AArgv to its end (at most 30 s) and returns its stdout; throws on failure.
std::string RunCapture(const std::vector<std::string>& AArgv);

/// A line of an htpasswd file for AUser, the password hashed as Apache's MD5 ("apr1"), which
/// nginx, Apache and squid's helper all read.
std::string PasswordLine(const std::string& AUser, const std::string& APassword);

/// The one server of its kind for the test process, started by AStart at the first call. A start
/// that failed is reported again at once, not retried per test.
template <typename T, typename F>
T& StartOnce(F AStart) {
    TempRoot();   // made first, so that it is removed only after the server has stopped
    static std::mutex Lock;
    static std::unique_ptr<T> Server;
    static std::string Failure;
    std::lock_guard<std::mutex> Guard(Lock);
    if (Server) return *Server;
    if (!Failure.empty()) throw std::runtime_error(Failure);
    try {
        Server = AStart();
    } catch (const std::exception& E) {
        Failure = E.what();
        throw;
    }
    return *Server;
}

std::string ReadFile(const std::string& APath);
void WriteFile(const std::string& APath, const std::string& AContent);
bool FileExists(const std::string& APath);

}  // namespace peers::detail

namespace peers {

/// A loopback port where a connect is refused for as long as the object lives. A socket bound to it
/// and never listening holds it, without SO_REUSEADDR, so no other server (another test's nginx,
/// a raw server) can take it meanwhile, and a connect to it gets a reset.
class TClosedPort {
public:
    TClosedPort();   // throws std::runtime_error when no loopback port can be bound
    ~TClosedPort();
    TClosedPort(const TClosedPort&) = delete;
    TClosedPort& operator=(const TClosedPort&) = delete;

    uint16_t Port() const { return FPort; }
    /// http://127.0.0.1:<port><APath>
    std::string Url(const std::string& APath = "/") const;

private:
    int FSocket = -1;
    uint16_t FPort = 0;
};

}  // namespace peers
