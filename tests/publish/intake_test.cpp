#include "publish/intake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numeric>
#include <set>
#include <random>
#include <thread>

#include "boot/settings.hpp"
#include "db/db_fixture.hpp"
#include "msgq/outbound.hpp"
#include "publish/business_loop.hpp"
#include "publish/command_slots.hpp"
#include "publish/idle_flag.hpp"
#include "publish/seen_messages.hpp"
#include "publish/sync_queue.hpp"
#include "publish/tag_store.hpp"
#include "support/unix_listener.hpp"
#include "support/wait.hpp"
#include "utils/go.hpp"
#include "utils/clock.hpp"
#include "utils/json_text.hpp"

namespace agent::publish {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class IntakeTest : public db::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    db::Init();
    boot::MutableSettingsMap() = {{"Sn", "SN1"}};
    boot::MutableRuntime() = boot::RuntimeSettings{};
    boot::MutableRuntime().businessDir = dir / "business";
    boot::MutableRuntime().pluginDir = dir / "plugin";
    boot::MutableRuntime().agentSock = dir / "agent.sock";
    Drain();
    SetIdle(true);
    SetTaskHandlers({
        .business = [this](Conn, db::Tag t) {
          Record("business:" + t.Id + ":" + t.Signal + ":" + (t.BackupTag ? t.BackupTag->Version : "-"));
        },
        .command = [this](Conn, db::Tag t) { Record("command:" + t.Id); },
        .plugin = [this](Conn, db::Tag t, const TaskMessage&, const std::string&) {
          Record("plugin:" + t.Id + ":" + t.Name);
          return pluginAcknowledges;
        },
        .tool = [this](Conn, db::Tag t) { Record("tool:" + t.Id); },
        .reportAllContainers = [this](int flag) { Record("containers:" + std::to_string(flag)); },
    });
  }
  void TearDown() override {
    SetTaskHandlers({});
    Drain();
    DbFixture::TearDown();
  }
  static void Drain() {
    // Background tasks of the last test (acknowledgements, forwarded messages) end first.
    testing::WaitUntil([] { return utils::RunningTasks() == 0; }, std::chrono::seconds(5));
    while (msgq::MqttOutbound().TryGet()) {
    }
    while (BusinessQueue().TryGet()) {
    }
    while (SyncQueue().TryGet()) {
    }
  }

  void Record(const std::string& event) {
    std::lock_guard lock(mu);
    events.push_back(event);
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  // The events once at least n have come from background tasks (at most 5 s).
  std::vector<std::string> EventsOnceThereAre(std::size_t n) {
    testing::WaitUntil([&] { return Events().size() >= n; }, std::chrono::seconds(5));
    return Events();
  }
  // Waits a little, for checking that no background task records anything.
  std::vector<std::string> EventsAfterAWhile() {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return Events();
  }

  // Hands a message to MQTT intake under a fresh topic; returns the topic.
  std::string Send(const std::string& payload, const std::string& type = "publish") {
    std::string topic = "SN1/publish/" + std::to_string(std::random_device{}());
    TakeMqttMessage(nullptr, {type, topic, payload});
    return topic;
  }
  // Acknowledgements (retained empty messages on the topic) seen so far.
  int Acks(const std::string& topic) {
    while (auto m = msgq::MqttOutbound().PollFor(std::chrono::milliseconds(400))) acks.push_back(*m);
    int n = 0;
    for (const auto& m : acks) n += m.Key == topic && m.Retained && m.Payload.empty();
    return n;
  }
  std::vector<Bi> Queued() {
    std::vector<Bi> out;
    while (auto bi = BusinessQueue().TryGet()) out.push_back(std::move(*bi));
    return out;
  }
  db::Tag Row(const std::string& id) { return StoredTag(id, "SN1"); }

  std::mutex mu;
  std::vector<std::string> events;
  std::vector<msgq::Message> acks;
  bool pluginAcknowledges = false;
};

std::string Task(const std::string& type, const std::string& tag, json extra = json::object()) {
  json t = {{"tag", tag}, {"sn", "SN1"}, {"scriptType", type}, {"signal", "start"}, {"version", "1.0"}, {"taskId", "T"}};
  t.update(extra);
  return utils::JsonText(t);
}

