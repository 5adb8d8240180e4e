// Command tasks: write a file the platform hands over, re-send business reports from the
// store, or run a shell command line or a downloaded script under a time limit and report
// its output. Each runs in a background task of its own.
#pragma once

#include <chrono>
#include <string>

#include "db/records.hpp"
#include "publish/task_handlers.hpp"

namespace agent::publish {

inline constexpr std::chrono::seconds kCommandTimeLimit{1800};
// The wait-status word a command killed at its time limit reports (exit code 0, status 2).
inline constexpr unsigned kTimedOutWord = 3;

// Runs one command task to its end; the ending step runs on every way out.
void commandHandler(Conn conn, db::Tag task);

// Records the outcome and sends the command report. `failed` says the handler ended through
// a failure; a failure with word 0 becomes 512.
void endingPublishCommand(const Conn& conn, const db::Tag& task, unsigned& word, std::string& result, bool failed);

}  // namespace agent::publish
