// Facts about the host and where the agent lives.
#pragma once

#include <string>

namespace agent::utils {

// Seconds since boot from /proc/uptime; 0 when unknown.
double GetOsRunTime();

// The absolute directory of the path the program was started with, computed anew on
// each call; "/writable/agent-new" when it cannot be made absolute.
std::string GetCurrentDirectory();

// The agent directory without its last element ("" for an agent directly under "/").
// An agent installed at "/" itself stops the process with "do not run it on /".
std::string GetCurrentRootDirectory();

// The first word of the command line the process was started with.
std::string ProgramPath();

// Joins a relative path to a directory; absolute paths stay as they are.
std::string JoinPath(const std::string& dir, const std::string& path);

}  // namespace agent::utils
