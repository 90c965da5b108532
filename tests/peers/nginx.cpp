/*
 * Runs the system's nginx as a child process on loopback, from a document tree and configuration
 * written to a temporary directory, and reads its logs back. The constructor writes the served
 * files first, then Start picks ports, writes the configuration, spawns nginx and waits for it,
 * trying again with new ports after a clash. One http port and one https port per TCertKind
 * include the same locations file, so a path is configured alike on all of them. Instance hands
 * out a shared server, StartSeparate a new one owned by the caller.
 */
#include "peers/nginx.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "peers/codings.h"
#include "peers/process.h"

namespace peers {

namespace {

constexpr const char* NginxBinary = "/usr/sbin/nginx";
// Only a port clash uses up more than one attempt; another kind of failure ends Start at once.
constexpr int StartAttempts = 5;

std::mutex FileLock;   // serialises EnsureStaticFile, so two callers never write the same file

// The enum value is the array index, so the TCertKind enumerators must keep running from 0 without
// gaps.
size_t KindIndex(TCertKind AKind) { return static_cast<size_t>(AKind); }

void WritePatternFile(const std::string& APath, uint64_t ASize) {
    // Written under a temporary name and renamed, so nginx never serves a partial file.
    std::string Temporary = APath + ".part";
    FILE* File = std::fopen(Temporary.c_str(), "wb");
    if (File == nullptr) throw std::runtime_error("cannot create " + Temporary);
    constexpr uint64_t Block = 1024 * 1024;
    bool Ok = true;
    // One block at a time keeps large files out of memory. 2.5 MiB is written at offsets 0, 1 and
    // 2 MiB, the last block being 512 KiB; size 0 leaves an empty file.
    for (uint64_t Offset = 0; Offset < ASize && Ok; Offset += Block) {
        std::string Data = PatternData(Offset, std::min(Block, ASize - Offset));
        Ok = std::fwrite(Data.data(), 1, Data.size(), File) == Data.size();
    }
    // Closing flushes, so its result counts as part of the write, and the rename happens only
    // after a complete file is on disk.
    Ok = std::fclose(File) == 0 && Ok;
    if (!Ok || std::rename(Temporary.c_str(), APath.c_str()) != 0) throw std::runtime_error("cannot write " + APath);
}

// The locations every server offers (documented in tests/peers/README.md).
std::string Locations(const std::string& ADir, const std::string& AWww, uint16_t AHttpPort, uint16_t AValidPort) {
    std::string C;
    // /static/ and /coded/ are found under this root by their full path. Locations with an alias
    // replace their own prefix instead, so /slow/hello.txt reads static/hello.txt.
    C += "root " + AWww + ";\n";
    C += "location /static/ { }\n";
    // The same files, sent slowly: the first KiB at once, then 1 KiB a second.
    C += "location /slow/ { alias " + AWww + "/static/; limit_rate_after 1k; limit_rate 1k; }\n";
    C += "location /basic/ { auth_basic \"" + std::string(NginxBasicRealm) + "\"; auth_basic_user_file " + ADir +
         "/htpasswd; alias " + AWww + "/static/; }\n";
    // $scheme and $http_host are expanded by nginx for each request, so these redirects stay on
    // the port and protocol the client used.
    for (int Code : {301, 302, 303, 307, 308})
        C += "location = /redirect/" + std::to_string(Code) + " { return " + std::to_string(Code) +
             " $scheme://$http_host/static/hello.txt; }\n";
    // absolute_redirect off makes nginx send the Location value as written; otherwise it would add
    // scheme and host.
    C += "location = /redirect/relative { absolute_redirect off; return 302 /static/hello.txt; }\n";
    C += "location = /redirect/chain/0 { default_type text/plain; return 200 \"end of chain\\n\"; }\n";
    // Each step points to the one below it: /redirect/chain/3 takes three redirects (2, 1, 0)
    // before the 200 answer at 0.
    for (int N = 1; N <= NginxChainMax; ++N)
        C += "location = /redirect/chain/" + std::to_string(N) + " { absolute_redirect off; return 302 /redirect/chain/" +
             std::to_string(N - 1) + "; }\n";
    C += "location = /redirect/loop { absolute_redirect off; return 302 /redirect/loop; }\n";
    // This target and the next one name fixed ports, which is why the locations file has to be
    // written again whenever Start picks new ones.
    C += "location = /redirect/to-https { return 302 https://127.0.0.1:" + std::to_string(AValidPort) +
         "/static/hello.txt; }\n";
    C += "location = /redirect/to-http { return 302 http://127.0.0.1:" + std::to_string(AHttpPort) +
         "/static/hello.txt; }\n";
    // nginx only sends this address in the header and opens no such file; what happens next is up
    // to the client.
    C += "location = /redirect/to-file { return 302 file:///etc/hostname; }\n";
    for (int Code : {200, 201, 400, 403, 404, 500, 502, 503})
        C += "location = /status/" + std::to_string(Code) + " { default_type text/plain; return " +
             std::to_string(Code) + " \"status " + std::to_string(Code) + "\\n\"; }\n";
    // Kept apart from the loop above because a 204 response has no body, while those codes return
    // a text.
    C += "location = /status/204 { return 204; }\n";
    // The doubled backslash leaves \n for nginx to turn into a line break. A header the client did
    // not send shows as an empty value.
    C += "location = /echo { default_type text/plain; return 200 \""
         "method: $request_method\\n"
         "uri: $request_uri\\n"
         "host: $http_host\\n"
         "user-agent: $http_user_agent\\n"
         "accept: $http_accept\\n"
         "pragma: $http_pragma\\n"
         "cookie: $http_cookie\\n"
         "authorization: $http_authorization\\n"
         "proxy-authorization: $http_proxy_authorization\\n"
         "content-type: $content_type\\n"
         "content-length: $content_length\\n"
         "x-test: $http_x_test\\n\"; }\n";
    // Compressed by nginx as it sends (chunked, no length), and files stored compressed, served
    // with their coding named.
    C += "location /gzip/ { alias " + AWww + "/static/; gzip on; gzip_types *; gzip_min_length 0; }\n";
    for (const auto& [Dir, Coding] : NginxCodedDirs)
        C += "location /coded/" + std::string(Dir) + "/ { add_header Content-Encoding " + CodingName(Coding) + "; }\n";
    C += "location = /cookie/set { default_type text/plain; add_header Set-Cookie \"ostrel=1; Path=/\"; "
         "return 200 \"cookie set\\n\"; }\n";
    C += "location = /headers/large { default_type text/plain;\n";
    // Each header line is 11 bytes of name, 96 of value and 4 of separator and line end in
    // HTTP/1.1, so the hundred of them come to 11100 bytes. The fill letter starts again at 'a'
    // after 26 headers.
    for (int I = 0; I < 100; ++I) {
        char Name[16];
        std::snprintf(Name, sizeof(Name), "X-Filler-%02d", I);
        C += std::string("  add_header ") + Name + " \"" + std::string(96, static_cast<char>('a' + I % 26)) + "\";\n";
    }
    C += "  return 200 \"large headers\\n\"; }\n";
    // Responses for the HTTP cache, each with one kind of freshness or validator; every request
    // to them is logged with its conditional fields (TNginx::CacheLog).
    const std::string Body = AWww + "/cache/body.txt";
    // An access_log inside a location replaces the inherited one, so requests under /cache/ go to
    // cache.log and do not show up in AccessLog.
    C += "location /cache/ { access_log " + ADir + "/cache.log cache;\n";
    C += "  location = /cache/max-age { default_type text/plain; add_header Cache-Control \"max-age=3600\"; "
         "return 200 \"fresh for an hour\\n\"; }\n";
    C += "  location = /cache/no-store { default_type text/plain; add_header Cache-Control \"no-store, max-age=3600\"; "
         "return 200 \"never stored\\n\"; }\n";
    // Entries that must be revalidated serve a file, because nginx gives files an ETag and
    // Last-Modified and can answer 304; a body from "return" has neither.
    C += "  location = /cache/no-cache { add_header Cache-Control \"no-cache\"; alias " + Body + "; }\n";
    C += "  location = /cache/expires { default_type text/plain; add_header Expires \"Fri, 01 Jan 2100 00:00:00 GMT\"; "
         "return 200 \"expires in 2100\\n\"; }\n";
    // "expires epoch" sends an Expires date in 1970 together with Cache-Control: no-cache.
    C += "  location = /cache/expired { expires epoch; alias " + Body + "; }\n";
    // With the ETag off, Last-Modified is the only validator, and no explicit lifetime is sent, so
    // a cache has to estimate freshness from the file's age.
    C += "  location = /cache/last-modified { etag off; alias " + Body + "; }\n";
    // The empty value removes nginx's own Last-Modified header and leaves the ETag as the only
    // validator; max-age=0 makes the response stale at once.
    C += "  location = /cache/etag { add_header Last-Modified \"\"; add_header Cache-Control \"max-age=0\"; alias " + Body +
         "; }\n";
    // The body repeats the request's Accept-Encoding, so a test can tell which variant a cached
    // answer was stored for.
    C += "  location = /cache/vary { default_type text/plain; add_header Vary \"Accept-Encoding\"; "
         "add_header Cache-Control \"max-age=3600\"; return 200 \"encoding: $http_accept_encoding\\n\"; }\n";
    C += "  location = /cache/vary-star { default_type text/plain; add_header Vary \"*\"; "
         "add_header Cache-Control \"max-age=3600\"; return 200 \"varies by everything\\n\"; }\n";
    C += "  location = /cache/must-revalidate { add_header Cache-Control \"max-age=0, must-revalidate\"; alias " +
         Body + "; }\n";
    C += "  location = /cache/fresh-file { add_header Cache-Control \"max-age=3600\"; alias " + Body + "; }\n";
    C += "  location = /cache/1m.bin { add_header Cache-Control \"max-age=3600\"; alias " + AWww + "/static/1m.bin; }\n";
    C += "  location = /cache/100.bin { add_header Cache-Control \"max-age=3600\"; alias " + AWww + "/cache/100.bin; }\n";
    C += "}\n";
    return C;
}

}  // namespace

std::string NginxText() { return SampleText(NginxTextBytes); }

// Each byte depends only on its absolute offset, so blocks made separately join without a seam and
// a test can compute any range by itself: PatternData(100, 3) is the bytes for offsets 100, 101
// and 102.
std::string PatternData(uint64_t AOffset, uint64_t ASize) {
    std::string Out(ASize, '\0');
    for (uint64_t I = 0; I < ASize; ++I) Out[I] = static_cast<char>(PatternByte(AOffset + I));
    return Out;
}

bool TNginx::Installed() { return access(NginxBinary, X_OK) == 0; }

TNginx& TNginx::Instance() {
    return detail::StartOnce<TNginx>([] { return std::unique_ptr<TNginx>(new TNginx("nginx")); });
}

std::unique_ptr<TNginx> TNginx::StartSeparate() {
    detail::TempRoot();
    // The counter is raised before use, so separate servers live in "nginx-1", "nginx-2" and so
    // on, apart from the shared server's "nginx".
    static std::atomic<int> Count{0};
    return std::unique_ptr<TNginx>(new TNginx("nginx-" + std::to_string(++Count)));
}

// Everything the configuration refers to is in place before Start. If Start throws, the destructor
// does not run for this object, so Start ends its own child before it gives up.
TNginx::TNginx(const std::string& ADirName) {
    FDir = detail::MakeDir(ADirName);
    FStaticDir = detail::MakeDir(ADirName + "/www/static");
    detail::WriteFile(FStaticDir + "/hello.txt", NginxHelloBody);
    detail::WriteFile(FStaticDir + "/empty.txt", "");
    WritePatternFile(FStaticDir + "/1m.bin", NginxOneMiB);
    const std::string Text = NginxText();
    detail::WriteFile(FStaticDir + "/text.txt", Text);
    for (const auto& [Dir, Coding] : NginxCodedDirs) {
        const std::string Coded = detail::MakeDir(ADirName + "/www/coded/" + Dir);
        detail::WriteFile(Coded + "/text.txt", Encode(Coding, Text));
    }
    // The cache's file was last modified ten days ago: a day of heuristic freshness.
    const std::string CacheDir = detail::MakeDir(ADirName + "/www/cache");
    detail::WriteFile(CacheDir + "/body.txt", NginxCacheBody);
    WritePatternFile(CacheDir + "/100.bin", 100);
    // The entries are access and modification time, each 864000 seconds back. They are set after
    // the file is written, since writing would make it new again.
    const struct timeval Old[2] = {{time(nullptr) - 10 * 86400, 0}, {time(nullptr) - 10 * 86400, 0}};
    utimes((CacheDir + "/body.txt").c_str(), Old);
    detail::WriteFile(FDir + "/htpasswd", detail::PasswordLine(NginxBasicUser, NginxBasicPassword));
    Start();
}

TNginx::~TNginx() { Stop(); }

void TNginx::Start() {
    const TCertificates& Certs = Certificates();
    std::string Log = FDir + "/error.log";
    std::string LastLog;
    for (int Attempt = 0; Attempt < StartAttempts; ++Attempt) {
        // One attempt needs six ports, one for http and five for https, and nginx has bound none
        // of them while they are picked. The set refuses a number that comes up twice.
        std::set<uint16_t> Taken;
        auto Pick = [&Taken] {
            for (;;) {
                uint16_t Port = detail::FreePort();
                if (Taken.insert(Port).second) return Port;
            }
        };
        FHttpPort = Pick();
        for (TCertKind Kind : AllCertKinds) FHttpsPorts[KindIndex(Kind)] = Pick();

        std::string Www = FDir + "/www";
        detail::WriteFile(FDir + "/locations.conf",
                          Locations(FDir, Www, FHttpPort, FHttpsPorts[KindIndex(TCertKind::Valid)]));
        std::string C;
        // "user" only means something to a master running as root, which then needs it to read
        // the files here; otherwise nginx warns and keeps its own user.
        if (geteuid() == 0) C += "user root;\n";
        // "daemon off" keeps the spawned process as nginx's master, so FPid is the same number
        // that nginx writes to its pid file; the check below relies on that.
        C += "daemon off;\nmaster_process on;\nworker_processes 1;\nworker_rlimit_nofile 8192;\n";
        C += "pid " + FDir + "/nginx.pid;\n";
        C += "error_log " + Log + " warn;\n";
        C += "events { worker_connections 4096; }\n";
        C += "http {\n";
        // One line per request: the connection's serial number, its protocol and the request.
        C += "log_format ostrel '$connection $server_protocol $request_uri';\n";
        C += "access_log " + FDir + "/access.log ostrel;\n";
        C += "log_format cache '$request_method $uri $status inm=$http_if_none_match ims=$http_if_modified_since';\n";
        // nginx's built-in temporary paths may not be writable for an ordinary user, so each one
        // is moved into this server's directory.
        for (const char* Temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            C += std::string(Temp) + "_temp_path " + FDir + "/temp-" + Temp + ";\n";
        C += "types { text/plain txt; text/html html; application/octet-stream bin; }\n";
        C += "default_type application/octet-stream;\n";
        C += "sendfile on;\ntcp_nodelay on;\nserver_tokens off;\ngzip off;\n";
        // The high request limit keeps nginx from closing busy connections, which would change the
        // connection numbers in the log. A body size of 0 turns the upload limit off.
        C += "keepalive_timeout 60s;\nkeepalive_requests 100000;\nclient_max_body_size 0;\n";
        C += "ssl_protocols TLSv1.2 TLSv1.3;\n";
        C += "server { listen 127.0.0.1:" + std::to_string(FHttpPort) + "; include " + FDir + "/locations.conf; }\n";
        // The port alone decides which certificate is presented, so a client can ask for any kind
        // without depending on the server name it sends.
        for (TCertKind Kind : AllCertKinds) {
            const TCertPair& Pair = Certs.For(Kind);
            C += "server { listen 127.0.0.1:" + std::to_string(FHttpsPorts[KindIndex(Kind)]) + " ssl http2;\n";
            C += "  ssl_certificate " + Pair.Cert + ";\n  ssl_certificate_key " + Pair.Key + ";\n";
            C += "  include " + FDir + "/locations.conf; }\n";
        }
        C += "}\n";
        detail::WriteFile(FDir + "/nginx.conf", C);
        // The log is emptied for each attempt because the wait loop searches it: an old "Address
        // already in use" would end the new attempt at once.
        detail::WriteFile(Log, "");

        std::string PidFile = FDir + "/nginx.pid";
        // A pid file left by an earlier attempt must not be taken for this one's sign of success.
        std::remove(PidFile.c_str());
        // -e sends even the messages from before the configuration is read to the log that the
        // wait loop watches.
        FPid = detail::Spawn({NginxBinary, "-p", FDir, "-e", Log, "-c", FDir + "/nginx.conf"}, FDir + "/stderr.log");
        // A port that accepts proves nothing: while nginx waits to bind a port that another process
        // holds, its other ports already accept (with no worker behind them, and it gives up after a
        // few seconds) and the taken one accepts at the other process. nginx writes its pid file
        // only once it holds every port, so that is the sign it is up. A clash is not waited out:
        // fresh ports are quicker than nginx's own retries.
        bool Up = false;
        bool Clash = false;
        auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (detail::IsRunning(FPid) && std::chrono::steady_clock::now() < Deadline) {
            // Comparing with FPid also covers a file read too early: empty text gives 0, and "123"
            // out of 12345 does not match either.
            Up = std::atoi(detail::ReadFile(PidFile).c_str()) == FPid;
            Clash = detail::ReadFile(Log).find("Address already in use") != std::string::npos;
            if (Up || Clash) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (Up) return;
        // The child may still be alive after a clash or the deadline. It has to be gone before the
        // next attempt writes the same files, and its logs are read afterwards to include its last
        // messages.
        detail::Terminate(FPid, SIGTERM, std::chrono::seconds(5));
        FPid = -1;
        LastLog = detail::ReadFile(Log) + detail::ReadFile(FDir + "/stderr.log");
        // A bad configuration, for example, would fail the same way on any port, so there is no
        // point in trying again.
        if (LastLog.find("Address already in use") == std::string::npos) break;   // not a port clash: give up
    }
    throw std::runtime_error("nginx did not start; its log:\n" + LastLog);
}

void TNginx::Stop() noexcept {
    // SIGTERM is nginx's fast shutdown: a test program that exits has no requests worth finishing.
    detail::Terminate(FPid, SIGTERM, std::chrono::seconds(5));
    FPid = -1;
}

uint16_t TNginx::HttpsPort(TCertKind AKind) const { return FHttpsPorts[KindIndex(AKind)]; }

std::string TNginx::HttpUrl(const std::string& APath) const {
    return "http://127.0.0.1:" + std::to_string(FHttpPort) + APath;
}

std::string TNginx::HttpsUrl(TCertKind AKind, const std::string& APath, const std::string& AHost) const {
    return "https://" + AHost + ":" + std::to_string(HttpsPort(AKind)) + APath;
}

// Returns the URL path, not the path on disk. The size is part of the name and WritePatternFile
// renames only finished files, so an existing file can be used as it is. The running nginx serves
// it without a reload, under /slow/, /basic/ and /gzip/ as well.
std::string TNginx::EnsureStaticFile(uint64_t ABytes) {
    std::string Name = "size-" + std::to_string(ABytes) + ".bin";
    std::lock_guard<std::mutex> Guard(FileLock);
    std::string Path = FStaticDir + "/" + Name;
    if (!detail::FileExists(Path)) WritePatternFile(Path, ABytes);
    return "/static/" + Name;
}

std::string TNginx::ErrorLog() const { return detail::ReadFile(FDir + "/error.log"); }

// Reads the file afresh on each call and keeps the lines whose URI contains AUriPart; an empty
// string matches them all. Entries with the same connection number came over the same connection.
std::vector<TNginxLogLine> TNginx::AccessLog(const std::string& AUriPart) const {
    std::vector<TNginxLogLine> Lines;
    const std::string Text = detail::ReadFile(FDir + "/access.log");
    size_t Pos = 0;
    while (Pos < Text.size()) {
        size_t End = Text.find('\n', Pos);
        if (End == std::string::npos) break;   // a line being written
        const std::string Line = Text.substr(Pos, End - Pos);
        Pos = End + 1;
        // For "7 HTTP/2.0 /static/hello.txt" A is 1 and B is 10, which gives 7, "HTTP/2.0" and
        // "/static/hello.txt". B takes over npos from A, so the one check below skips a line
        // lacking either space.
        const size_t A = Line.find(' '), B = A == std::string::npos ? A : Line.find(' ', A + 1);
        if (B == std::string::npos) continue;
        TNginxLogLine Entry{std::strtoull(Line.c_str(), nullptr, 10), Line.substr(A + 1, B - A - 1), Line.substr(B + 1)};
        if (Entry.Uri.find(AUriPart) != std::string::npos) Lines.push_back(std::move(Entry));
    }
    return Lines;
}
// Returned unparsed, one request per line; nginx logs "-" for a conditional header that was not
// sent, as in "GET /cache/etag 200 inm=- ims=-".
std::string TNginx::CacheLog() const { return detail::ReadFile(FDir + "/cache.log"); }

}  // namespace peers
