// Loading the configuration at start-up: the main file and "vendor.yaml" (both stored
// encrypted, decrypted only in memory), the serial number and the settings map.
#pragma once

#include <string>

namespace agent::boot {

// Loads everything; gives up through log::Panic when the configuration is unusable.
void initYaml();

// A path setting: "" when absent or empty; the value when absolute; otherwise joined to
// the agent directory.
std::string viperCheck4Path(const std::string& key);

// The kernel release (uname), or "nil".
std::string getKernelV();

}  // namespace agent::boot
