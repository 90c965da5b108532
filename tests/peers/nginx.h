#pragma once
/// nginx on loopback, started once per test program and stopped at exit: one plain http server and
/// one https server per test certificate (peers/certs.h), all serving the same locations (listed
/// in tests/peers/README.md). Ports are ephemeral and picked at start.
///
/// Thread safety: every member may be called from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "peers/certs.h"
#include "peers/codings.h"

namespace peers {

/// Skips the current test when nginx is not installed. Where it is installed, a server that does
/// not start is a failure (TNginx::Instance throws), never a skip.
#define PEERS_REQUIRE_NGINX()                                                                    \
    do {                                                                                         \
        if (!::peers::TNginx::Installed()) GTEST_SKIP() << "nginx is not installed (/usr/sbin/nginx)"; \
    } while (0)

/// What the static and protected locations serve.
inline constexpr const char* NginxHelloBody = "Hello from nginx\n";   // /static/hello.txt
inline constexpr const char* NginxChainEndBody = "end of chain\n";    // /redirect/chain/0
inline constexpr uint64_t NginxOneMiB = 1024 * 1024;                   // /static/1m.bin
inline constexpr size_t NginxTextBytes = 106548;                       // /static/text.txt: peers::SampleText
inline constexpr int NginxChainMax = 40;                               // /redirect/chain/0..40
inline constexpr const char* NginxBasicUser = "alice";                 // /basic/ credentials
inline constexpr const char* NginxBasicPassword = "wonder land";
inline constexpr const char* NginxBasicRealm = "ostrel-basic";
inline constexpr const char* NginxCacheBody = "stored body\n";          // /cache/ locations on a file

/// The byte at AOffset of every generated binary file (/static/1m.bin, /static/size-N.bin): a
/// pattern that a shifted, truncated or duplicated range does not match.
inline unsigned char PatternByte(uint64_t AOffset) {
    return static_cast<unsigned char>((AOffset * 131u + (AOffset >> 12) * 7u) % 251u);
}
/// The text of /static/text.txt, also under /gzip/static... (/gzip/text.txt) and, stored in each
/// coding, under /coded/<dir>/text.txt.
std::string NginxText();
/// The directories of /coded/ and the coding each holds (raw deflate is served as "deflate" too).
inline constexpr std::pair<const char*, TCoding> NginxCodedDirs[] = {
    {"gzip", TCoding::Gzip}, {"deflate", TCoding::Deflate}, {"rawdeflate", TCoding::RawDeflate},
    {"br", TCoding::Brotli},  {"zstd", TCoding::Zstd},
};
/// ASize pattern bytes starting at AOffset.
std::string PatternData(uint64_t AOffset, uint64_t ASize);

/// One request in nginx's access log.
struct TNginxLogLine {
    uint64_t Connection = 0;   // nginx's serial number of the connection that carried it
    std::string Protocol;      // "HTTP/1.1", "HTTP/2.0"
    std::string Uri;           // the request target as sent
};

class TNginx {
public:
    /// True when /usr/sbin/nginx exists.
    static bool Installed();
    /// The running server, started on the first call (certificates included). Throws
    /// std::runtime_error with nginx's error log when it cannot start.
    static TNginx& Instance();
    /// A server of the caller's own, apart from Instance() and stopped when it is destroyed: for
    /// tests of the start-up itself. Throws like Instance().
    static std::unique_ptr<TNginx> StartSeparate();

    uint16_t HttpPort() const { return FHttpPort; }
    uint16_t HttpsPort(TCertKind AKind) const;
    /// "http://127.0.0.1:<port>" + APath (APath starts with "/").
    std::string HttpUrl(const std::string& APath) const;
    /// "https://<AHost>:<port of AKind>" + APath. AHost "localhost" matches the valid certificate too.
    std::string HttpsUrl(TCertKind AKind, const std::string& APath, const std::string& AHost = "127.0.0.1") const;

    /// The directory behind /static/.
    const std::string& StaticDir() const { return FStaticDir; }
    /// Makes /static/size-<ABytes>.bin (pattern bytes) unless it exists; returns its URL path.
    std::string EnsureStaticFile(uint64_t ABytes);

    /// The requests logged so far whose target contains AUriPart, oldest first. nginx logs a
    /// request when its response is done.
    std::vector<TNginxLogLine> AccessLog(const std::string& AUriPart) const;

    /// The current content of nginx's error log, for diagnostics.
    std::string ErrorLog() const;
    /// The requests to /cache/..., one line each: "METHOD URI STATUS inm=If-None-Match ims=If-Modified-Since".
    std::string CacheLog() const;

    TNginx(const TNginx&) = delete;
    TNginx& operator=(const TNginx&) = delete;
    ~TNginx();

private:
    explicit TNginx(const std::string& ADirName);   // ADirName: its directory under the temporary root
    void Start();
    void Stop() noexcept;

    std::string FDir;         // config, logs, pid, temp paths
    std::string FStaticDir;
    int FPid = -1;
    uint16_t FHttpPort = 0;
    uint16_t FHttpsPorts[5] = {};   // indexed by TCertKind
};

}  // namespace peers
