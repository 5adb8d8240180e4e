// The one-shot modes installation scripts call: -wget, -unzip, -md5sum.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/agent_sandbox.hpp"
#include "support/dns_server.hpp"
#include "support/http_server.hpp"
#include "support/zip_builder.hpp"
#include "utils/env.hpp"

namespace agent {
namespace {

using testing::AgentSandbox;

TEST(CommandModesTest, WgetResolvesThroughDotNameserverAndSavesIntoTheAgentDirectory) {
  AgentSandbox sandbox;
  testing::DnsServer dns(std::map<std::string, std::string>{{"files.agent-test.invalid", "127.0.0.1"}});
  testing::HttpServer http;
  http.server().Get("/pkg/tool.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("tool", "application/octet-stream");
  });
  http.Start();
  utils::Setenv("DOT_NAMESERVER", dns.Endpoint());
  // The file is saved in the agent directory under the URL's last path part, tool.bin.
  auto r = sandbox.RunAgent({"-wget", http.Url("/pkg/tool.bin", "files.agent-test.invalid")});
  EXPECT_EQ(r.out, "Done!\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(testing::ReadFile(sandbox.path("tool.bin")), "tool");

  // A URL ending in "/" has no file name: the output is not "Done!", yet the exit code stays 0.
  r = sandbox.RunAgent({"-wget", http.Url("/pkg/", "files.agent-test.invalid")});  // targets the directory
  EXPECT_NE(r.out, "Done!\n");
  EXPECT_EQ(r.exitCode, 0);
  // The variable is process-wide, so it is removed for later tests.
  utils::Unsetenv("DOT_NAMESERVER");
}

TEST(CommandModesTest, UnzipAndMd5sumWorkRelativeToTheAgentDirectory) {
  AgentSandbox sandbox;
  testing::MakeZip(sandbox.path("p.zip"), {{"plugin/run.sh", "echo\n", S_IFREG | 0755}});
  auto r = sandbox.RunAgent({"-unzip", "p.zip"});
  EXPECT_EQ(r.out, "Done!\n");
  EXPECT_EQ(testing::ReadFile(sandbox.path("plugin/run.sh")), "echo\n");

  testing::WriteFile(sandbox.path("empty"), "");
  r = sandbox.RunAgent({"-md5sum", "empty"});
  // The digest expected for an empty file, then "Done!".
  EXPECT_EQ(r.out, "d41d8cd98f00b204e9800998ecf8427e\nDone!\n");
  // An absolute path and an extra -v give the same output.
  r = sandbox.RunAgent({"-md5sum", sandbox.path("empty"), "-v"});
  EXPECT_EQ(r.out, "d41d8cd98f00b204e9800998ecf8427e\nDone!\n");

  // An empty or absent argument still exits 0. The output explains the failure and, for the absent
  // file, names it.
  for (const char* flag : {"-md5sum", "-unzip"}) {
    r = sandbox.RunAgent({flag, ""});
    EXPECT_EQ(r.exitCode, 0) << flag;
    EXPECT_FALSE(r.out.empty()) << flag;
    r = sandbox.RunAgent({flag, "missing"});
    EXPECT_EQ(r.exitCode, 0) << flag;
    EXPECT_NE(r.out.find("missing"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace agent
