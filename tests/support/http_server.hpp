// A local HTTP server on a free loopback port, serving what the test registers.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace agent::testing {

class HttpServer {
 public:
  HttpServer() = default;
  ~HttpServer() { Stop(); }
  httplib::Server& server() { return server_; }
  // Starts listening; returns the port.
  int Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port_;
  }
  void Stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace agent::testing
