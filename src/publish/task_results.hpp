// What every task handler leaves behind: its row in "task_record" (0 running, 1 succeeded,
// 2 failed) and, when the task asks for it, a result report to the platform.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "db/records.hpp"
#include "publish/task_handlers.hpp"

namespace agent::publish {

// Routing key suffixes of the result reports, after the serial number.
inline constexpr const char* kBusinessReportKey = ".agent.publish.business.report";
inline constexpr const char* kCommandReportKey = ".agent.publish.command.report";
inline constexpr const char* kPluginReportKey = ".agent.publish.system.report";
inline constexpr const char* kToolReportKey = ".agent.publish.tool.report";

// The wait-status word a failure without a process leaves (exit code 2).
inline constexpr unsigned kFailedWithoutProcess = 512;

// The row a handler writes when it takes a task (status 0); failures are not checked.
void InsertTaskRecord(const db::Tag& task);

// The report every handler starts from: the settings map with "extra_cfg", and the task's
// "taskId", "tag", "signal", "version", "businessId", "versionId", "dockerParamStr".
nlohmann::json ResultReport(const db::Tag& task);

// The error report of the worker's own producers: the settings map with "extra_cfg",
// "MsgId" 200, the flag and the message.
nlohmann::json ErrorReport(int flag, const std::string& message);

// Hands a report to the publishing connection on the caller's thread. A full outbound queue
// holds the caller until there is room (with both transports on, until either has room), so
// a burst is paced by the brokers rather than by a growing number of waiting threads.
void PublishReport(const Conn& conn, const nlohmann::json& report, const std::string& key);

// The shared ending: the row gets the handler's outcome (1 success, 2 failure); with
// "needReport" 1 the report (given "status" reportStatus, and "isDB" "1" when that is 1)
// goes out under the serial number and keySuffix, and the row's report_status becomes 1.
void FinishTask(const Conn& conn, const db::Tag& task, int outcome, int reportStatus, nlohmann::json report,
                const char* keySuffix);

// After an "enableAsk" command: asks the platform for businesses once no business runs,
// retrying every 30 seconds while handing the request over fails.
void InitCheckReportHandle(const Conn& conn, const std::string& benchmark, const std::string& taskId);

}  // namespace agent::publish
