/*
 * Checks the identity page server listenHttpd: it must serve over IPv4 in a child process whose
 * IPv6 sockets are refused by a seccomp filter. Every path must return the same PNG, whose QR code
 * decodes to the Sn setting. Resetting the owning thread must close the port.
 */
#include "worker/identity_page.hpp"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cstddef>

#include "boot/settings.hpp"
#include "boot/startup_facts.hpp"
#include "support/brokers.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "utils/go.hpp"
#include "utils/thread.hpp"
#include "utils/http_client.hpp"

namespace agent::worker {
namespace {

// Makes every later IPv6 socket of this process fail as on a kernel built without IPv6.
void RefuseIpv6Sockets() {
  // Loads the syscall number; for socket, loads its domain argument and returns EAFNOSUPPORT for
  // AF_INET6; every other call is allowed.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // No-new-privileges is needed to install a filter without privilege; exit code 3 makes the death
  // test fail if either step fails.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) std::_Exit(3);
}

// In a process of its own: serves with IPv6 refused and exits 0 once a request is answered.
[[noreturn]] void ServeWithoutIpv6() {
  RefuseIpv6Sockets();
  testing::TempDir dir;
  // Points the page at a throwaway agent directory with a minimal Sn setting.
  boot::MutableFacts().agentDir = dir.path();
  boot::MutableSettingsMap() = {{"Sn", "SN"}};
  int port = testing::FreePort();
  utils::Thread page("identity-page", [port](const utils::StopToken& stop) { listenHttpd(stop, port); });
  // Polls for up to five seconds until the page answers 200 over IPv4.
  bool served = testing::WaitUntil([port] {
    auto got = utils::HttpFetch({.url = "http://127.0.0.1:" + std::to_string(port) + "/", .noProxy = true});
    return got && got->status == 200;
  }, std::chrono::seconds(5));
  // _Exit runs no destructors, so the exit code alone carries the result.
  std::_Exit(served ? 0 : 1);
}

TEST(IdentityPageTest, ServesOverIpv4WhereTheKernelHasNoIpv6) {
  // The threadsafe style re-runs the test binary for the child instead of forking a process that
  // already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ServeWithoutIpv6(), ::testing::ExitedWithCode(0), "");
}

TEST(IdentityPageTest, EveryPathServesTheSerialNumberAsAQrCode) {
  testing::TempDir dir;
  boot::MutableFacts().agentDir = dir.path();
  boot::MutableSettingsMap() = {{"Sn", "32_TEST_0123456789AB-DISKSN"}};
  int port = testing::FreePort();
  // Held by a pointer so page.reset() can stop it before the test ends.
  auto page = std::make_unique<utils::Thread>(
      "identity-page", [port](const utils::StopToken& stop) { listenHttpd(stop, port); });

  std::string first;
  for (const char* path : {"/", "/any/other?x=1"}) {
    // Starts as a failure so that, if the wait times out, the last attempt's error is reported.
    utils::Result<utils::HttpResponse> got = utils::Fail(utils::Error("not asked"));
    // Retries until the listener accepts.
    testing::WaitUntil([&] {
      got = utils::HttpFetch({.url = "http://127.0.0.1:" + std::to_string(port) + path, .noProxy = true});
      return bool(got);
    }, std::chrono::seconds(5));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->status, 200);
    // The eight-byte PNG file signature.
    EXPECT_EQ(got->body.substr(0, 8), "\x89PNG\r\n\x1a\n");
    if (first.empty()) first = got->body;
    // Every path returns bytes identical to the first answer.
    EXPECT_EQ(got->body, first);
  }
  testing::WriteFile(dir / "served.png", first);
  // zbarimg reads the QR code from the saved image; --raw prints only its text.
  auto decoded = testing::Run("zbarimg", {"--raw", "-q", dir / "served.png"});
  EXPECT_EQ(decoded.out, "32_TEST_0123456789AB-DISKSN\n");
  // Width and height in the image header, big-endian.
  ASSERT_GE(first.size(), 24u);
  // Bytes 16 to 23 are the IHDR width and height fields in the PNG layout.
  EXPECT_EQ(first.substr(16, 8), std::string("\0\0\1\0\0\0\1\0", 8));

  // Its owner's stop wakes the waiting accept and closes the port.
  page.reset();
  // After the stop the port refuses connections, so the fetch fails.
  EXPECT_FALSE(utils::HttpFetch({.url = "http://127.0.0.1:" + std::to_string(port) + "/", .noProxy = true}));
}

}  // namespace
}  // namespace agent::worker
