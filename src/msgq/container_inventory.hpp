// The business containers on the box, with their state and the network line each uses, and
// the report of them the platform gets after business changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace agent::msgq {

struct containerInfo {
  std::string Name;  // without the leading "/"
  std::int64_t Line = 0;
  std::string Status;
};

// From the container engine, or from the business directory where there is no engine
// ("elf" boxes). Faults inside answer an empty list.
utils::Result<std::vector<containerInfo>> getContainers();

// Sends the inventory through the worker socket; with kill the device-information plugin is
// stopped afterwards so its watcher starts it afresh.
void ReportAllContainers(bool kill);

}  // namespace agent::msgq
