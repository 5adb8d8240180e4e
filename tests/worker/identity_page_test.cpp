#include "worker/identity_page.hpp"

#include <gtest/gtest.h>

#include "boot/settings.hpp"
#include "boot/startup_facts.hpp"
#include "support/brokers.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "utils/go.hpp"
#include "utils/http_client.hpp"

namespace agent::worker {
namespace {

TEST(IdentityPageTest, EveryPathServesTheSerialNumberAsAQrCode) {
  testing::TempDir dir;
  boot::MutableFacts().agentDir = dir.path();
  boot::MutableSettingsMap() = {{"Sn", "32_TEST_0123456789AB-DISKSN"}};
  int port = testing::FreePort();
  utils::Go([port] { listenHttpd(port); });

  std::string first;
  for (const char* path : {"/", "/any/other?x=1"}) {
    utils::Result<utils::HttpResponse> got = utils::Fail(utils::Error("not asked"));
    for (int i = 0; i < 50; ++i) {
      got = utils::HttpFetch({.url = "http://127.0.0.1:" + std::to_string(port) + path, .noProxy = true});
      if (got) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body.substr(0, 8), "\x89PNG\r\n\x1a\n");
    if (first.empty()) first = got->body;
    EXPECT_EQ(got->body, first);
  }
  testing::WriteFile(dir / "served.png", first);
  auto decoded = testing::Run("zbarimg", {"--raw", "-q", dir / "served.png"});
  EXPECT_EQ(decoded.out, "32_TEST_0123456789AB-DISKSN\n");
  // Width and height in the image header, big-endian.
  ASSERT_GE(first.size(), 24u);
  EXPECT_EQ(first.substr(16, 8), std::string("\0\0\1\0\0\0\1\0", 8));
}

}  // namespace
}  // namespace agent::worker
