// A fresh agent directory with agent.db opened by Init, for store tests.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "boot/startup_facts.hpp"
#include "db/database.hpp"
#include "db/schema.hpp"
#include "support/temp_dir.hpp"

namespace agent::db {

class DbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    boot::MutableFacts().agentDir = dir.path();
    boot::MutableFacts().rootDir = dir.path();
  }
  void TearDown() override { SetHandle(nullptr); }

  // Runs SQL on the file directly, as an older agent would have left it.
  void Seed(const std::string& sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "agent.db").c_str(), &h), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(h);
  }

  std::vector<Row> Rows(const std::string& sql) { return Handle().Query(sql).value(); }

  testing::TempDir dir;
};

}  // namespace agent::db
