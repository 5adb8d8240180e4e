// The start-up sequence of the one executable: directories, command line, configuration,
// environment for child processes, working directory. Returns only when a role is to run.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "boot/startup_facts.hpp"
#include "utils/error.hpp"

namespace agent::boot {

// Runs the whole sequence; ends the process itself for command modes, version printing
// and command-line errors.
void Init(int argc, char** argv);

// Defines the flags, parses the command line, acts on each given flag in ascending name
// order and enforces exactly one role.
void initArgs(const std::vector<std::string>& args);

// Acts on one given flag.
void parseAgain(const std::string& name, const std::string& value);

// ".onlyipv6" in the root directory holding exactly "1" (trailing line feeds aside) switches
// IPv6-only mode on and exports PROTOCOL_ONLYIPV6=1.
void ReadOnlyIpv6Marker();

using CommandHandler = std::function<utils::Error(const std::string&)>;
// "wget", "unzip" and "md5sum" to their handlers.
const std::map<std::string, CommandHandler>& CommandTable();

}  // namespace agent::boot
