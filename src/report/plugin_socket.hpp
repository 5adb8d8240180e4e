// The worker socket: plugins, scripts and the daemon hand reports over it; the worker checks
// who sent each and relays it to the platform under a key chosen by its key or type. A few
// types are commands for the worker itself.
#pragma once

#include <sys/types.h>

#include <string>

namespace agent::report {

// Message types that are not reports.
inline constexpr int kContainerInventoryRequest = 20;
inline constexpr int kLifecycleEvent = 240;
inline constexpr int kEnvironmentUpdate = 241;

// Listens on the worker socket (ends the worker when it cannot) and serves it from a
// background task.
void LoopRecvPluginMsg();

// Whether a message from peer pid may be acted on: the worker itself, the daemon (its
// parent), a plugin it runs, or anyone for "agent.forward." keys.
bool IsSafeFd(int fd, const std::string& key);
bool IsKnownPeer(pid_t pid);

// Sets the worker's environment from a JSON object of strings.
void envHandle(const std::string& body);

// The routing key of a typed report ("agent.report." + ending).
std::string ReportKey(int type);
// Relays a report: the settings map with "extra_cfg", then the body's members over it.
void report2key(const std::string& key, const std::string& body);
void report(int type, const std::string& body);

}  // namespace agent::report
