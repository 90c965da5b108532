#pragma once
/// Apache httpd on loopback, started once per test program and stopped at exit: one plain http
/// port with a Digest realm, a Basic realm and static files (listed in tests/peers/README.md). Its
/// access log names each request's client port, so a test counts the requests the server saw and
/// the connections they came on.
///
/// Thread safety: every member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace peers {

/// Skips the current test when Apache is not installed. Where it is installed, a server that does
/// not start is a failure (TApache::Instance throws), never a skip.
#define PEERS_REQUIRE_APACHE()                                                                       \
    do {                                                                                             \
        if (!::peers::TApache::Installed()) GTEST_SKIP() << "apache2 is not installed (/usr/sbin/apache2)"; \
    } while (0)

inline constexpr const char* ApacheUser = "alice";             // the credentials of both realms
inline constexpr const char* ApachePassword = "wonder land";
inline constexpr const char* ApacheDigestRealm = "ostrel-digest";
inline constexpr const char* ApacheBasicRealm = "ostrel-basic";
inline constexpr const char* ApacheHelloBody = "Hello from apache\n";   // /static/hello.txt, /digest/hello.txt, /basic/hello.txt

/// One line of the access log: one request as the server saw it.
struct TApacheHit {
    uint16_t ClientPort = 0;   // the connection it came on
    std::string Method;
    std::string Path;          // without the query
    int Status = 0;
    bool Authorized = false;   // it carried an Authorization header
};

class TApache {
public:
    /// True when /usr/sbin/apache2 and the modules it needs exist.
    static bool Installed();
    /// The running server, started on the first call. Throws std::runtime_error with Apache's
    /// error log when it cannot start.
    static TApache& Instance();

    uint16_t HttpPort() const { return FHttpPort; }
    /// "http://127.0.0.1:<port>" + APath (APath starts with "/").
    std::string HttpUrl(const std::string& APath) const;

    /// The requests logged so far, in order. Apache logs a request once its response is out.
    std::vector<TApacheHit> Hits() const;
    /// The requests logged after the first AFrom (a test takes Hits().size() before it starts):
    /// waits (bounded) until at least AAtLeast of them are logged, and a moment more for any that
    /// follow them.
    std::vector<TApacheHit> HitsAfter(size_t AFrom, size_t AAtLeast,
                                      std::chrono::milliseconds ATimeout = std::chrono::seconds(10)) const;
    std::string ErrorLog() const;

    TApache(const TApache&) = delete;
    TApache& operator=(const TApache&) = delete;
    ~TApache();

private:
    TApache();
    void Start();
    void Stop() noexcept;

    std::string FDir;
    int FPid = -1;
    uint16_t FHttpPort = 0;
};

}  // namespace peers
