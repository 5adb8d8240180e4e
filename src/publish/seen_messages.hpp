// The keys of the task messages already taken in, so a redelivery counts as a repeat.
#pragma once

#include <string>

namespace agent::publish {

// Records the key; false when it was there already.
bool MarkSeen(const std::string& key);

}  // namespace agent::publish
