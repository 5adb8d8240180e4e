/*
 * Checks that libcurl leaves the process's mappings after an idle time and is mapped again for the
 * next request, and that a lease from Curl() keeps it mapped; mapping is read from
 * /proc/self/maps.
 */
#include "utils/curl_library.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/http_server.hpp"
#include "support/wait.hpp"
#include "utils/http_client.hpp"

namespace agent::utils {
namespace {

bool CurlMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libcurl") != std::string::npos) return true;
  return false;
}

bool BecomesUnmapped() { return testing::WaitUntil([] { return !CurlMapped(); }, std::chrono::seconds(5)); }

TEST(CurlLibraryTest, UnloadedWhenIdleAndLoadedAgainForTheNextRequest) {
  testing::HttpServer http;
  http.server().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  http.Start();
  // 300 ms idle lets unloading show within BecomesUnmapped's five-second wait; the default of two
  // minutes is set back at the end.
  SetCurlIdleUnload(std::chrono::milliseconds(300));

  // Two rounds show that a request after an unload loads the library again and succeeds.
  for (int round = 0; round < 2; ++round) {
    auto got = HttpFetch({.url = http.Url("/x")});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->body, "x");
    EXPECT_TRUE(CurlMapped());
    EXPECT_TRUE(BecomesUnmapped()) << "round " << round;
    EXPECT_FALSE(CurlMapped());
  }

  // A lease held across the idle time keeps it loaded.
  {
    auto lease = Curl();
    ASSERT_TRUE(lease);
    // 600 ms is twice the idle time, so only the held lease can explain libcurl staying mapped.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(CurlMapped());
  }
  EXPECT_TRUE(BecomesUnmapped());
  SetCurlIdleUnload(std::chrono::minutes(2));
}

}  // namespace
}  // namespace agent::utils
