#include "msgq/local_messages.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "support/temp_dir.hpp"
#include "utils/json_text.hpp"
#include "support/unix_listener.hpp"

namespace agent::msgq {
namespace {

using Listener = testing::UnixListener;

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

class LocalMessagesTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string path = dir / "agent.sock";
  Listener listener{path};
};

TEST_F(LocalMessagesTest, WireFormIsBodyFirstThenTypeOrKey) {
  auto sent = std::async(std::launch::async, [&] { return ReportJson2Msgq(path, 253, {{"Agent", "1"}}); });
  EXPECT_EQ(listener.ReadAll(), R"({"MsgBody":"{\"Agent\":\"1\"}","MsgType":253})");
  EXPECT_FALSE(sent.get());

  sent = std::async(std::launch::async, [&] { return ReportJson2Msgq(path, std::string("agent.report.error"), {{"Flag", 3}}); });
  EXPECT_EQ(listener.ReadAll(), R"({"MsgBody":"{\"Flag\":3}","MsgKey":"agent.report.error"})");
  EXPECT_FALSE(sent.get());
}

TEST_F(LocalMessagesTest, ReceivesWhatIsSentEvenWhenLarge) {
  std::string big(100000, 'x');
  auto sent = std::async(std::launch::async, [&] { return MsgSnd(path, 7, big); });
  int c = listener.Accept();
  Received r = MsgRcv(c);
  ::close(c);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.msg.MsgType, 7);
  EXPECT_EQ(r.msg.MsgBody, big);
  EXPECT_FALSE(sent.get());
}

TEST(DecodeReportMsgTest, MembersMatchWithoutRegardToCase) {
  struct Case {
    std::string text;
    std::int32_t type;
    std::string body, key;
    bool ok;
  };
  std::vector<Case> cases = {
      {R"({"msgtype":12,"MSGBODY":"b","other":1})", 12, "b", "", true},
      {R"({"MsgKey":"agent.report.x","MsgBody":"{}"})", 0, "{}", "agent.report.x", true},
      {R"({"MsgType":"12","MsgBody":"b"})", 0, "", "", false},
      {R"({"MsgType":99999999999})", 0, "", "", false},
      {"", 0, "", "", false},
      {"[1,2]", 0, "", "", false},
  };
  for (const auto& c : cases) {
    Received r = DecodeReportMsg(c.text);
    EXPECT_EQ(!r.err, c.ok) << c.text;
    EXPECT_EQ(r.msg.MsgType, c.type) << c.text;
    if (c.ok) {
      EXPECT_EQ(r.msg.MsgBody, c.body);
      EXPECT_EQ(r.msg.MsgKey, c.key);
    }
  }
}

// Writing a value back out recurses once per level: text nested deeper than any task needs is
// refused as a parse failure, wherever outside text is read, instead of ending the worker.
TEST(DecodeReportMsgTest, NestingDeeperThanAnyTaskIsRefused) {
  auto nested = [](int depth, const std::string& inner) {
    return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
  };
  std::string deep = nested(100000, "1");
  EXPECT_TRUE(DecodeReportMsg(R"({"MsgKey":"agent.forward.x","MsgBody":"x","n":)" + deep + "}").err);
  auto body = utils::ParseJsonObject(R"({"a":)" + deep + "}");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Text(), "json: nested deeper than 128 levels");
  EXPECT_TRUE(utils::ParseJsonObject(R"({"a":)" + nested(127, "1") + "}"));
  // Brackets inside strings do not count, escaped quotes included.
  EXPECT_TRUE(utils::ParseJsonObject(R"({"a":")" + std::string(500, '[') + R"(\"["})"));
}

TEST_F(LocalMessagesTest, APeerThatNeverFinishesIsCutOff) {
  int peer = Connect(path);
  ASSERT_EQ(::write(peer, "{\"MsgType\":1", 12), 12);  // and never closes
  int c = listener.Accept();
  auto began = std::chrono::steady_clock::now();
  Received r = MsgRcv(c, std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  EXPECT_TRUE(r.err);
  ::close(c);
  ::close(peer);
}

TEST_F(LocalMessagesTest, AMessageBeyondTheCapIsRefused) {
  int peer = Connect(path);
  std::thread flood([peer] {
    std::string chunk(64 * 1024, 'x');
    while (::send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  int c = listener.Accept();
  Received r = MsgRcv(c);
  EXPECT_NE(r.err.Text().find("larger than"), std::string::npos) << r.err.Text();
  ::close(c);
  flood.join();
  ::close(peer);
}

TEST(MsgSndTest, NoListenerIsAnErrorAndLeavesNoFile) {
  testing::TempDir dir;
  EXPECT_TRUE(MsgSnd(dir / "none.sock", 253, "{}"));
  EXPECT_FALSE(testing::Exists(dir / "none.sock"));
}

}  // namespace
}  // namespace agent::msgq