TEST_F(IntakeTest, RepeatsEmptyMessagesAndOtherTypesAreDropped) {
  std::string topic = Send("");
  EXPECT_EQ(Acks(topic), 1);
  TakeMqttMessage(nullptr, {"publish", topic, Task("tool", "t1")});  // the topic was seen
  EXPECT_EQ(Acks(topic), 2);
  std::string other = Send(Task("tool", "t2"), "other");
  EXPECT_EQ(Acks(other), 0);
  EXPECT_TRUE(EventsAfterAWhile().empty());
}

TEST_F(IntakeTest, EachKindGoesToItsHandlerAndIsAcknowledgedWhereItSays) {
  struct Case {
    std::string type, tag;
    bool pluginAcks;
    std::string event;  // "" none
    int acks;
  };
  std::vector<Case> cases = {
      {"tool", "t1", false, "tool:t1", 1},
      {"plugin", "p1", true, "plugin:p1:", 0},  // the handler acknowledged itself
      {"plugin", "p2", false, "plugin:p2:", 1},
      {"system", "s1", false, "plugin:s1:" + (dir / "plugin") + "/s1/run.sh", 1},
      {"command", "c1", false, "command:c1", 1},
      {"plugin", "agent", false, "plugin:agent:", 1},  // the agent's update, beside intake
      {"weird", "w1", false, "", 1},
      {"business", "b1", false, "", 0},  // the business loop acknowledges
  };
  for (const auto& c : cases) {
    events.clear();
    pluginAcknowledges = c.pluginAcks;
    std::string topic = Send(Task(c.type, c.tag, {{"imageAddr", c.tag + "/run.sh"}}));
    EXPECT_EQ(Acks(topic), c.acks) << c.type << " " << c.tag;
    // A handler runs in the background: wait for its event, or make sure none comes.
    auto seen = c.event.empty() ? EventsAfterAWhile() : EventsOnceThereAre(1);
    EXPECT_EQ(seen, c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event}) << c.type;
  }
  EXPECT_EQ(Queued().size(), 1u);
}

TEST_F(IntakeTest, ABusinessIsRecordedAndAcknowledgedByTheLoopBeforeItRuns) {
  std::string topic = Send(Task("business", "b1", {{"scriptAddr", "b1/run.sh"}, {"version", "2.0"}}));
  EXPECT_EQ(Acks(topic), 0);
  EXPECT_EQ(Row("b1").Id, "");  // nothing written before the loop takes it
  auto queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  RunBusiness(std::move(queued[0]));
  EXPECT_EQ(Acks(topic), 1);
  db::Tag row = Row("b1");
  EXPECT_EQ(row.Status, 1);
  EXPECT_EQ(row.Version, "2.0");
  EXPECT_EQ(row.Name, dir / "business/b1/run.sh");
  EXPECT_LE(std::llabs(row.Create_time - utils::UnixNow()), 5);
  EXPECT_TRUE(IsIdle());

  // A second task for the same unit updates that row and carries the stored one as backup.
  Send(Task("business", "b1", {{"version", "3.0"}}));
  RunBusiness(std::move(Queued().at(0)));
  EXPECT_EQ(Row("b1").FkID, row.FkID);
  EXPECT_EQ(Row("b1").Version, "3.0");
  EXPECT_EQ(Events(), (std::vector<std::string>{"business:b1:start:", "business:b1:start:2.0"}));
}

