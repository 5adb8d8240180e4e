// Runs the recorded businesses once more from their stored rows, one after the other, and
// reports each outcome: after the network at start, after a network publish, and for one
// unit after its task failed.
#pragma once

#include <string>

#include "db/records.hpp"
#include "publish/task_handlers.hpp"

namespace agent::publish {

// Every recorded business when unit is empty (never "network", "agent" or one-shot units),
// else that unit; lastExitCode goes into each report.
void CheckSql2RestartAllBusiness(const Conn& conn, const std::string& unit, int lastExitCode);

// The report every restart from the store starts from: a new task id, the row's unit,
// version, ids and parameters, "isDB" "1".
nlohmann::json RestartReport(const db::Tag& row);

}  // namespace agent::publish
