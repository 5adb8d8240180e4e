// A command-line flag parser with the conventions of Go's flag package, which the
// installers and the daemon rely on: single- or double-dash names, "-name value" or
// "-name=value" for texts, booleans true when named alone, parsing stops at the first
// non-flag word, -h/-help print the usage listing. Written by hand because no packaged
// parser speaks exactly this dialect and its messages.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace agent::boot {

class FlagSet {
 public:
  enum class Kind { Text, Bool };
  enum class Outcome { Ok, Help, Error };

  explicit FlagSet(std::string programName) : programName_(std::move(programName)) {}

  void DefineText(const std::string& name, const std::string& usage);
  void DefineBool(const std::string& name, const std::string& usage);

  // Parses the words after the program path. On Error, Message() holds the parser's error
  // text; the caller prints it and Usage().
  Outcome Parse(const std::vector<std::string>& args);

  const std::string& Message() const { return message_; }
  // "Usage of <program>:" followed by each flag and its help text, flags in name order.
  std::string Usage() const;

  // The flags that were given, by name in ascending byte order, with their values as text
  // ("true"/"false" for booleans). A flag given twice keeps its last value.
  const std::map<std::string, std::string>& Given() const { return given_; }
  // Words after the flags.
  const std::vector<std::string>& Rest() const { return rest_; }

 private:
  struct Flag {
    Kind kind;
    std::string usage;
  };
  std::string programName_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, std::string> given_;
  std::vector<std::string> rest_;
  std::string message_;
};

}  // namespace agent::boot
