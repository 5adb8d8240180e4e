#include "db/schema.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "db/records.hpp"
#include "db_fixture.hpp"
#include "log/log.hpp"
#include "support/captured_log.hpp"

namespace agent::db {
namespace {

using SchemaTest = DbFixture;

// Each column becomes "name TYPE[ NOT NULL][ PK]", for example "fk_id INTEGER PK". The type is
// upper-cased so the case an old schema declared does not matter.
std::vector<std::string> ColumnsWithTypes(Database& db, const std::string& table) {
  std::vector<std::string> out;
  // "notnull" is quoted because NOTNULL is an SQLite keyword, and it is aliased to nn for reading
  // back.
  auto rows = db.Query("SELECT name, type, \"notnull\" AS nn, pk FROM pragma_table_info(?)", {table}).value();
  for (const auto& r : rows)
  {
    std::string type = r.Text("type");
    // Each char is cast to unsigned char before toupper, since passing a negative char value to
    // toupper is undefined.
    for (auto& ch : type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    out.push_back(r.Text("name") + " " + type + (r.Int("nn") ? " NOT NULL" : "") + (r.Int("pk") ? " PK" : ""));
  }
  return out;
}

TEST_F(SchemaTest, FreshFileGetsTheThreeTablesWithEveryColumn) {
  Init();
  EXPECT_EQ(ColumnsWithTypes(Handle(), "tag"),
            (std::vector<std::string>{"fk_id INTEGER PK", "id VARCHAR(32) NOT NULL", "name VARCHAR(32)",
                                      "sn VARCHAR(64) NOT NULL", "version VARCHAR(512) NOT NULL", "param TEXT",
                                      "checksum VARCHAR(64) NOT NULL", "type VARCHAR(32)", "status INT NOT NULL",
                                      "businessId INT", "versionId INT", "create_time INTEGER NOT NULL",
                                      "deploy_url TEXT", "deploy_md5 TEXT", "deploy_bin_md5 TEXT", "task_id TEXT",
                                      "signal TEXT", "need_report INTEGER", "fanout TEXT", "is_check INTEGER",
                                      "check_content TEXT"}));
  EXPECT_EQ(ColumnsWithTypes(Handle(), "task_record"),
            (std::vector<std::string>{"fk_id INTEGER PK", "id VARCHAR(32) NOT NULL", "sn VARCHAR(64) NOT NULL",
                                      "signal VARCHAR(32) NOT NULL", "tag VARCHAR(32) NOT NULL",
                                      "version VARCHAR(512) NOT NULL", "status INTEGER NOT NULL",
                                      "report_status INT NOT NULL", "need_report INT NOT NULL",
                                      "create_time INTEGER NOT NULL"}));
  EXPECT_EQ(ColumnsWithTypes(Handle(), "flow"),
            (std::vector<std::string>{"fk_id INTEGER PK", "checksum VARCHAR(64) NOT NULL"}));
  auto sql = Rows("SELECT sql FROM sqlite_master WHERE name = 'tag'");
  EXPECT_NE(sql[0].Text("sql").find("AUTOINCREMENT"), std::string::npos);
}

// The old tag table has no fk_id. Init must rebuild it and copy all three rows, including an
// 80-character name and a NULL sn.
TEST_F(SchemaTest, OldTableWithoutKeyIsConvertedKeepingEveryRow) {
  const std::string longName(80, 'n');
  Seed("CREATE TABLE tag (id varchar(32) NOT NULL, sn varchar(64), version varchar(512), checksum varchar(64),"
       " status int, create_time INTEGER, name varchar(32));"
       "INSERT INTO tag VALUES ('agent', 'SN1', '0.2.40', 'abc', 1, 100, NULL);"
       "INSERT INTO tag VALUES ('biz1', NULL, 'v1', NULL, 1, 200, '" + longName + "');"
       "INSERT INTO tag VALUES ('plug', 'SN1', 'v2', 'x', 0, 300, '/p');");
  Init();
  auto rows = Rows("SELECT * FROM tag ORDER BY fk_id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Text("id"), "agent");
  EXPECT_EQ(rows[1].Text("name"), longName);  // declared lengths are not enforced
  EXPECT_EQ(rows[1].Text("sn"), "");           // NULL in a column that is now NOT NULL
  EXPECT_EQ(rows[2].Int("create_time"), 300);
  // The new keys are consecutive in the old row order: the third row's key is the first row's plus
  // 2.
  EXPECT_EQ(rows[0].Int("fk_id") + 2, rows[2].Int("fk_id"));
  EXPECT_TRUE(rows[0].IsNull("check_content"));
  // The temporary copy table must be gone once the conversion succeeds.
  EXPECT_FALSE(Handle().TableExists("tag_temp"));
  EXPECT_EQ(Handle().Columns("tag").size(), TagTable().columns.size());
}

// Even an empty old table is rebuilt; the test expects the logged "[error] [result <nil>]" line
// and a table with the full column set and no rows.
TEST_F(SchemaTest, EmptyOldTableLogsResultAndGetsTheNewSchema) {
  Seed("CREATE TABLE task_record (id varchar(32), sn varchar(64));");
  testing::CapturedLog log;
  Init();
  EXPECT_NE(log.Text().find("[error] [result <nil>]"), std::string::npos) << log.Text();
  EXPECT_EQ(Handle().Columns("task_record").size(), TaskRecordTable().columns.size());
  EXPECT_TRUE(Rows("SELECT * FROM task_record").empty());
}

TEST_F(SchemaTest, AFailedWriteIsLoggedWithItsPurpose) {
  Init();
  testing::CapturedLog log;
  // The trigger makes every insert into flow abort with the message 'disk full'. Exec returning
  // falsy means the trigger was created.
  ASSERT_FALSE(Handle().Exec("CREATE TRIGGER refuse BEFORE INSERT ON flow BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  // Write returns a truthy error here, and its log line carries both the given purpose and the
  // step error.
  EXPECT_TRUE(Handle().Write("record the flow", "INSERT INTO flow (checksum) VALUES ('x')"));
  EXPECT_NE(log.Text().find("[error] [store write failed (record the flow): step: disk full]"), std::string::npos) << log.Text();
}

// This tag already has fk_id, so it is kept and only the missing columns are added. Keys 7 and 9
// survive, check_content reads NULL, and create_time reads 0.
TEST_F(SchemaTest, NewerColumnsAreAddedKeepingRowsAndKeys) {
  Seed("CREATE TABLE tag (fk_id integer PRIMARY KEY AUTOINCREMENT, id varchar(32) NOT NULL, sn varchar(64) NOT NULL,"
       " version varchar(512) NOT NULL, checksum varchar(64) NOT NULL);"
       "INSERT INTO tag (fk_id, id, sn, version, checksum) VALUES (7, 'a', 's', 'v', 'c'), (9, 'b', 's', 'v', 'c');");
  Init();
  auto rows = Rows("SELECT fk_id, id, check_content, create_time, status FROM tag ORDER BY fk_id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Int("fk_id"), 7);
  EXPECT_EQ(rows[1].Int("fk_id"), 9);
  EXPECT_TRUE(rows[0].IsNull("check_content"));
  EXPECT_EQ(rows[1].Int("create_time"), 0);
  EXPECT_EQ(Handle().Columns("tag").size(), TagTable().columns.size());
}

// Both old rows have id 'dup', so copying them into tag_temp breaks its UNIQUE key. Init must log
// the failure, keep tag with both rows, and leave tag_temp empty.
TEST_F(SchemaTest, AFailedConversionLeavesTheOldTableAsItWas) {
  // A leftover temporary table whose unique key the old rows break: the copy fails.
  Seed("CREATE TABLE tag (id varchar(32), sn varchar(64));"
       "INSERT INTO tag VALUES ('dup', 's1'), ('dup', 's2');"
       "CREATE TABLE tag_temp (fk_id integer PRIMARY KEY AUTOINCREMENT, id varchar(32) UNIQUE);");
  testing::CapturedLog log;
  Init();
  EXPECT_NE(log.Text().find("fail to copy rows"), std::string::npos) << log.Text();
  auto rows = Rows("SELECT id, sn FROM tag ORDER BY rowid");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Text("sn"), "s2");
  EXPECT_TRUE(Rows("SELECT * FROM tag_temp").empty());
}

// Each of 8 threads does 100 inserts and then updates each new row. A failure is a missing id or a
// truthy update error, and all 800 rows must end with status 1.
TEST_F(SchemaTest, ManyThreadsWriteAtOnce) {
  Init();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        auto id = Handle().Insert(
            "INSERT INTO task_record (id, sn, signal, tag, version, create_time) VALUES (?, 'SN', 'start', ?, 'v', ?)",
            {std::string("t") + std::to_string(t), std::string("tag") + std::to_string(i), std::int64_t{i}});
        if (!id || Handle().Exec("UPDATE task_record SET status = 1 WHERE fk_id = ?", {*id})) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Rows("SELECT COUNT(*) AS n FROM task_record WHERE status = 1")[0].Int("n"), 800);
}

// The directory does not exist, so Init throws PanicError, and ReplacedStore stays empty because
// no existing file was moved aside.
TEST_F(SchemaTest, AStoreThatCannotBeMadeEndsTheWorker) {
  boot::MutableFacts().agentDir = dir / "no/such/dir";  // nowhere to create the file
  EXPECT_THROW(Init(), log::PanicError);
  EXPECT_EQ(ReplacedStore(), "");  // nothing was damaged, nothing moved
}

}  // namespace
}  // namespace agent::db
