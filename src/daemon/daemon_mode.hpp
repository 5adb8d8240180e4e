// The daemon loop's pieces that other parts and tests use.
#pragma once

#include <string>

namespace agent::daemon {

// Stops the worker ("<program> -B") and every plugin.
void killAgentAndPlugin();

// Stops every other daemon of this agent: the same command line (letter case aside), or one
// naming the program with the same arguments.
void killOtherDaemon();

// The lifecycle code of an ordinary start: "0" within 300 seconds of boot, else "3".
std::string StartEventCode(double secondsSinceBoot);

}  // namespace agent::daemon
