// The worker: brings its subsystems up in order, then leaves the work to its background tasks.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "boot/settings.hpp"
#include "boot/startup_facts.hpp"
#include "db/schema.hpp"
#include "log/log.hpp"
#include "msgq/amqp_connection.hpp"
#include "msgq/mqtt_link.hpp"
#include "msgq/broker_status.hpp"
#include "msgq/local_messages.hpp"
#include "publish/agent_task_handlers.hpp"
#include "publish/business_loop.hpp"
#include "publish/idle_flag.hpp"
#include "publish/intake.hpp"
#include "publish/plugin_status_map.hpp"
#include "publish/restart_network.hpp"
#include "publish/restart_plugins.hpp"
#include "publish/seen_messages.hpp"
#include "publish/sync_by_http.hpp"
#include "publish/sync_queue.hpp"
#include "publish/tools.hpp"
#include "report/lifecycle_events.hpp"
#include "report/plugin_socket.hpp"
#include "report/status_reports.hpp"
#include "roles.hpp"
#include "utils/thread.hpp"
#include "utils/signals.hpp"
#include "utils/env.hpp"
#include "utils/go.hpp"
#include "utils/host_facts.hpp"
#include "utils/process_kill.hpp"
#include "worker/health_check.hpp"
#include "worker/identity_page.hpp"
#include "worker/worker_startup.hpp"