// A business task and the start-up's restart from the store never overlap: the restart waits
// for a running task, and a task taken in meanwhile waits for the restart.
TEST_F(IntakeTest, BusinessTasksAndTheRestartFromTheStoreTakeTurns) {
  std::mutex gate;
  std::unique_lock held(gate);
  SetTaskHandlers({.business = [&](Conn, db::Tag t) {
    Record("begin:" + t.Id);
    if (t.Id == "first") std::lock_guard wait(gate);
    Record("end:" + t.Id);
  }});
  Send(Task("business", "first"));
  std::thread first([bi = Queued().at(0)]() mutable { RunBusiness(std::move(bi)); });
  ASSERT_TRUE(testing::WaitUntil([&] { return Events().size() == 1; }, 5s));

  std::thread startUp([&] {
    Idle().Take();  // as the start-up does before the restart
    Record("restart");
    if (Idle().Waiting() != 1) Record("second task not waiting");
    Record("restart done");
    Idle().GiveBack();
  });
  EXPECT_TRUE(testing::WaitUntil([] { return Idle().Waiting() == 1; }, 5s));  // the restart waits for the first
  Send(Task("business", "second"));
  std::thread second([bi = Queued().at(0)]() mutable { RunBusiness(std::move(bi)); });
  EXPECT_TRUE(testing::WaitUntil([] { return Idle().Waiting() == 2; }, 5s));  // and the second behind it
  held.unlock();
  first.join();
  startUp.join();
  second.join();
  EXPECT_EQ(Events(), (std::vector<std::string>{"begin:first", "end:first", "restart", "restart done", "begin:second",
                                                "end:second"}));
  EXPECT_TRUE(IsIdle());
}

TEST_F(IntakeTest, AnArrayIsTheWholeDesiredSetOfBusinesses) {
  auto running = [](const std::string& id, const std::string& version, const std::string& param) {
    db::Tag t;
    t.Id = id;
    t.Sn = "SN1";
    t.Type = "business";
    t.Name = "/b/" + id;
    t.Version = version;
    t.Param = param;
    t.Status = 1;
    EXPECT_FALSE(syncTagDB(t));
  };
  running("gone", "1", R"({"port":1,"signal":"start"})");
  running("gone-bad", "1", "{not json");
  running("x-once", "1", "{}");
  running("y", "1-once", "{}");
  running("network", "1", "{}");
  running("shrunk", "1", R"({"container":[{"name":"a"},{"name":"b"}],"port":1})");
  running("same", "1", R"({"port":1,"instance_number":1})");

  std::string array = "[" + Task("business", "same", {{"dockerParamStr", R"({"port":1,"instance_number":2})"}}) + "," +
                      Task("business", "fresh", {{"dockerParamStr", R"({"port":9})"}}) + "," +
                      Task("business", "shrunk", {{"dockerParamStr", R"({"container":[{"name":"a"}],"port":1})"}}) +
                      "]";
  std::string topic = Send(array);
  EXPECT_EQ(Acks(topic), 1);

  auto queued = Queued();
  std::vector<std::string> order;
  for (const auto& bi : queued) order.push_back(bi.commMsg.Id + ":" + bi.commMsg.Signal);
  EXPECT_EQ(order, (std::vector<std::string>{"gone:clean", "gone-bad:clean", "shrunk:start", "same:start",
                                             "fresh:start"}));
  EXPECT_EQ(json::parse(queued[0].commMsg.Param)["signal"], "clean");
  EXPECT_EQ(json::parse(queued[3].commMsg.Param)["signal"], "pubsync");
  // Containers are left out of the comparison, so "shrunk" is also a re-synchronisation.
  EXPECT_EQ(queued[2].commMsg.Param, R"({"container":[{"name":"a"}],"port":1,"signal":"pubsync"})");

  EXPECT_EQ(Row("gone").Status, 0);
  EXPECT_EQ(json::parse(Row("gone").Param)["signal"], "clean");
  EXPECT_EQ(Row("gone-bad").Param, "{not json");  // unreadable parameters are not written back
  for (const char* kept : {"x-once", "y", "network", "same", "fresh", "shrunk"}) EXPECT_EQ(Row(kept).Status, 1) << kept;
  EXPECT_EQ(Row("same").Param, R"({"port":1,"instance_number":2})");  // stored as sent

  // The business loop must not acknowledge the array's message a second time.
  for (auto& bi : queued) RunBusiness(std::move(bi));
  EXPECT_EQ(Acks(topic), 1);
  std::vector<std::string> seen;
  EXPECT_TRUE(testing::WaitUntil([&] {
    seen = Events();
    return std::find(seen.begin(), seen.end(), "containers:1") != seen.end();
  }, 5s));
  // Each entry carries the row as it was before the array (the version a failure puts
  // back), not the row the intake has just written.
  for (const char* backup : {"business:same:start:1", "business:shrunk:start:1", "business:fresh:start:"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), backup), seen.end()) << backup;
}

