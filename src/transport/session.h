#pragma once
/// Sessions and connections: what InternetOpenA and InternetConnectA create. A session holds the
/// user agent, the proxy choice and the TLS trust, read once when it is opened; its engine state
/// (connection pool, cookie store, TLS sessions) lives on the engine thread. A connection is only a
/// host and port with credentials and timeouts: it performs no I/O.
///
/// Thread safety: every member may be called from any thread unless it says otherwise.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/handles.h"

namespace transport::detail {

class TConnection;
class TRequest;
struct TEngineSession;

/// The proxy a session's requests use, decided when the session opens.
struct TProxySettings {
    std::string Http;          // proxy for http:// requests, "" = direct
    std::string Https;         // proxy for https:// requests (tunnelled with CONNECT), "" = direct
    std::string NoProxy;       // hosts that bypass the proxy, libcurl's comma-separated form
    bool BypassLocal = false;  // "<local>": host names without a dot go direct
};

/// Parses a proxy list ("host:port", "http://host:port", "http=host:port https=host:port"; entries
/// separated by blanks or ';') and a bypass list. False on a list naming no usable proxy.
bool ParseProxyList(const std::string& AList, const std::string& ABypass, TProxySettings& AResult);
/// The proxy from http_proxy, https_proxy and no_proxy (either case).
TProxySettings ProxyFromEnvironment();

/// CA files the session verifies servers against: the system store unless SSL_CERT_FILE or
/// SSL_CERT_DIR name another.
struct TTlsTrust {
    bool Override = false;     // true: use exactly CaFile / CaPath below
    std::string CaFile;
    std::string CaPath;
};

class TSession final : public THandleBase {
public:
    static constexpr THandleKind KindTag = THandleKind::Session;
    TSession(std::string AAgent, TProxySettings AProxy, TTlsTrust ATrust, std::unique_ptr<TEngineSession> AEngineState);
    ~TSession() override;

    const std::string& Agent() const { return FAgent; }
    const TProxySettings& Proxy() const { return FProxy; }
    const TTlsTrust& Trust() const { return FTrust; }

    /// Adds a connection opened under the session; false when the session is closed.
    bool Adopt(const std::shared_ptr<TConnection>& AConnection);
    void Close() override;

    /// The session's libcurl state: made with the session, then used by the engine thread only
    /// (senders only pass the pointer on), and destroyed by the engine when the session closes.
    TEngineSession* EngineState() const { return FEngineState.get(); }

private:
    const std::unique_ptr<TEngineSession> FEngineState;
    const std::string FAgent;
    const TProxySettings FProxy;
    const TTlsTrust FTrust;
    std::mutex FMutex;                                  // guards the two below
    std::vector<std::weak_ptr<TConnection>> FConnections;
    bool FClosed = false;
};

class TConnection final : public THandleBase {
public:
    static constexpr THandleKind KindTag = THandleKind::Connection;
    TConnection(std::shared_ptr<TSession> ASession, std::string AHost, INTERNET_PORT APort, DWORD_PTR AContext);

    const std::shared_ptr<TSession>& Session() const { return FSession; }
    const std::string& Host() const { return FHost; }
    INTERNET_PORT Port() const { return FPort; }

    bool Adopt(const std::shared_ptr<TRequest>& ARequest);
    void Close() override;

private:
    const std::shared_ptr<TSession> FSession;
    const std::string FHost;
    const INTERNET_PORT FPort;
    std::mutex FMutex;                                  // guards the two below
    std::vector<std::weak_ptr<TRequest>> FRequests;
    bool FClosed = false;
};

}  // namespace transport::detail
