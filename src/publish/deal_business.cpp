#include <vector>

#include "boot/settings.hpp"
#include "db/database.hpp"
#include "log/log.hpp"
#include "publish/business_loop.hpp"
#include "publish/command_slots.hpp"
#include "publish/intake.hpp"
#include "publish/param_changed.hpp"
#include "publish/path_mapping.hpp"
#include "publish/sync_queue.hpp"
#include "publish/tag_store.hpp"
#include "utils/go.hpp"
#include "utils/json_text.hpp"

namespace agent::publish {

namespace {

// Businesses an array message may stop: not the agent, not the network, not one-shot units.
constexpr const char* kManagedBusinesses =
    "type = 'business' and name <> 'agent' and id <> 'network' and id not like '%-once' and version not like "
    "'%-once' and sn = ?";

void DealSyncDb(const db::Tag& task, const TaskMessage& message) {
  auto parsed = utils::ParseJsonObject(task.Param);
  if (!parsed) {
    log::Error("fail to json Unmarshal", parsed.error());
    message.Ack();
    return;
  }
  nlohmann::json& map = *parsed;
  log::Info("mq syncTagDB", task.Param);
  auto blocked = map.find("blocked");
  auto list = map.find("db");
  bool isBlocked = blocked != map.end() && blocked->is_number() && blocked->get<double>() == 1;
  if (!isBlocked && (list == map.end() || !list->is_array())) {
    log::Error("fail to get db from syncRootMap");
    message.Ack();
    return;
  }
  PostSyncMap(std::move(map));
  message.Ack();
}

void DealSingle(Conn conn, const std::string& body, const std::string& key, const TaskMessage& message) {
  auto object = utils::ParseJson(body);
  utils::Result<db::Tag> task = object ? db::Tag::FromJson(*object) : utils::Fail(object.error());
  if (!task) {
    log::Error("publish single-json parse failed", task.error());
    message.Ack();
    return;
  }
  if (task->Signal == "syncDb") {
    DealSyncDb(*task, message);
    return;
  }
  transMsg2Tag(*task);
  if (task->Type == "business") {
    DealSingleBusiness(conn, message, key, std::move(*task), false);
  } else if (task->Id == "agent") {
    // The agent's own update runs beside intake, which goes on at once.
    utils::Go([conn, message, key, copy = *task] { DealSingleBusiness(conn, message, key, copy, true); });
  } else {
    DealSingleBusiness(conn, message, key, std::move(*task), true);
  }
}

// The array is the platform's whole desired set of businesses.
void DealArray(Conn conn, const std::string& body, const std::string& key, const TaskMessage& message) {
  auto array = utils::ParseJson(body);
  std::vector<db::Tag> tasks;
  bool ok = array && array->is_array();
  if (ok) {
    for (const auto& element : *array) {
      auto task = db::Tag::FromJson(element);
      if (!task) {
        ok = false;
        break;
      }
      tasks.push_back(std::move(*task));
    }
  }
  if (!ok) {
    log::Error("publish array-json parse failed");
    message.Ack();
    return;
  }
  log::Info("receive array-json publish msg ", body);

  for (auto& task : tasks) task.BackupTag = std::make_shared<db::Tag>(StoredTag(task.Id, task.Sn));
  const std::string sn = boot::Setting("Sn");
  db::Database& db = db::Handle();
  db.Write("mark businesses missing from the array",
           std::string("update tag set status = 0 where status = 1 and ") + kManagedBusinesses, {sn});

  std::vector<db::Tag> first, last;
  for (auto& task : tasks) {
    task.Status = 1;
    transMsg2Tag(task);
    std::string stored = StoredParam(task.Id, task.Sn);
    (void)syncTagDB(task);
    auto [param, containersChanged] = paramChanged(task.Param, stored);
    task.Param = param;
    (containersChanged ? first : last).push_back(std::move(task));
  }
  message.Ack();

  std::vector<db::Tag> cleaned =
      QueryTags(std::string("select * from tag where status = 0 and ") + kManagedBusinesses, {sn});
  for (db::Tag& stopped : cleaned) {
    stopped.Signal = "clean";
    if (stopped.Param.empty()) continue;
    auto params = utils::ParseJsonObject(stopped.Param);
    if (!params) {
      log::Error("AUTO_CLEAN:fail to json Unmarshal the DockerParamStr", params.error());
      continue;
    }
    (*params)["signal"] = "clean";
    stopped.Param = utils::JsonText(*params);
    (void)syncTagDB(stopped);
  }
  for (auto& task : cleaned) {
    log::Info("AUTO_CLEAN:", task.Id);
    DealSingleBusiness(conn, message, key, std::move(task), false);
  }
  for (auto& task : first) {
    log::Info("AUTO_PUBLISH_FIRST:", task.Id);
    DealSingleBusiness(conn, message, key, std::move(task), false);
  }
  for (auto& task : last) {
    log::Info("AUTO_PUBLISH_LAST:", task.Id);
    DealSingleBusiness(conn, message, key, std::move(task), false);
  }
  utils::Go([] { Handlers().reportAllContainers(1); });
}

}  // namespace

void DealBusiness(Conn conn, const std::string& body, const std::string& key, TaskMessage message) {
  // Only a first byte of "[" makes an array; blanks before it are not skipped.
  if (!body.empty() && body[0] == '[')
    DealArray(conn, body, key, message);
  else
    DealSingle(conn, body, key, message);
}

void DealSingleBusiness(Conn conn, TaskMessage message, const std::string& key, db::Tag task, bool ack) {
  std::string json = utils::JsonText(task.ToJson());
  const TaskHandlers& handlers = Handlers();
  if (task.Type == "tool") {
    log::Info("receive tool publish msg ", json);
    handlers.tool(conn, task);
  } else if (task.Type == "plugin") {
    log::Info("receive plugin publish msg ", json);
    if (handlers.plugin(conn, task, message, key)) return;
  } else if (task.Type == "command") {
    log::Info("receive command publish msg ", json);
    CommandSlots().Run([command = handlers.command, conn, task] { command(conn, task); });
  } else if (task.Type == "business") {
    BusinessQueue().Put(Bi{conn, message, std::move(task), json});
  } else {
    log::Info("receive unknown publish msg, drop it ", json);
  }
  if (ack) message.Ack();
}

}  // namespace agent::publish