TEST_F(IntakeTest, UnreadableMessagesAreAcknowledgedAndWriteNothing) {
  for (std::string body : {" [" + Task("tool", "t1") + "]", std::string("{nope"), std::string(R"([{"tag":1}])"),
                           std::string("[1]"), std::string(R"({"tag":"t","status":"x"})")}) {
    std::string topic = Send(body);
    EXPECT_EQ(Acks(topic), 1) << body;
  }
  EXPECT_TRUE(Rows("select * from tag").empty());
  EXPECT_TRUE(EventsAfterAWhile().empty());
  EXPECT_TRUE(Queued().empty());
}

TEST_F(IntakeTest, SyncDbCarriesThePlatformsListToTheSynchronisationQueue) {
  struct Case {
    std::string param;
    bool posted;
  };
  std::vector<Case> cases = {
      {R"({"blocked":1})", true},
      {R"({"db":[],"tool":[]})", true},
      {R"({"blocked":"1"})", false},
      {R"({"db":{}})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    std::string topic = Send(Task("tool", "sync", {{"signal", "syncDb"}, {"dockerParamStr", c.param}}));
    EXPECT_EQ(Acks(topic), 1) << c.param;
    auto map = SyncQueue().TryGet();
    EXPECT_EQ(map.has_value(), c.posted) << c.param;
    if (map) {
      EXPECT_EQ(*map, json::parse(c.param));
    }
  }
  EXPECT_TRUE(EventsAfterAWhile().empty());

  // The queue is read once, at start: what finds it full is dropped, nothing waits.
  for (int i = 0; i < 3; ++i) Send(Task("tool", "sync", {{"signal", "syncDb"}, {"dockerParamStr", R"({"blocked":1})"}}));
  std::size_t waiting = 0;
  while (SyncQueue().TryGet()) ++waiting;
  EXPECT_EQ(waiting, kSyncQueueCapacity);
}

TEST_F(IntakeTest, ForwardMessagesReachTheSocketBesideTheWorkersOwn) {
  testing::UnixListener plug(dir / "plug.sock");
  std::string topic = "SN1/forward/plug.sock/" + std::to_string(std::random_device{}());
  TakeMqttMessage(nullptr, {"forward", topic, "hello plug"});
  EXPECT_EQ(plug.ReadAllWithin(std::chrono::seconds(1)), "hello plug");
  EXPECT_EQ(Acks(topic), 0);

  Send("three parts only", "forward");  // "SN1/publish/<n>" names no socket
  TakeMqttMessage(nullptr, {"forward", "SN1/forward/plug.sock", "three parts"});
  EXPECT_EQ(plug.ReadAllWithin(std::chrono::seconds(1)), std::nullopt);

  // A target nobody listens on costs only the relay.
  DealForwardMsg("SN1/forward/nobody.sock/x", "lost");
}

// Both agent sockets trust what comes from the worker's own process: relayed bytes from the
// broker must never reach them, under their names or another name that links to them.
TEST_F(IntakeTest, ForwardMessagesNeverReachTheAgentsOwnSockets) {
  boot::MutableRuntime().daemonSock = dir / "agentDeamon.sock";
  testing::UnixListener worker(dir / "agent.sock");
  testing::UnixListener daemon(dir / "agentDeamon.sock");
  ASSERT_EQ(::symlink((dir / "agentDeamon.sock").c_str(), (dir / "alias.sock").c_str()), 0);
  for (const char* target : {"agent.sock", "agentDeamon.sock", "alias.sock"})
    DealForwardMsg(std::string("SN1/forward/") + target + "/x", R"({"MsgBody":"{}","MsgType":255})");
  EXPECT_EQ(worker.ReadAllWithin(std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_EQ(daemon.ReadAllWithin(std::chrono::milliseconds(300)), std::nullopt);
}

// More command tasks than slots: the first ones run, the rest wait without a thread of their
// own, and every one runs once a slot frees, the earliest first.
TEST_F(IntakeTest, CommandTasksBeyondTheSlotsWaitAndAllRun) {
  const std::size_t slots = CommandSlots().Limit();
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  std::atomic<std::size_t> running{0}, peak{0};
  SetTaskHandlers({.command = [&](Conn, db::Tag t) {
    Record(t.Id);
    std::size_t now = ++running;
    for (std::size_t p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
    }
    std::unique_lock lock(gateMu);
    gateCv.wait(lock, [&] { return open; });
    --running;
  }});
  const std::size_t total = 3 * slots;
  for (std::size_t i = 0; i < total; ++i) Send(Task("command", "c" + std::to_string(i)));
  ASSERT_TRUE(testing::WaitUntil([&] { return Events().size() == slots; }, 5s));
  EXPECT_EQ(CommandSlots().Waiting(), total - slots);
  const std::vector<std::string> started = Events();
  std::set<std::string> first(started.begin(), started.end()), expected;
  for (std::size_t i = 0; i < slots; ++i) expected.insert("c" + std::to_string(i));
  EXPECT_EQ(first, expected);
  {
    std::lock_guard lock(gateMu);
    open = true;
  }
  gateCv.notify_all();
  ASSERT_TRUE(testing::WaitUntil([&] { return Events().size() == total && running == 0; }, 10s));
  EXPECT_EQ(peak.load(), slots);
  EXPECT_TRUE(testing::WaitUntil([&] { return CommandSlots().Running() == 0; }, 5s)) << "idle slots end their threads";
}

// A redelivery within a day is a repeat; a day and an hour later the key is forgotten, so
// the record of keys does not grow for the worker's whole life.
TEST(SeenMessagesTest, KeysAreKeptADayThenForgotten) {
  auto clock = std::make_shared<utils::FakeClock>();
  utils::SetClock(clock);
  const std::size_t before = SeenCount();
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(MarkSeen("day-old-" + std::to_string(i)));
  EXPECT_FALSE(MarkSeen("day-old-7"));
  EXPECT_EQ(SeenCount(), before + 100);
  clock->Advance(std::chrono::hours(23));
  EXPECT_FALSE(MarkSeen("day-old-42"));
  EXPECT_TRUE(MarkSeen("next-day"));
  clock->Advance(std::chrono::hours(2));
  EXPECT_TRUE(MarkSeen("day-old-42")) << "forgotten after a day";
  EXPECT_FALSE(MarkSeen("next-day"));
  EXPECT_LE(SeenCount(), before + 2);
  utils::SetClock(nullptr);
}

TEST(TaskSlotsTest, OneSlotRunsTasksOneAfterAnotherInOrder) {
  std::atomic<int> idle{0};
  TaskSlots slots(1, [&] { ++idle; });
  std::mutex mu;
  std::vector<int> ran;
  for (int i = 0; i < 50; ++i)
    slots.Run([&, i] {
      std::lock_guard lock(mu);
      ran.push_back(i);
    });
  ASSERT_TRUE(testing::WaitUntil([&] { return slots.Running() == 0; }, 5s));
  std::vector<int> expected(50);
  std::iota(expected.begin(), expected.end(), 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, expected);
  EXPECT_TRUE(testing::WaitUntil([&] { return idle > 0; }, 5s)) << "the end of the burst is announced";
}

// Handing memory back after every single task of a steady trickle would cost each task
// page faults: it happens after a burst (more tasks than slots) and otherwise once a minute.
TEST(TaskSlotsTest, TheIdleStepFollowsBurstsNotEverySingleTask) {
  std::atomic<int> idle{0};
  TaskSlots slots(2, [&] { ++idle; });
  auto runAlone = [&] {
    slots.Run([] {});
    ASSERT_TRUE(testing::WaitUntil([&] { return slots.Running() == 0; }, 5s));
  };
  runAlone();
  EXPECT_TRUE(testing::WaitUntil([&] { return idle == 1; }, 5s)) << "the first idle moment";
  for (int i = 0; i < 5; ++i) runAlone();
  EXPECT_EQ(idle, 1) << "single tasks within the minute";

  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  for (int i = 0; i < 5; ++i) slots.Run([opened] { opened.wait(); });
  gate.set_value();
  EXPECT_TRUE(testing::WaitUntil([&] { return idle == 2; }, 5s)) << "the end of a burst";
}

}  // namespace
}  // namespace agent::publish
