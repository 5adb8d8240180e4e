#include "publish/business_loop.hpp"

#include "log/log.hpp"
#include "publish/idle_flag.hpp"
#include "publish/tag_store.hpp"
#include "utils/clock.hpp"

namespace agent::publish {

namespace {

// Dial changes of the network business keep the table as it is.
bool IsNetworkDial(const db::Tag& task) {
  return task.Id == "network" && (task.Signal == "addDial" || task.Signal == "modDial" || task.Signal == "delDial");
}

}  // namespace

utils::Chan<Bi>& BusinessQueue() {
  static utils::Chan<Bi> queue(kBusinessQueueCapacity);
  return queue;
}

void RunBusiness(Bi bi) {
  Idle().Take();
  db::Tag& task = bi.commMsg;
  if (!IsNetworkDial(task)) {
    task.Status = 1;
    // An array's entries come with the row as it was before the array rewrote it.
    if (!task.BackupTag) task.BackupTag = std::make_shared<db::Tag>(StoredTag(task.Id, task.Sn));
    (void)syncTagDB(task);
  }
  bi.delivery.Ack();
  log::Info("receive business publish msg ", bi.msg);
  Handlers().business(bi.conn, task);
  Idle().GiveBack();
}

void BiChanLoop(const utils::StopToken& stop) {
  while (auto bi = BusinessQueue().Get(stop)) RunBusiness(std::move(*bi));
}

}  // namespace agent::publish
