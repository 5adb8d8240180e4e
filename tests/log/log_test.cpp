/*
 * Each test routes log output into in-memory writers through SetWriters, calls a level function,
 * and parses the one produced line with a regex to check its timestamp, level, bracketed values
 * and call site. The formatter is also checked on its own, and Init is checked against a real
 * file. SetUp and TearDown install and clear the writers around each fixture test.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <regex>

#include "log/log_formatter.hpp"
#include "support/temp_dir.hpp"
#include "utils/error.hpp"

namespace agent::log {
namespace {

// Records every line and returns the fixed result given at construction, so false makes it act as
// a failing output.
class MemoryWriter : public Writer {
 public:
  explicit MemoryWriter(bool ok = true) : ok_(ok) {}
  bool Write(std::string_view line) override {
    lines.emplace_back(line);
    return ok_;
  }
  std::vector<std::string> lines;

 private:
  bool ok_;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetWriters({memory}); }
  void TearDown() override { SetWriters({}); }
  // The message part of the only line written.
  std::string Message() {
    EXPECT_EQ(memory->lines.size(), 1u);
    // Lines have the form [YYYY-MM-DD HH:MM:SS] [level] message followed by a newline. The level
    // is saved in the level field as a side effect.
    static const std::regex line(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[(\w+)\] (.*)\n$)");
    std::smatch m;
    // "<no line>" makes the caller's comparison fail with a readable value when the line is
    // missing or malformed.
    if (memory->lines.empty() || !std::regex_match(memory->lines[0], m, line)) return "<no line>";
    level = m[1];
    return m[2];
  }
  std::shared_ptr<MemoryWriter> memory = std::make_shared<MemoryWriter>();
  std::string level;
};

TEST_F(LogTest, MessagesListTheValuesThenTheCallSite) {
  // The Info call is on the next line, and its line number must appear in the call site.
  const int here = __LINE__ + 1;
  Info("kill ", 1234);
  // Values are joined with one space, so "kill " and 1234 give two spaces between the words.
  EXPECT_EQ(Message(), "[kill  1234] [log_test:" + std::to_string(here) + "]");
  EXPECT_EQ(level, "info");
}

TEST_F(LogTest, ValuesTakeTheirDefaultTextForm) {
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  utils::Error fault("open x: no such file or directory");
  std::map<std::string, int> counts{{"b", 2}, {"a", 1}};
  std::vector<Case> cases = {
      {[] { Info(); }, "[]"},
      {[] { Info("a", "b"); }, "[a b]"},
      {[&] { Error("x:", fault); }, "[x: open x: no such file or directory]"},
      {[] { Error("err", utils::Error()); }, "[err <nil>]"},
      {[] { Info(true, 2.5, -7); }, "[true 2.5 -7]"},
      {[&] { Info(counts); }, "[map[a:1 b:2]]"},
      {[] { Info(std::vector<std::string>{"x", "y"}); }, "[[x y]]"},
  };
  for (const auto& c : cases) {
    memory->lines.clear();
    c.call();
    std::string msg = Message();
    // Everything from the last " [log_test:" on is dropped, so only the values are compared. An
    // empty Error prints <nil>, and containers print in bracket form.
    EXPECT_EQ(msg.substr(0, msg.rfind(" [log_test:")), c.message);
  }
}

TEST_F(LogTest, DebugIsNeverWritten) {
  Debug("hidden", 1);
  Debug();
  // No line is written, whether or not arguments are given.
  EXPECT_TRUE(memory->lines.empty());
}

TEST_F(LogTest, PanicWritesItsLineThenAbortsTheActivity) {
  EXPECT_THROW(Panic("vendor.yaml is uncomplete"), PanicError);
  // 27 is the length of "[vendor.yaml is uncomplete]". The line is written before the throw.
  EXPECT_EQ(Message().substr(0, 27), "[vendor.yaml is uncomplete]");
  EXPECT_EQ(level, "panic");
}

TEST_F(LogTest, AFailingFirstOutputKeepsTheLineFromTheSecond) {
  auto failing = std::make_shared<MemoryWriter>(false);
  auto second = std::make_shared<MemoryWriter>();
  SetWriters({failing, second});
  Info("one");
  // The failing writer still received the line, but the second writer never does: a false result
  // stops delivery.
  EXPECT_EQ(failing->lines.size(), 1u);
  EXPECT_TRUE(second->lines.empty());
}

TEST(LogFormatterTest, LineWithoutCallSiteHasNoLevel) {
  Entry e;
  e.time = std::chrono::system_clock::now();
  e.level = Level::Error;
  e.message = "[m]";
  e.hasCaller = false;
  // 19 characters is "YYYY-MM-DD HH:MM:SS". The level field appears only when hasCaller is set.
  EXPECT_TRUE(std::regex_match(LogFormatter().Format(e), std::regex(R"(^\[[-0-9 :]{19}\] \[m\]\n$)")));
  e.hasCaller = true;
  EXPECT_TRUE(std::regex_match(LogFormatter().Format(e), std::regex(R"(^\[[-0-9 :]{19}\] \[error\] \[m\]\n$)")));
}

TEST(LogInitTest, PlainFileAppendsAcrossStartsWithMode0644) {
  testing::TempDir dir;
  std::string file = dir / "agent.log";
  // Init runs twice on the same file. Both lines remaining shows the second Init appends rather
  // than truncates.
  for (const char* deploy : {"deploy", ""}) {
    Init(file, deploy);
    Info("start", deploy);
  }
  // The writers are detached before the file is read.
  SetWriters({});
  std::string content = testing::ReadFile(file);
  EXPECT_NE(content.find("[start deploy]"), std::string::npos);
  EXPECT_NE(content.find("[start ]"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace agent::log
