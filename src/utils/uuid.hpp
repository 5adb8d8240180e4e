// Random (version 4) UUIDs in their canonical lower-case text form.
#pragma once

#include <string>

namespace agent::utils {

std::string NewUuid();

}  // namespace agent::utils
