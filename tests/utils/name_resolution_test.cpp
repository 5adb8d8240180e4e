// Every lookup of the process obeys DOT_NAMESERVER, read at each lookup.
#include <gtest/gtest.h>
#include <netdb.h>

#include "support/dns_server.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "utils/download_settings.hpp"
#include "utils/downloads.hpp"
#include "utils/env.hpp"

namespace agent::utils {
namespace {

class NameResolutionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Unsetenv("DOT_NAMESERVER");
    SetOnlyIpv6(false);
  }
  testing::DnsServer dns{{{"pkg.agent-test.invalid", "127.0.0.1"}, {"v6-cdn.agent-test.invalid", "127.0.0.1"}}};
};

TEST_F(NameResolutionTest, DownloadsResolveThroughTheChosenServerOnly) {
  testing::HttpServer http;
  http.server().Get("/f", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  http.Start();
  testing::TempDir dir;
  std::string url = http.Url("/f", "pkg.agent-test.invalid");

  EXPECT_TRUE(Down2File(dir / "unset", url, ""));  // the system's resolvers do not know the name
  Setenv("DOT_NAMESERVER", dns.Endpoint());
  ASSERT_FALSE(Down2File(dir / "set", url, "")) << Down2File(dir / "set", url, "").Text();
  EXPECT_EQ(testing::ReadFile(dir / "set"), "ok");
  EXPECT_GT(dns.Queries(), 0);

  // IPv6-only mode fetches from the "v6-" host.
  SetOnlyIpv6(true);
  ASSERT_FALSE(Down2File(dir / "v6", http.Url("/f", "cdn.agent-test.invalid"), ""));
  Setenv("DOT_NAMESERVER", "");
  EXPECT_TRUE(Down2File(dir / "empty", url, ""));  // empty means the system's resolvers again
}

TEST_F(NameResolutionTest, LookupResultsBelongToTheCLibrary) {
  Setenv("DOT_NAMESERVER", dns.Endpoint());
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  ASSERT_EQ(getaddrinfo("pkg.agent-test.invalid", "8080", &hints, &res), 0);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->ai_family, AF_INET);
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_port), 8080);
  freeaddrinfo(res);  // must not crash: built by the C library
  EXPECT_EQ(getaddrinfo("unknown.agent-test.invalid", nullptr, &hints, &res), EAI_NONAME);
  ASSERT_EQ(getaddrinfo("127.0.0.1", "80", &hints, &res), 0);  // addresses need no server
  freeaddrinfo(res);
}

}  // namespace
}  // namespace agent::utils
