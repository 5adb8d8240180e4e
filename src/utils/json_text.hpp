// JSON text for the wire: invalid UTF-8 from a plugin or script is replaced, never thrown on.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "utils/error.hpp"

namespace agent::utils {

// Parses text from outside; a syntax error comes back in the parser's words, never thrown.
inline Result<nlohmann::json> ParseJson(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

// As ParseJson, and the value must be an object.
inline Result<nlohmann::json> ParseJsonObject(const std::string& text) {
  auto value = ParseJson(text);
  if (value && !value->is_object())
    return Fail(Error(std::string("json: cannot unmarshal ") + value->type_name() + " into an object"));
  return value;
}

template <typename Json>
std::string JsonText(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace agent::utils
