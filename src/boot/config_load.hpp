// Loading the configuration at start-up: the main file and "vendor.yaml" (both stored
// encrypted, decrypted only in memory), the serial number and the settings map.
#pragma once

#include <string>

#include "boot/config_tree.hpp"
#include "utils/error.hpp"

namespace agent::boot {

// Reads an encrypted configuration file into a tree without ever writing the plain text
// anywhere. A missing file reads as an empty configuration.
utils::Result<ConfigTree> LoadEncrypted(const std::string& path);

// Loads everything; gives up through log::Panic when the configuration is unusable.
void initYaml();

// A path setting: "" when absent or empty; the value when absolute; otherwise joined to
// the agent directory.
std::string viperCheck4Path(const std::string& key);

// The kernel release (uname), or "nil".
std::string getKernelV();

}  // namespace agent::boot
