/*
 * Tests the Tag record's three forms: JSON messages read by FromJson, JSON written by ToJson, and
 * table rows written through ColumnValues and read back by FromRow. FromJson matches keys without
 * regard to case and rejects values of the wrong type with an error naming the key. The row test
 * uses DbFixture's fresh store.
 */
#include <gtest/gtest.h>

#include "db/records.hpp"
#include "db_fixture.hpp"

namespace agent::db {
namespace {

// "TAG" fills Id, "dockerparamstr" fills Param and "ScriptType" fills Type. The value 3.0 is
// accepted as the integer VersionId, the unknown key is ignored, and a null version reads as "".
TEST(TagTest, ReadsMessageKeysWithoutRegardToCase) {
  auto tag = Tag::FromJson(nlohmann::json::parse(R"({
    "TAG": "biz1", "Sn": "SN1", "dockerparamstr": "{\"a\":1}", "ScriptType": "business", "businessId": 12,
    "versionId": 3.0, "taskId": "t-9", "SIGNAL": "start", "needReport": 1, "scriptUrl": "http://x/p.zip",
    "unknown": [1, 2], "version": null})"));
  ASSERT_TRUE(tag) << tag.error().Text();
  EXPECT_EQ(tag->Id, "biz1");
  EXPECT_EQ(tag->Sn, "SN1");
  EXPECT_EQ(tag->Param, "{\"a\":1}");
  EXPECT_EQ(tag->Type, "business");
  EXPECT_EQ(tag->BusinessId, 12);
  EXPECT_EQ(tag->VersionId, 3);
  EXPECT_EQ(tag->Signal, "start");
  EXPECT_EQ(tag->NeedReport, 1);
  EXPECT_EQ(tag->ScriptUrl, "http://x/p.zip");
  EXPECT_EQ(tag->Version, "");
}

TEST(TagTest, WrongTypesAreErrorsNamingTheKey) {
  // Rejected inputs include a string for an integer, a number for a string, 2^32 for status, a
  // fraction, and a non-object. They also include doubles outside the int64 range: 9.3e18 exceeds
  // 2^63, about 9.22e18.
  for (const char* text : {R"({"businessId": "12"})", R"({"tag": 5})", R"({"status": 4294967296})",
                           R"({"versionId": 1.5})", R"([1])",
                           R"({"businessId": 1e300})", R"({"businessId": -1e300})", R"({"businessId": 9.3e18})"}) {
    auto tag = Tag::FromJson(nlohmann::json::parse(text));
    EXPECT_FALSE(tag) << text;
  }
  EXPECT_NE(Tag::FromJson(nlohmann::json::parse(R"({"businessId": "12"})")).error().Text().find("businessId"),
            std::string::npos);
}

// ToJson emits 28 keys starting with FkID and omits BackupTag; ImageUrl survives a dump and parse
// through FromJson.
TEST(TagTest, MessageFormCarriesEveryFieldButTheBackup) {
  Tag tag;
  tag.Id = "agent";
  tag.ImageUrl = "http://i";
  tag.BackupTag = std::make_shared<Tag>();
  nlohmann::ordered_json j = tag.ToJson();
  EXPECT_EQ(j.size(), 28u);
  EXPECT_EQ(j.begin().key(), "FkID");
  EXPECT_EQ(j["tag"], "agent");
  EXPECT_EQ(j["imageUrl"], "http://i");
  EXPECT_FALSE(j.contains("BackupTag"));
  auto back = Tag::FromJson(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ImageUrl, "http://i");
}

using TagRowTest = DbFixture;

// The 60-character Name is stored even though the column is declared VARCHAR(32). ScriptUrl is not
// among the column values, so it reads back empty, and the first row in a fresh table gets FkID 1.
TEST_F(TagRowTest, RowsRoundTripThroughTheTable) {
  Init();
  Tag tag;
  tag.Id = "p1";
  tag.Sn = "SN";
  tag.Name = std::string(60, '/');
  tag.Create_time = 1700000000;
  tag.BusinessId = -5;
  tag.ScriptUrl = "not stored";
  std::string cols, marks;
  std::vector<Value> values;
  for (auto& [c, v] : tag.ColumnValues()) {
    cols += (cols.empty() ? "`" : ", `") + c + "`";
    marks += marks.empty() ? "?" : ", ?";
    values.push_back(v);
  }
  ASSERT_TRUE(Handle().Insert("INSERT INTO tag (" + cols + ") VALUES (" + marks + ")", values));
  Tag read = Tag::FromRow(Rows("SELECT * FROM tag")[0]);
  EXPECT_EQ(read.FkID, 1);
  EXPECT_EQ(read.Name, tag.Name);
  EXPECT_EQ(read.Create_time, 1700000000);
  EXPECT_EQ(read.BusinessId, -5);
  EXPECT_EQ(read.ScriptUrl, "");
}

}  // namespace
}  // namespace agent::db
