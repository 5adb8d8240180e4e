// Stopping processes by their command line: the worker and daemon stop each other and
// the plugins this way.
#pragma once

#include <string>

namespace agent::utils {

// Sends SIGTERM to every process whose command line contains `text` literally.
// An empty text signals nothing. Never signals the agent itself through the /proc scan.
void KillAll(const std::string& text);

// Sends SIGTERM to every process whose command line holds one of the plugin names.
void KillAllPlugins();

// The names whose presence in a command line marks a plugin process, in order.
extern const char* const kPluginProcessNames[11];

}  // namespace agent::utils
