// JSON text for the wire: invalid UTF-8 from a plugin or script is replaced, never thrown on.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace agent::utils {

template <typename Json>
std::string JsonText(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace agent::utils
