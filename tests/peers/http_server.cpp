#include "peers/http_server.h"

#include <chrono>
#include <stdexcept>

namespace peers {

THttpServer::THttpServer(const std::function<void(httplib::Server&)>& ASetup) {
    // The process's pool keeps idle connections open, and the server's stop waits for each of its
    // threads to see its connection go quiet: a short wait keeps a test's end short.
    FServer.set_keep_alive_timeout(1);
    if (ASetup) ASetup(FServer);
    int Port = FServer.bind_to_any_port("127.0.0.1");
    if (Port <= 0) throw std::runtime_error("cpp-httplib server: cannot bind 127.0.0.1");
    FPort = static_cast<uint16_t>(Port);
    FThread = std::thread([this] { FServer.listen_after_bind(); });
    // The socket already accepts (it is listening), but stop() is only safe once the loop runs.
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!FServer.is_running() && std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!FServer.is_running()) {
        FServer.stop();
        FThread.join();
        throw std::runtime_error("cpp-httplib server did not start");
    }
}

THttpServer::~THttpServer() {
    FServer.stop();
    FThread.join();
}

std::string THttpServer::Url(const std::string& APath) const {
    return "http://127.0.0.1:" + std::to_string(FPort) + APath;
}

}  // namespace peers
