/*
 * Turns a YAML document into a ConfigNode tree and answers dotted-path lookups on it. Parse loads
 * the text through yaml-cpp, and Convert walks the result, lower-casing map keys and resolving
 * unquoted scalars with PlainScalar. Numbers and booleans are therefore stored with their kind in
 * a normalised text form. Every getter goes through Find, which walks the path one segment at a
 * time from the root map. MergeOver overlays a second tree recursively with Merge.
 */
#include "boot/config_tree.hpp"
#include "utils/text.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <regex>

namespace agent::boot {

namespace {


std::string ShortestDecimal(double v) {
  char buf[64];
  // Fixed notation keeps plain digits, so 1e3 becomes "1000" and 1.50 becomes "1.5". A value too
  // long for 64 characters in fixed form, such as 1e300, falls back to the shortest general form.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (res.ec != std::errc()) res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// Resolves an unquoted scalar the way YAML 1.2's core schema does.
ConfigNode PlainScalar(const std::string& s) {
  static const std::regex kInt("[-+]?[0-9]+");
  static const std::regex kHex("0x[0-9a-fA-F]+");
  static const std::regex kOct("0o[0-7]+");
  static const std::regex kFloat("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  ConfigNode n;
  // Null and booleans are recognised only in these exact spellings, so "yes" or "on" stay texts.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return n;
  if (s == "true" || s == "True" || s == "TRUE") return {ConfigNode::Kind::Bool, "true", {}, {}};
  if (s == "false" || s == "False" || s == "FALSE") return {ConfigNode::Kind::Bool, "false", {}, {}};
  try {
    // Numbers are normalised through stoll, so "+007" is stored as "7" and "0x1F" as "31". A
    // decimal too large for long long throws and stays text.
    if (std::regex_match(s, kInt)) return {ConfigNode::Kind::Int, std::to_string(std::stoll(s)), {}, {}};
    if (std::regex_match(s, kHex)) return {ConfigNode::Kind::Int, std::to_string(std::stoll(s.substr(2), nullptr, 16)), {}, {}};
    if (std::regex_match(s, kOct)) return {ConfigNode::Kind::Int, std::to_string(std::stoll(s.substr(2), nullptr, 8)), {}, {}};
    if (std::regex_match(s, kFloat)) return {ConfigNode::Kind::Float, ShortestDecimal(std::stod(s)), {}, {}};
  } catch (const std::exception&) {
    // out of range: keep it as text
  }
  return {ConfigNode::Kind::Text, s, {}, {}};
}

ConfigNode Convert(const YAML::Node& y) {
  ConfigNode n;
  switch (y.Type()) {
    case YAML::NodeType::Scalar:
      // yaml-cpp tags quoted scalars "!", so quoted or !!str values stay texts even when they look
      // like numbers.
      if (y.Tag() == "!" || y.Tag() == "tag:yaml.org,2002:str") return {ConfigNode::Kind::Text, y.Scalar(), {}, {}};
      return PlainScalar(y.Scalar());
    case YAML::NodeType::Map:
      n.kind = ConfigNode::Kind::Map;
      for (const auto& kv : y) {
        // Non-scalar keys are dropped. Keys that differ only in letter case collapse into one, and
        // the later one wins.
        if (!kv.first.IsScalar()) continue;
        n.members[utils::ToLower(kv.first.Scalar())] = Convert(kv.second);
      }
      return n;
    case YAML::NodeType::Sequence:
      n.kind = ConfigNode::Kind::List;
      for (const auto& item : y) n.items.push_back(Convert(item));
      return n;
    // Null and undefined nodes give a Null ConfigNode.
    default:
      return n;
  }
}

void Merge(ConfigNode& into, const ConfigNode& from) {
  if (into.kind == ConfigNode::Kind::Map && from.kind == ConfigNode::Kind::Map) {
    // Only a map over a map merges member by member. Any other pairing replaces `into` outright,
    // so a key left empty in the second file erases the first file's whole subtree.
    for (const auto& [k, v] : from.members) Merge(into.members[k], v);
    return;
  }
  into = from;
}

}  // namespace

utils::Result<ConfigTree> ConfigTree::Parse(std::string_view yaml) {
  ConfigTree tree;
  try {
    YAML::Node doc = YAML::Load(std::string(yaml));
    // An empty document keeps the default root map rather than a Null root, so Find still starts
    // from a map.
    if (doc.IsNull()) return tree;
    if (!doc.IsMap()) return utils::Fail(utils::Error("yaml: the configuration is not a map of settings"));
    tree.root_ = Convert(doc);
  } catch (const YAML::Exception& e) {
    return utils::Fail(utils::Error(std::string("yaml: ") + e.what()));
  }
  return tree;
}

void ConfigTree::MergeOver(const ConfigTree& other) { Merge(root_, other.root_); }

const ConfigNode* ConfigTree::Find(std::string_view dottedKey) const {
  const ConfigNode* node = &root_;
  // The path is lower-cased to match the keys stored by Convert. An empty segment, as in "a..b",
  // looks up the key "" and normally misses.
  std::string key = utils::ToLower(std::string(dottedKey));
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = key.find('.', start);
    std::string part = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Descending through a scalar or list ends the lookup; for example, "sock.agent.x" gives null
    // when sock.agent is a text.
    if (node->kind != ConfigNode::Kind::Map) return nullptr;
    auto it = node->members.find(part);
    if (it == node->members.end()) return nullptr;
    node = &it->second;
    if (dot == std::string::npos) return node;
    start = dot + 1;
  }
}

std::optional<std::string> ConfigTree::Text(std::string_view dottedKey) const {
  const ConfigNode* n = Find(dottedKey);
  if (n == nullptr || n->kind != ConfigNode::Kind::Text) return std::nullopt;
  return n->scalar;
}

std::string ConfigTree::String(std::string_view dottedKey) const {
  const ConfigNode* n = Find(dottedKey);
  // Numbers come back normalised, so a value written 0x10 reads "16".
  return n != nullptr && n->IsScalar() ? n->scalar : "";
}

std::vector<std::string> ConfigTree::Strings(std::string_view dottedKey) const {
  std::vector<std::string> out;
  const ConfigNode* n = Find(dottedKey);
  if (n == nullptr) return out;
  if (n->IsScalar()) {
    out.push_back(n->scalar);
  } else if (n->kind == ConfigNode::Kind::List) {
    for (const auto& item : n->items)
      if (item.IsScalar()) out.push_back(item.scalar);
  }
  return out;
}

std::map<std::string, std::string> ConfigTree::TextMap(std::string_view dottedKey) const {
  std::map<std::string, std::string> out;
  const ConfigNode* n = Find(dottedKey);
  if (n == nullptr || n->kind != ConfigNode::Kind::Map) return out;
  for (const auto& [k, v] : n->members) out[k] = v.IsScalar() ? v.scalar : "";
  return out;
}

}  // namespace agent::boot
