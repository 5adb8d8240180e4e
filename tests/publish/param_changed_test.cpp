/*
 * Checks paramChanged, which compares newly sent parameter text with the stored text and returns
 * the text to use plus a flag for changed containers. It also checks makeValidParamMap, which
 * strips the members left out of that comparison. Each table case is checked on both results.
 */
#include "publish/param_changed.hpp"

#include <gtest/gtest.h>

namespace agent::publish {
namespace {

TEST(ParamChangedTest, ContainerChangesAndResynchronisation) {
  struct Case {
    std::string name, fresh, stored, expected;  // expected "" = the new text unchanged
    bool containers;
  };
  const std::string a = R"({"container":[{"name":"a"}],"port":1})";
  // When only ignored members differ (signal, instance_number, container, ignore_fields), the new
  // object comes back re-serialised with sorted keys and signal set to pubsync. Any other
  // difference, or text that is not a JSON object, returns the new text unchanged. The flag is
  // separate: it is set when a stored container's name is missing from the new list, or a stored
  // container has no name.
  std::vector<Case> cases = {
      {"a new business", a, "", "", false},
      {"container b dropped", a, R"({"container":[{"name":"a"},{"name":"b"}],"port":1})",
       R"({"container":[{"name":"a"}],"port":1,"signal":"pubsync"})", true},
      {"container c only added", R"({"container":[{"name":"a"},{"name":"c"}],"port":2})",
       R"({"container":[{"name":"a"}],"port":1})", "", false},
      {"a stored container without a name", a, R"({"container":[{"name":"a"},{"id":3}],"port":2})", "", true},
      {"only ignored members differ", R"({"port":1,"instance_number":3,"signal":"start"})",
       R"({"port":1,"instance_number":2,"signal":"stop"})", R"({"instance_number":3,"port":1,"signal":"pubsync"})", false},
      {"1 and 1.0 are the same number", R"({"port":1})", R"({"port":1.0})", R"({"port":1,"signal":"pubsync"})", false},
      {"a member that matters differs", R"({"port":1})", R"({"port":2})", "", false},
      {"stored text is not JSON", a, "{oops", "", false},
      {"new text is not an object", "[1]", a, "", false},
      {"nested ignore reaches into JSON text",
       R"({"ignore_fields":"cfg.ts","cfg":"{\"ts\":1,\"port\":1}"})",
       R"({"cfg":"{\"port\":1,\"ts\":2}"})",
       R"({"cfg":"{\"ts\":1,\"port\":1}","ignore_fields":"cfg.ts","signal":"pubsync"})", false},
      {"with ignore_fields the default list is compared",
       R"({"ignore_fields":"x","instance_number":3})", R"({"instance_number":2})", "", false},
      {"items with two dots or empty are skipped",
       R"({"ignore_fields":"a.b.c,,port","port":1,"a":"{}"})", R"({"port":2,"a":"{}"})",
       R"({"a":"{}","ignore_fields":"a.b.c,,port","port":1,"signal":"pubsync"})", false},
  };
  for (const auto& c : cases) {
    // A dotted item such as cfg.ts parses cfg's string as JSON and drops ts before comparing.
    // Giving ignore_fields replaces the default list, so instance_number 3 against 2 counts as a
    // change.
    auto [text, containers] = paramChanged(c.fresh, c.stored);
    EXPECT_EQ(text, c.expected.empty() ? c.fresh : c.expected) << c.name;
    EXPECT_EQ(containers, c.containers) << c.name;
  }
}

TEST(ParamChangedTest, ValidParamMapLeavesNestedTextAloneWhenItIsNotAnObject) {
  nlohmann::json params = {{"cfg", "not json"}, {"keep", 1}, {"signal", "x"}, {"ignore_fields", "cfg.ts"}};
  // signal and ignore_fields are removed; cfg is not JSON text, so cfg.ts cannot reach into it and
  // cfg stays.
  makeValidParamMap(params, "cfg.ts");
  EXPECT_EQ(params, (nlohmann::json{{"cfg", "not json"}, {"keep", 1}}));
}

}  // namespace
}  // namespace agent::publish
