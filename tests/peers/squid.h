#pragma once
/// squid as a forward proxy on loopback, started once per test program and stopped at exit. One
/// port lets everyone through; the other requires Basic proxy authentication (407 otherwise). Both
/// forward plain http and tunnel CONNECT to any port, such as the nginx https ports. Nothing is
/// cached.
///
/// Thread safety: every member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace peers {

/// Skips the current test when squid is not installed. Where it is installed, a proxy that does not
/// start is a failure (TSquid::Instance throws), never a skip.
#define PEERS_REQUIRE_SQUID()                                                                    \
    do {                                                                                         \
        if (!::peers::TSquid::Installed()) GTEST_SKIP() << "squid is not installed (/usr/sbin/squid)"; \
    } while (0)

inline constexpr const char* SquidUser = "proxyuser";       // the auth port's credentials
inline constexpr const char* SquidPassword = "proxy pass";
inline constexpr const char* SquidRealm = "ostrel-proxy";

class TSquid {
public:
    /// True when /usr/sbin/squid and its basic_ncsa_auth helper exist.
    static bool Installed();
    /// The running proxy, started on the first call. Throws std::runtime_error with squid's log
    /// when it cannot start.
    static TSquid& Instance();

    uint16_t OpenPort() const { return FOpenPort; }
    uint16_t AuthPort() const { return FAuthPort; }
    /// "127.0.0.1:<port>", as a proxy list entry.
    std::string OpenProxy() const;
    std::string AuthProxy() const;

    /// The access log so far: one line per proxied request or tunnel (method, URL, status).
    std::string AccessLog() const;
    /// Waits until the access log holds AText; false after ATimeout. A tunnel is logged only once
    /// it has closed, and squid writes its log a moment after the client is done.
    bool WaitForAccessLog(const std::string& AText, std::chrono::milliseconds ATimeout = std::chrono::seconds(10)) const;
    /// squid's cache.log, for diagnostics.
    std::string CacheLog() const;

    TSquid(const TSquid&) = delete;
    TSquid& operator=(const TSquid&) = delete;
    ~TSquid();

private:
    TSquid();
    void Start();
    void Stop() noexcept;

    std::string FDir;
    int FPid = -1;
    uint16_t FOpenPort = 0;
    uint16_t FAuthPort = 0;
};

}  // namespace peers