namespace agent::worker {

namespace {

constexpr int kWorkerStartedMsgType = 253;
constexpr std::chrono::seconds kSyncWait{60};
constexpr double kFreshBootSeconds = 300;

// SIGUSR1 turns verbose MQTT logging on; SIGINT and SIGTERM end the worker with status 0, in
// this order: both AMQP connections closed (no new task comes in), the plugins stopped (their
// watchers start nothing more), then the worker's own loops stopped and joined.
void signalHandleB(std::shared_ptr<utils::Chan<int>> signals, std::shared_ptr<utils::ThreadGroup> loops,
                   const utils::StopToken& stop) {
  while (auto sig = signals->Get(stop)) {
    log::Info("B Recv signal:", utils::SignalName(*sig));
    if (*sig == SIGUSR1) {
      msgq::Figures().verboseMqtt = true;
      continue;
    }
    for (const char* name : {"consume", "publish"}) {
      auto conn = msgq::Registered(name);
      if (!conn) continue;
      conn->IsShutdown = true;
      if (utils::Error e = conn->Close()) log::Error(std::string(name) + " mq conn close err, err is ", e);
    }
    {
      // Watchers see status 0 and start nothing more while the plugins go down.
      std::lock_guard lock(publish::PluginLock());
      for (auto& [unit, status] : publish::PluginStatusMap()) {
        status.Status = 0;
        if (status.Pid != 0) ::kill(status.Pid, SIGTERM);
      }
    }
    utils::KillAllPlugins();
    publish::PluginWatchers().StopAll();
    loops->StopAll();
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

// The key of the agent-update task that led to this start, so its redelivery is a repeat.
void TakeMessageKeyFile() {
  std::string path = utils::JoinPath(boot::Facts().agentDir, "messageid");
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  publish::MarkSeen(key);
  std::rename(path.c_str(), (path + ".record").c_str());
}

// Counts transports still connecting; start-up waits until it is zero.
class Pending {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    --n_;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// The worker's start-up after its signal task, then its wait for the end.
[[noreturn]] void RunWorker(const std::shared_ptr<utils::ThreadGroup>& loops);

}  // namespace

void AgentMode() {
  log::Info(boot::Banner());

  const boot::RuntimeSettings& rt = boot::Runtime();
  if (rt.dotEnabled) utils::Setenv("DOT_NAMESERVER", rt.dotServer);

  // The worker's periodic loops; the signal handler stops them at the end.
  auto loops = std::make_shared<utils::ThreadGroup>();
  auto signals = utils::NotifySignals({SIGINT, SIGTERM, SIGUSR1});
  // Held for the worker's life: it ends the process itself, so nothing joins it.
  utils::Thread signalTask("signals", [signals, loops](const utils::StopToken& stop) {
    signalHandleB(signals, loops, stop);
  });
  try {
    RunWorker(loops);
  } catch (...) {
    // A panic ends the process at the entry: the loops are left to it (the signal task keeps
    // their group) instead of being stopped and joined on the way out.
    signalTask.Detach();
    throw;
  }
}

namespace {

void RunWorker(const std::shared_ptr<utils::ThreadGroup>& loops) {
  const boot::RuntimeSettings& rt = boot::Runtime();

  if (boot::Setting("packtype") == "iot") {
    loops->Add(utils::Thread("identity-page", [](const utils::StopToken& stop) { listenHttpd(stop); }));
    loops->Add(StartHealthCheck());
  }

  db::Init();
  TakeMessageKeyFile();

  msgq::RegisterConnection("publish", "agent", {});
  msgq::RegisterConnection("consume", "agent", {boot::Setting("Sn") + ".agent.publish.system"});
  const auto workerSocket = report::LoopRecvPluginMsg();

  publish::SetTaskHandlers(publish::AgentTaskHandlers());
  loops->Add(utils::Thread("business-loop", publish::BiChanLoop));

  auto pending = std::make_shared<Pending>();
  if (boot::MqttEnabled()) {
    pending->Add();
    loops->Add(utils::Thread("mqtt-connect", [pending, loops](const utils::StopToken& stop) {
      struct Finish {
        std::shared_ptr<Pending> p;
        ~Finish() { p->Done(); }
      } finish{pending};
      if (msgq::MqttConnect(*loops, stop)) loops->Add(utils::Thread("mqtt-intake", publish::ConsumersMqtt));
    }));
  }
  if (boot::AmqpEnabled()) {
    // AMQP stays switched on while the publishing connection is made: the first heartbeat
    // and the initial report wait in the outbound queue instead of missing AMQP (or, with
    // MQTT disabled, being lost altogether).
    loops->Add(utils::Thread("amqp-sending", [](const utils::StopToken& stop) { msgq::NewConnect("publish", stop); }));
    loops->Add(utils::Thread("amqp-intake", [](const utils::StopToken& stop) {
      msgq::NewConnect("consume", stop);
      publish::Consumers(stop);
    }));
  }
  pending->Wait();

  loops->Add(utils::Thread("heartbeat", report::HeartBit));
  // The daemon answers with this start's lifecycle event.
  (void)msgq::ReportJson2Msgq(rt.daemonSock, kWorkerStartedMsgType, {{"Agent", "1"}});
  msgq::SetReady(true);
  if (const std::string& aside = db::ReplacedStore(); !aside.empty())
    report::SendErrorReport(report::kStoreReplacedFlag, "agent.db损坏，已另存为" + aside + "，使用新库启动！", true);
  loops->Add(utils::Thread("broker-status", msgq::SendMqStatus));
  publish::SetIdle(true);
  report::InitReport();

  const auto publishing = msgq::Registered("publish");
  loops->Add(utils::Thread("sync-by-http", [](const utils::StopToken& stop) { publish::SyncDbByHttp(stop); }));
  std::optional<nlohmann::json> map = publish::SyncQueue().GetFor(kSyncWait);
  log::Info(map ? "Startup SyncData recived" : "Startup SyncData Timeout");
  publish::DealSyncInfo(publishing, map);
  SendSyncReport(map ? 0 : 1, EnvironmentCheck());

  utils::Go([publishing] { publish::CheckSql2RestartAllPlugin(publishing, ""); });
  // The restart from the store holds the idle state for its whole run; a business task
  // taken in during the synchronisation ends first.
  publish::Idle().Take();
  // A worker started again on a box whose network setup still runs leaves the businesses be.
  bool restart = rt.platform != "zezev" && (utils::GetOsRunTime() < kFreshBootSeconds || !isDockerRun());
  if (restart)
    utils::Go("store-restart", [publishing] { publish::CheckSql2RestartAllNetworkAndBusiness(publishing, 0); });
  else
    publish::Idle().GiveBack();
  publish::Idle().Wait();
  utils::Sleep(std::chrono::seconds(60));
  loops->Add(utils::Thread("version-report", report::VersionReport));

  for (;;) ::pause();
}

}  // namespace

}  // namespace agent::worker
