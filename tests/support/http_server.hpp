// A local HTTP (or HTTPS) server on a free loopback port, serving what the test registers.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace agent::testing {

template <typename Server>
class BasicHttpServer {
 public:
  // HTTPS servers take their certificate and key files.
  template <typename... Args>
  explicit BasicHttpServer(Args&&... args) : server_(std::forward<Args>(args)...) {}
  ~BasicHttpServer() { Stop(); }
  Server& server() { return server_; }
  // Starts listening; returns the port.
  int Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port_;
  }
  // Listens on a Unix socket instead (the container engine's way).
  void StartOnUnixSocket(const std::string& path) {
    server_.set_address_family(AF_UNIX);
    server_.bind_to_port(path, 80);  // here, so the socket exists before the serving thread
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return (std::is_same_v<Server, httplib::Server> ? "http://" : "https://") + host + ":" + std::to_string(port_) + path;
  }

 private:
  Server server_;
  std::thread thread_;
  int port_ = 0;
};

using HttpServer = BasicHttpServer<httplib::Server>;
using HttpsServer = BasicHttpServer<httplib::SSLServer>;

}  // namespace agent::testing
