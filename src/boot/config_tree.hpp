// The configuration as a tree read from YAML: keys folded to lower case, looked up by
// dotted paths ("sock.agent") without regard to letter case, and a second file merged
// over the first member by member.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace agent::boot {

struct ConfigNode {
  enum class Kind { Null, Text, Int, Float, Bool, Map, List };
  Kind kind = Kind::Null;
  std::string scalar;  // texts as written; numbers and booleans in their text form
  std::map<std::string, ConfigNode> members;
  std::vector<ConfigNode> items;

  bool IsScalar() const { return kind != Kind::Map && kind != Kind::List && kind != Kind::Null; }
};

class ConfigTree {
 public:
  // An empty document is an empty configuration; the top level must otherwise be a map.
  static utils::Result<ConfigTree> Parse(std::string_view yaml);

  // Values of `other` replace those at the same paths; maps are merged member by member.
  void MergeOver(const ConfigTree& other);

  const ConfigNode* Find(std::string_view dottedKey) const;
  bool Has(std::string_view dottedKey) const { return Find(dottedKey) != nullptr; }
  // The value when it is a text (not a number, boolean, map or list).
  std::optional<std::string> Text(std::string_view dottedKey) const;
  // Any scalar in its text form; "" when absent or not a scalar.
  std::string String(std::string_view dottedKey) const;
  // A list of scalars in text form (a single scalar counts as a list of one).
  std::vector<std::string> Strings(std::string_view dottedKey) const;
  // A map's members with scalar values in text form (others become "").
  std::map<std::string, std::string> TextMap(std::string_view dottedKey) const;

 private:
  ConfigNode root_{ConfigNode::Kind::Map, {}, {}, {}};
};

}  // namespace agent::boot
