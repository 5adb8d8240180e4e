/*
 * Parses command-line words against flags defined beforehand, in the style of Go's flag package.
 * DefineText and DefineBool fill flags_. Parse walks the words, storing values in given_, the
 * words after the flags in rest_, and any error text in message_. Usage lists the defined flags in
 * name order.
 */
#include "boot/flag_set.hpp"

namespace agent::boot {

namespace {

std::optional<bool> ParseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// Go's %q for the texts that can reach a message here.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    // Only quotes, backslashes and control bytes are escaped, so a tab becomes \t and byte 1
    // becomes \x01. Bytes from 0x80 up pass through unchanged.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

void FlagSet::DefineText(const std::string& name, const std::string& usage) { flags_[name] = {Kind::Text, usage}; }
void FlagSet::DefineBool(const std::string& name, const std::string& usage) { flags_[name] = {Kind::Bool, usage}; }

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  auto fail = [&](std::string msg) {
    message_ = std::move(msg);
    return Outcome::Error;
  };
  while (i < args.size()) {
    const std::string& word = args[i];
    // The flags end at the first word that is not a dash followed by more text. A lone "-" or a
    // positional word therefore starts rest_.
    if (word.size() < 2 || word[0] != '-') break;
    std::size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = word.substr(dashes);
    // Three dashes, or a word such as "-=x", are rejected.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + word);
    ++i;
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h count as a help request only when they are not defined as flags themselves.
      if (name == "help" || name == "h") return Outcome::Help;
      return fail("flag provided but not defined: -" + name);
    }
    if (it->second.kind == Kind::Bool) {
      // A boolean never takes the next word as its value: "-v false" sets v to true and leaves
      // "false" as the first remaining word.
      if (!value) {
        given_[name] = "true";
        continue;
      }
      auto b = ParseBool(*value);
      if (!b) return fail("invalid boolean value " + Quote(*value) + " for -" + name + ": parse error");
      given_[name] = *b ? "true" : "false";
      continue;
    }
    if (!value) {
      // A text flag without "=" takes the following word even when it starts with a dash, so "-o
      // -x" sets o to "-x".
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    // A repeated flag keeps its last value.
    given_[name] = *value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + programName_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (flag.kind == Kind::Text) line += " string";
    // One-letter booleans keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Line breaks inside a usage text get the same indentation as the first line.
    for (char c : flag.usage) {
      if (c == '\n')
        line += "\n    \t";
      else
        line += c;
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace agent::boot
