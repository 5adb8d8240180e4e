/*
 * Tests FlagSet, a command-line parser that follows Go's flag package: one or two dashes,
 * -name=value, booleans without a value, parsing that stops at the first non-flag or at --, and
 * Go's error and usage texts.
 */
#include "boot/flag_set.hpp"

#include <gtest/gtest.h>

namespace agent::boot {
namespace {

// Defines two text flags and two boolean flags out of name order, so the usage test also shows the
// sorting.
FlagSet MakeFlags() {
  FlagSet f("./agent");
  f.DefineText("B", "worker mode");
  f.DefineText("wget", "download");
  f.DefineBool("v", "print version");
  f.DefineBool("debug", "debug");
  return f;
}

TEST(FlagSetTest, AcceptsTheGoForms) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> given;
    std::vector<std::string> rest;
  };
  // Given maps each flag that was set to its final value, with booleans shown as true or false. A
  // repeated flag keeps its last value, and a lone - is a plain argument that ends parsing.
  std::vector<Case> cases = {
      {{"-B", "prod"}, {{"B", "prod"}}, {}},
      {{"--B=dev"}, {{"B", "dev"}}, {}},
      {{"-B="}, {{"B", ""}}, {}},
      {{"-v", "-B", "prod"}, {{"B", "prod"}, {"v", "true"}}, {}},
      {{"-v=false", "-debug=1"}, {{"debug", "true"}, {"v", "false"}}, {}},
      {{"-B", "a", "-B", "b"}, {{"B", "b"}}, {}},
      {{"-B", "prod", "extra", "-v"}, {{"B", "prod"}}, {"extra", "-v"}},
      {{"--", "-v"}, {}, {"-v"}},
      {{"-", "-v"}, {}, {"-", "-v"}},
      {{"-wget", "-v"}, {{"wget", "-v"}}, {}},  // a text flag takes the next word whatever it is
  };
  for (const auto& c : cases) {
    FlagSet f = MakeFlags();
    ASSERT_EQ(f.Parse(c.args), FlagSet::Outcome::Ok) << c.args[0];
    EXPECT_EQ(f.Given(), c.given) << c.args[0];
    EXPECT_EQ(f.Rest(), c.rest) << c.args[0];
  }
}

TEST(FlagSetTest, ReportsErrorsWithTheirMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The messages match Go's word for word: -B at the end lacks its argument, while three dashes or
  // an empty name before = are syntax errors.
  std::vector<Case> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-B"}, "flag needs an argument: -B"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    FlagSet f = MakeFlags();
    EXPECT_EQ(f.Parse(c.args), FlagSet::Outcome::Error);
    EXPECT_EQ(f.Message(), c.message);
  }
  // Every spelling of help yields Help rather than Error.
  for (const char* help : {"-h", "-help", "--help"}) {
    FlagSet f = MakeFlags();
    EXPECT_EQ(f.Parse({help}), FlagSet::Outcome::Help);
  }
}

TEST(FlagSetTest, UsageListsFlagsInNameOrder) {
  // A one-letter boolean flag keeps its text on the same line after a tab. Every other flag gets
  // its text on an indented line, and text flags also show the word string.
  EXPECT_EQ(MakeFlags().Usage(),
            "Usage of ./agent:\n"
            "  -B string\n    \tworker mode\n"
            "  -debug\n    \tdebug\n"
            "  -v\tprint version\n"
            "  -wget string\n    \tdownload\n");
}

}  // namespace
}  // namespace agent::boot
