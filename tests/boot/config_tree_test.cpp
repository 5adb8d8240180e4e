/*
 * Exercises ConfigTree, which parses YAML-style text into a tree of maps, lists and typed scalars,
 * looks settings up by dotted keys whatever their letter case, and merges one tree over another.
 */
#include "boot/config_tree.hpp"

#include <gtest/gtest.h>

namespace agent::boot {
namespace {

TEST(ConfigTreeTest, DottedKeysIgnoreLetterCaseAndScalarsKeepTheirKind) {
  // The input mixes block and flow maps, a flow list, a quoted scalar, a number, a boolean, a
  // decimal and an empty value, so one tree covers every scalar kind.
  auto tree = ConfigTree::Parse(R"(
Sock:
  AgentDeamon: run/d.sock
mqtt:
  topicPrefix: "tarn_"
  hosts: [a:1, b:2]
platform: 7
info: {Mode: arm32, isNeedAi: 1, flag: true, ratio: 1.50, quoted: "1", empty: }
)");
  ASSERT_TRUE(tree) << tree.error().Text();
  EXPECT_EQ(tree->Text("sock.agentdeamon"), "run/d.sock");
  EXPECT_EQ(tree->Text("SOCK.AGENTDEAMON"), "run/d.sock");
  EXPECT_EQ(tree->Text("mqtt.topicPrefix"), "tarn_");
  EXPECT_EQ(tree->Strings("mqtt.hosts"), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(tree->Text("platform"), std::nullopt);  // a number, not a text
  // String renders any scalar as text, whereas Text answers only for scalars that were text to
  // begin with.
  EXPECT_EQ(tree->String("platform"), "7");
  EXPECT_EQ(tree->Find("sock")->kind, ConfigNode::Kind::Map);
  EXPECT_FALSE(tree->Has("sock.agent"));
  auto info = tree->TextMap("info");
  // Keys come back lower-cased, the decimal 1.50 is rendered as 1.5, and a value left empty
  // becomes an empty string.
  EXPECT_EQ(info, (std::map<std::string, std::string>{
                      {"mode", "arm32"}, {"isneedai", "1"}, {"flag", "true"}, {"ratio", "1.5"}, {"quoted", "1"}, {"empty", ""}}));
}

TEST(ConfigTreeTest, MergeReplacesValuesAndMergesMapsMemberByMember) {
  auto base = ConfigTree::Parse("mq: {hosts: [a], user: u}\ninfo: {mode: x}\n");
  auto over = ConfigTree::Parse("MQ: {Hosts: [b, c]}\ninfo: 3\n");
  ASSERT_TRUE(base && over);
  // Maps are merged member by member even when their key case differs, as MQ over mq shows; a list
  // or scalar simply replaces what it lands on, including a whole map such as info.
  base->MergeOver(*over);
  EXPECT_EQ(base->Strings("mq.hosts"), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(base->Text("mq.user"), "u");
  EXPECT_EQ(base->String("info"), "3");
}

TEST(ConfigTreeTest, RejectsWhatIsNotAMapOfSettings) {
  // Empty input counts as an empty map; bare text, an unclosed list and bytes that are not valid
  // text are all rejected.
  EXPECT_TRUE(ConfigTree::Parse(""));
  EXPECT_FALSE(ConfigTree::Parse("just text"));
  EXPECT_FALSE(ConfigTree::Parse("a: [unclosed"));
  EXPECT_FALSE(ConfigTree::Parse(std::string("\x8f\x01\xff: \x00\x13", 7)));
}

}  // namespace
}  // namespace agent::boot
