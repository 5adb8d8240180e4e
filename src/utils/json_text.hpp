// JSON text for the wire: invalid UTF-8 from a plugin or script is replaced, never thrown on.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace agent::utils {

// No task or message nests deeper; deeper text is refused before parsing, because writing a
// value back out (and comparing it) recurses once per level and would overflow the stack.
inline constexpr int kMaxJsonDepth = 128;

// Whether the text's arrays and objects nest deeper than kMaxJsonDepth (brackets inside
// strings do not count).
inline bool NestedTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Parses text from outside; a syntax error comes back in the parser's words, never thrown.
inline Result<nlohmann::json> ParseJson(const std::string& text) {
  if (NestedTooDeep(text)) return Fail(Error("json: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"));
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
