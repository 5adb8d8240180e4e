// Signals are blocked in every thread at start and received by one thread with sigwait,
// which hands them to the role's signal queue.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "utils/chan.hpp"

namespace agent::utils {

// Blocks the role's signals for the whole process; call before any thread starts.
void BlockSignals(std::initializer_list<int> signals);

// Starts the receiving thread; every signal received goes on the returned queue (capacity 1).
std::shared_ptr<utils::Chan<int>> NotifySignals(std::initializer_list<int> signals);

// The platform's name of a signal ("terminated", "interrupt", ...).
std::string SignalName(int sig);

}  // namespace agent::utils
