// "agent -check [<config>]": reads the installation as the worker would and checks, in
// order, every link a worker needs to reach the platform, printing one line per check. It
// changes nothing: no file is written, no task taken, and a running worker is not disturbed
// (its own MQTT client id, no queue declared, nothing consumed).
#pragma once

#include <string>

#include "check/check_report.hpp"

namespace agent::check {

// Runs every check into the report; 0 when all passed, 1 otherwise.
int SelfCheck(const std::string& configName, CheckReport& report);

}  // namespace agent::check
