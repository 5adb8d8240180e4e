// An agent update handed over by the worker (type 255): the worker is stopped, the package
// installed, and the outcome ("1" installed, "2" rolled back) handed to the next worker start.
#pragma once

#include <string>

namespace agent::daemon {

// One update; the body is the update task as a JSON object with at least "imageUrl",
// "imageSum" and "version" as texts. Runs in the daemon socket's task.
void updateAgent(const std::string& body);

}  // namespace agent::daemon
