#include "peers/squid.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "peers/process.h"

namespace peers {

namespace {

constexpr const char* SquidBinary = "/usr/sbin/squid";
constexpr const char* AuthHelper = "/usr/lib/squid/basic_ncsa_auth";
constexpr int StartAttempts = 5;

// squid will not run as root: it would switch to cache_effective_user itself, which makes the kernel
// forget that squid must die with the test program. So a root test program starts it as an
// unprivileged user, who then has to own everything squid writes.
const passwd* EffectiveUser() {
    if (geteuid() != 0) return nullptr;
    for (const char* Name : {"proxy", "nobody"})
        if (const passwd* User = getpwnam(Name)) return User;
    return nullptr;
}

void ChownTree(const std::string& APath, const passwd* AUser) {
    if (AUser == nullptr) return;
    if (chown(APath.c_str(), AUser->pw_uid, AUser->pw_gid) != 0) return;
    for (const auto& Entry : std::filesystem::recursive_directory_iterator(APath))
        if (chown(Entry.path().c_str(), AUser->pw_uid, AUser->pw_gid) != 0) return;
}

}  // namespace

bool TSquid::Installed() { return access(SquidBinary, X_OK) == 0 && access(AuthHelper, X_OK) == 0; }

TSquid& TSquid::Instance() {
    return detail::StartOnce<TSquid>([] { return std::unique_ptr<TSquid>(new TSquid()); });
}

TSquid::TSquid() {
    FDir = detail::MakeDir("squid");
    detail::WriteFile(FDir + "/passwd", detail::PasswordLine(SquidUser, SquidPassword));
    Start();
}

TSquid::~TSquid() { Stop(); }

void TSquid::Start() {
    const passwd* User = EffectiveUser();
    std::string CacheLogPath = FDir + "/cache.log";
    std::string LastLog;
    for (int Attempt = 0; Attempt < StartAttempts; ++Attempt) {
        FOpenPort = detail::FreePort();
        do FAuthPort = detail::FreePort();
        while (FAuthPort == FOpenPort);

        std::string C;
        C += "http_port 127.0.0.1:" + std::to_string(FOpenPort) + " name=open\n";
        C += "http_port 127.0.0.1:" + std::to_string(FAuthPort) + " name=auth\n";
        C += "pid_filename " + FDir + "/squid.pid\n";
        C += "cache_log " + CacheLogPath + "\n";
        C += "access_log stdio:" + FDir + "/access.log\n";
        C += "cache_store_log none\n";
        C += "coredump_dir " + FDir + "\n";
        C += "netdb_filename none\n";
        C += "logfile_rotate 0\n";
        C += "cache deny all\ncache_mem 8 MB\n";
        C += "visible_hostname ostrel-test-proxy\n";
        C += "pinger_enable off\n";
        C += "shutdown_lifetime 0 seconds\n";
        C += "max_filedescriptors 4096\n";
        C += std::string("auth_param basic program ") + AuthHelper + " " + FDir + "/passwd\n";
        C += "auth_param basic children 2 startup=1 idle=1\n";
        C += std::string("auth_param basic realm ") + SquidRealm + "\n";
        C += "acl openport myportname open\n";
        C += "acl authport myportname auth\n";
        C += "acl authed proxy_auth REQUIRED\n";
        C += "http_access allow openport\n";
        C += "http_access allow authport authed\n";
        C += "http_access deny all\n";
        detail::WriteFile(FDir + "/squid.conf", C);
        detail::WriteFile(CacheLogPath, "");
        detail::WriteFile(FDir + "/access.log", "");
        ChownTree(FDir, User);

        // -n keeps the service name (and with it any shared-memory names) apart from other test
        // programs running their own squid at the same time.
        std::string Service = "ostrel" + std::to_string(getpid());
        FPid = detail::Spawn({SquidBinary, "-N", "-n", Service, "-f", FDir + "/squid.conf"}, FDir + "/stderr.log",
                             User != nullptr ? static_cast<int>(User->pw_uid) : -1,
                             User != nullptr ? static_cast<int>(User->pw_gid) : -1);
        bool Up = true;
        auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (uint16_t Port : {FOpenPort, FAuthPort}) {
            while (Up && !detail::WaitForPort(Port, std::chrono::milliseconds(100)))
                Up = detail::IsRunning(FPid) && std::chrono::steady_clock::now() < Deadline;
            if (!Up) break;
        }
        std::string Log = detail::ReadFile(CacheLogPath);
        // squid may log a port it could not bind and keep running: then another process owns it.
        bool Clash = Log.find("Address already in use") != std::string::npos;
        if (Up && !Clash && detail::IsRunning(FPid)) return;
        detail::Terminate(FPid, SIGTERM, std::chrono::seconds(5));
        FPid = -1;
        LastLog = detail::ReadFile(CacheLogPath) + detail::ReadFile(FDir + "/stderr.log");
        if (!Clash && LastLog.find("Address already in use") == std::string::npos) break;
    }
    throw std::runtime_error("squid did not start; its log:\n" + LastLog);
}

void TSquid::Stop() noexcept {
    // squid takes two seconds over even an immediate shutdown; a proxy that caches nothing has no
    // state to save, so it gets a moment and is then killed. Its helpers end when their input closes.
    detail::Terminate(FPid, SIGTERM, std::chrono::milliseconds(300));
    FPid = -1;
}

std::string TSquid::OpenProxy() const { return "127.0.0.1:" + std::to_string(FOpenPort); }
std::string TSquid::AuthProxy() const { return "127.0.0.1:" + std::to_string(FAuthPort); }
std::string TSquid::AccessLog() const { return detail::ReadFile(FDir + "/access.log"); }
bool TSquid::WaitForAccessLog(const std::string& AText, std::chrono::milliseconds ATimeout) const {
    auto Deadline = std::chrono::steady_clock::now() + ATimeout;
    while (AccessLog().find(AText) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= Deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string TSquid::CacheLog() const { return detail::ReadFile(FDir + "/cache.log"); }

}  // namespace peers
