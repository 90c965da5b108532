#include "peers/apache.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "peers/process.h"

namespace peers {

namespace {

constexpr const char* ApacheBinary = "/usr/sbin/apache2";
constexpr const char* ModuleDir = "/usr/lib/apache2/modules";
constexpr int StartAttempts = 5;
const char* const Modules[] = {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user",
                               "auth_basic", "auth_digest", "alias", "mime"};   // unixd and log_config are built in

// Apache refuses to run as root without switching its workers to another user, after which the
// kernel forgets that they must die with the test program. So a root test program starts it as
// an unprivileged user from the start, who then has to own everything it reads and writes.
const passwd* EffectiveUser() {
    if (geteuid() != 0) return nullptr;
    for (const char* Name : {"www-data", "nobody"})
        if (const passwd* User = getpwnam(Name)) return User;
    return nullptr;
}

void ChownTree(const std::string& APath, const passwd* AUser) {
    if (AUser == nullptr) return;
    if (chown(APath.c_str(), AUser->pw_uid, AUser->pw_gid) != 0) return;
    for (const auto& Entry : std::filesystem::recursive_directory_iterator(APath))
        if (chown(Entry.path().c_str(), AUser->pw_uid, AUser->pw_gid) != 0) return;
}

/// The htdigest line for AUser in ARealm: user:realm:MD5(user:realm:password).
std::string DigestLine(const std::string& AUser, const std::string& ARealm, const std::string& APassword) {
    const std::string Text = AUser + ":" + ARealm + ":" + APassword;
    unsigned char Hash[EVP_MAX_MD_SIZE];
    unsigned int Length = 0;
    if (EVP_Digest(Text.data(), Text.size(), Hash, &Length, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 is not available");
    std::string Hex;
    char Byte[3];
    for (unsigned int I = 0; I < Length; ++I) {
        std::snprintf(Byte, sizeof Byte, "%02x", Hash[I]);
        Hex += Byte;
    }
    return AUser + ":" + ARealm + ":" + Hex + "\n";
}

TApacheHit ParseHit(const std::string& ALine) {
    // "<client port> <method> <path> <status> <authorization present: 0|1>"
    TApacheHit Hit;
    std::istringstream In(ALine);
    int Port = 0;
    std::string Auth;
    In >> Port >> Hit.Method >> Hit.Path >> Hit.Status >> Auth;
    Hit.ClientPort = static_cast<uint16_t>(Port);
    Hit.Authorized = Auth != "-";
    return Hit;
}

}  // namespace

bool TApache::Installed() {
    if (access(ApacheBinary, X_OK) != 0) return false;
    for (const char* Module : Modules)
        if (access((std::string(ModuleDir) + "/mod_" + Module + ".so").c_str(), R_OK) != 0) return false;
    return true;
}

TApache& TApache::Instance() {
    return detail::StartOnce<TApache>([] { return std::unique_ptr<TApache>(new TApache()); });
}

TApache::TApache() {
    FDir = detail::MakeDir("apache");
    const std::string Static = detail::MakeDir("apache/www/static");
    detail::WriteFile(Static + "/hello.txt", ApacheHelloBody);
    detail::WriteFile(FDir + "/htdigest", DigestLine(ApacheUser, ApacheDigestRealm, ApachePassword));
    detail::WriteFile(FDir + "/htpasswd", detail::PasswordLine(ApacheUser, ApachePassword));
    Start();
}

TApache::~TApache() { Stop(); }

void TApache::Start() {
    const passwd* User = EffectiveUser();
    const std::string Log = FDir + "/error.log";
    const std::string Static = FDir + "/www/static";
    std::string LastLog;
    for (int Attempt = 0; Attempt < StartAttempts; ++Attempt) {
        FHttpPort = detail::FreePort();
        std::string C;
        for (const char* Module : Modules)
            C += std::string("LoadModule ") + Module + "_module " + ModuleDir + "/mod_" + Module + ".so\n";
        C += "ServerRoot " + FDir + "\n";
        C += "ServerName 127.0.0.1\n";
        C += "Listen 127.0.0.1:" + std::to_string(FHttpPort) + "\n";
        C += "PidFile " + FDir + "/apache.pid\n";
        C += "DefaultRuntimeDir " + FDir + "\n";
        C += "Mutex file:" + FDir + " default\n";
        C += "ErrorLog " + Log + "\nLogLevel warn\n";
        // One line per request: the client's port names its connection.
        C += "LogFormat \"%{remote}p %m %U %>s %{Authorization}i\" hits\n";
        C += "CustomLog " + FDir + "/access.log hits\n";
        C += "KeepAlive On\nMaxKeepAliveRequests 0\nKeepAliveTimeout 60\n";
        C += "StartServers 1\nServerLimit 1\nThreadsPerChild 32\nMaxRequestWorkers 32\n";
        C += "TypesConfig /dev/null\nAddType text/plain .txt\n";
        C += "DocumentRoot " + FDir + "/www\n";
        C += "<Directory />\n  Require all granted\n</Directory>\n";
        C += "Alias /digest/ " + Static + "/\nAlias /basic/ " + Static + "/\n";
        C += "<Location /digest/>\n  AuthType Digest\n  AuthName \"" + std::string(ApacheDigestRealm) +
             "\"\n  AuthDigestProvider file\n  AuthUserFile " + FDir + "/htdigest\n  Require valid-user\n</Location>\n";
        C += "<Location /basic/>\n  AuthType Basic\n  AuthName \"" + std::string(ApacheBasicRealm) +
             "\"\n  AuthBasicProvider file\n  AuthUserFile " + FDir + "/htpasswd\n  Require valid-user\n</Location>\n";
        detail::WriteFile(FDir + "/apache.conf", C);
        detail::WriteFile(Log, "");
        detail::WriteFile(FDir + "/access.log", "");
        const std::string PidFile = FDir + "/apache.pid";
        std::remove(PidFile.c_str());
        ChownTree(FDir, User);

        FPid = detail::Spawn({ApacheBinary, "-f", FDir + "/apache.conf", "-DFOREGROUND"}, FDir + "/stderr.log",
                             User != nullptr ? static_cast<int>(User->pw_uid) : -1,
                             User != nullptr ? static_cast<int>(User->pw_gid) : -1);
        bool Up = false;
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (detail::IsRunning(FPid) && std::chrono::steady_clock::now() < Deadline) {
            // The pid file is written once the port is bound; the port accepting follows.
            if (std::atoi(detail::ReadFile(PidFile).c_str()) == FPid &&
                detail::WaitForPort(FHttpPort, std::chrono::milliseconds(100))) {
                Up = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (Up) return;
        detail::Terminate(FPid, SIGTERM, std::chrono::seconds(5));
        FPid = -1;
        LastLog = detail::ReadFile(Log) + detail::ReadFile(FDir + "/stderr.log");
        if (LastLog.find("Address already in use") == std::string::npos) break;   // not a port clash: give up
    }
    throw std::runtime_error("apache did not start; its log:\n" + LastLog);
}

void TApache::Stop() noexcept {
    // SIGTERM stops at once; a test program that exits has no requests worth finishing.
    detail::Terminate(FPid, SIGTERM, std::chrono::seconds(5));
    FPid = -1;
}

std::string TApache::HttpUrl(const std::string& APath) const {
    return "http://127.0.0.1:" + std::to_string(FHttpPort) + APath;
}

std::vector<TApacheHit> TApache::Hits() const {
    std::vector<TApacheHit> Result;
    std::istringstream In(detail::ReadFile(FDir + "/access.log"));
    for (std::string Line; std::getline(In, Line);)
        if (!Line.empty()) Result.push_back(ParseHit(Line));
    return Result;
}

std::vector<TApacheHit> TApache::HitsAfter(size_t AFrom, size_t AAtLeast, std::chrono::milliseconds ATimeout) const {
    const auto Deadline = std::chrono::steady_clock::now() + ATimeout;
    while (Hits().size() < AFrom + AAtLeast && std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A request is logged a moment after its response went out: any more than were waited for
    // were answered before the last of them, so they are logged by now or very soon.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<TApacheHit> All = Hits();
    return std::vector<TApacheHit>(All.begin() + static_cast<std::ptrdiff_t>(std::min(AFrom, All.size())), All.end());
}

std::string TApache::ErrorLog() const { return detail::ReadFile(FDir + "/error.log"); }

}  // namespace peers
