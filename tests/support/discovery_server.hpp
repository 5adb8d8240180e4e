// A stand-in for the platform's discovery service over HTTPS: it answers only requests whose
// "Auth" header is the HMAC-SHA-512 (under the discovery key) of the discovery text written
// twice followed by the "Ts" header, and counts the requests it saw.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace agent::testing {

// Serves the discovery and open-API endpoints on an HTTPS loopback port, with a listener thread
// started in the constructor and joined in the destructor.
class DiscoveryServer {
 public:
  DiscoveryServer(const std::string& cert, const std::string& key, std::string signKey, std::string signText)
      : server_(cert.c_str(), key.c_str()), signKey_(std::move(signKey)), signText_(std::move(signText)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      // Every request is counted and its path and Auth header recorded before the signature check,
      // so rejected requests show up in Requests, LastPath and LastAuth too.
      ++requests_;
      {
        std::lock_guard lock(mu_);
        lastPath_ = req.path;
        lastAuth_ = req.get_header_value("Auth");
      }
      // Without a Ts header the expected value is the signature of the text twice over an empty
      // timestamp.
      if (req.get_header_value("Auth") != Sign(req.get_header_value("Ts"))) {
        res.status = 401;
        res.set_content(R"({"code":401})", "application/json");
        return;
      }
      // The lock lets SetAnswer change the answer from the test thread while requests are being
      // served.
      std::lock_guard lock(mu_);
      res.set_content(answer_, "application/json");
    };
    server_.Get("/api/services/v2/saas", handler);
    server_.Get("/api/services/v2/zezev", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~DiscoveryServer() {
    server_.stop();
    thread_.join();
  }
  void SetAnswer(const std::string& json) {
    std::lock_guard lock(mu_);
    answer_ = json;
  }
  // Also plays the open-API service: the synchronisation request gets this answer.
  void ServeOpenApi(std::string answer) {
    // The answer is captured by value, so later calls to SetAnswer do not change it.
    server_.Post("/openapi/agent/getAgentPluginInfo", [answer](const httplib::Request&, httplib::Response& res) {
      res.set_content(answer, "application/json");
    });
  }
  int Port() const { return port_; }
  std::string BaseUrl() const { return "https://localhost:" + std::to_string(port_); }
  int Requests() const { return requests_.load(); }
  std::string LastPath() {
    std::lock_guard lock(mu_);
    return lastPath_;
  }
  std::string LastAuth() {
    std::lock_guard lock(mu_);
    return lastAuth_;
  }

 private:
  // With text "abc" and Ts "100" the signed data is "abcabc100". SHA-512 gives 64 bytes, rendered
  // as 128 lowercase hex digits.
  std::string Sign(const std::string& ts) const {
    std::string data = signText_ + signText_ + ts;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha512(), signKey_.data(), static_cast<int>(signKey_.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
    std::string hex;
    // Three bytes hold two hex digits plus snprintf's terminating NUL.
    char buf[3];
    for (unsigned int i = 0; i < len; ++i) {
      std::snprintf(buf, sizeof buf, "%02x", mac[i]);
      hex += buf;
    }
    return hex;
  }

  httplib::SSLServer server_;
  std::string signKey_, signText_;
  std::mutex mu_;
  std::string answer_ = R"({"code":200,"data":{}})";
  std::string lastPath_, lastAuth_;
  std::atomic<int> requests_{0};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace agent::testing
