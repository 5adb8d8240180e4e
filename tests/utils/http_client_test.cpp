/*
 * Checks which proxy the environment picks for a URL, that plain requests go through that proxy in
 * absolute form unless marked noProxy, and that a limit on the whole exchange ends a slow answer.
 */
#include "utils/http_client.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "utils/http_proxy.hpp"

namespace agent::utils {
namespace {

using namespace std::chrono_literals;

// Which proxy the environment names for a URL; upper-case HTTP_PROXY is never read, as a CGI
// request's "Proxy:" header would set it.
TEST(ProxyForTest, TheEnvironmentNamesTheProxyAndItsExceptions) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    // Empty when no proxy is expected.
    std::string proxy;  // "host:port", or empty for none
  };
  // Rows: the scheme's own variable is used; a proxy without a port gets 1080; ALL_PROXY is the
  // fallback; no_proxy entries are comma-separated, a leading dot matches a domain suffix, "ample"
  // matches no label boundary, and "*" turns proxying off.
  const std::vector<Case> cases = {
      {{{"http_proxy", "http://p1:3128"}}, "http://box.example/x", "p1:3128"},
      {{{"HTTP_PROXY", "http://p1:3128"}}, "http://box.example/x", ""},
      {{{"http_proxy", "p2"}}, "http://box.example/x", "p2:1080"},
      {{{"HTTPS_PROXY", "http://p3:8080"}}, "https://box.example/x", "p3:8080"},
      {{{"http_proxy", "http://p1:3128"}}, "https://box.example/x", ""},
      {{{"ALL_PROXY", "http://p4:9"}}, "https://box.example/x", "p4:9"},
      {{{"https_proxy", "http://p3:8080"}, {"no_proxy", "other, .example"}}, "https://box.example/x", ""},
      {{{"https_proxy", "http://p3:8080"}, {"NO_PROXY", "box.example"}}, "https://box.example/x", ""},
      {{{"https_proxy", "http://p3:8080"}, {"no_proxy", "ample"}}, "https://box.example/x", "p3:8080"},
      {{{"https_proxy", "http://p3:8080"}, {"no_proxy", "*"}}, "https://box.example/x", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<testing::ScopedEnv>> env;
    // All eight variables are set empty first, so the runner's own proxy settings can't leak into
    // a case.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
      env.push_back(std::make_unique<testing::ScopedEnv>(name, ""));
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<testing::ScopedEnv>(name, value));
    auto proxy = ProxyFor(ParseUrl(c.url).value());
    // On failure, prints the URL and the first variable the case sets.
    EXPECT_EQ(proxy ? proxy->host + ":" + std::to_string(proxy->port) : "", c.proxy) << c.url << " " << c.env[0].first;
  }
}

// A plain request through the environment's proxy names the whole URL; a request marked
// "straight to the host" ignores the proxy.
TEST(HttpClientTest, PlainRequestsGoThroughTheProxyInAbsoluteForm) {
  testing::HttpServer proxy;
  std::mutex mu;
  std::vector<std::string> seen;
  // The catch-all route records the request target and Host header of everything the proxy
  // receives.
  proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req.target + " host=" + req.get_header_value("Host"));
    res.set_content("via proxy", "text/plain");
  });
  proxy.Start();
  testing::HttpServer direct;
  direct.server().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  direct.Start();
  testing::ScopedEnv env("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  testing::ScopedEnv none("no_proxy", "");

  // box.invalid is never resolved; the request only succeeds by reaching the proxy.
  auto got = HttpFetch({.url = "http://box.invalid:8000/x?y=1"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->body, "via proxy");
  auto straight = HttpFetch({.url = direct.Url("/x"), .noProxy = true});
  ASSERT_TRUE(straight) << straight.error().Text();
  EXPECT_EQ(straight->body, "direct");
  std::lock_guard lock(mu);
  // Exactly one request reached the proxy, with the full URL as target and the original host:port
  // as Host.
  EXPECT_EQ(seen, (std::vector<std::string>{"http://box.invalid:8000/x?y=1 host=box.invalid:8000"}));
}

// A limit on the whole exchange ends an answer that keeps trickling in below the stall limit.
TEST(HttpClientTest, AWholeExchangeLimitEndsATricklingAnswer) {
  testing::HttpServer slow;
  // A byte every 200 ms keeps data flowing, so only the total limit can end the exchange.
  slow.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(200ms);
      return sink.write("x", 1);
    });
  });
  slow.Start();
  // noProxy keeps any proxy in the environment out of the timing.
  auto got = HttpFetch({.url = slow.Url("/slow"), .total = 1s, .noProxy = true});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("timed out after 1 seconds"), std::string::npos) << got.error().Text();
}

}  // namespace
}  // namespace agent::utils
