#pragma once
/// cpp-httplib's server on 127.0.0.1 and an ephemeral port, for ordinary in-process scenarios:
/// register handlers in the setup function; the server listens on its own thread until the
/// destructor stops and joins it.
///
///     peers::THttpServer Server([](httplib::Server& S) {
///         S.Get("/hi", [](const httplib::Request&, httplib::Response& R) { R.set_content("hi", "text/plain"); });
///     });
///     ... request Server.Url("/hi") ...
///
/// Thread safety: handlers run on the server's worker threads; the members below may be called
/// from any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <httplib.h>

namespace peers {

class THttpServer {
public:
    /// Calls ASetup on the server, binds and starts listening; returns once it accepts. Throws
    /// std::runtime_error when it cannot bind or start.
    explicit THttpServer(const std::function<void(httplib::Server&)>& ASetup);
    ~THttpServer();

    uint16_t Port() const { return FPort; }
    /// "http://127.0.0.1:<port>" + APath.
    std::string Url(const std::string& APath = "/") const;
    httplib::Server& Server() { return FServer; }

    THttpServer(const THttpServer&) = delete;
    THttpServer& operator=(const THttpServer&) = delete;

private:
    httplib::Server FServer;
    uint16_t FPort = 0;
    std::thread FThread;
};

}  // namespace peers
