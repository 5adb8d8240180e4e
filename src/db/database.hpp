// The worker's SQLite store: one process-wide handle shared by every task. Statements take
// their values as bound parameters only; a transaction holds the handle for its whole span so
// statements of other tasks never land inside it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "utils/error.hpp"

namespace agent::db {

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// One result row, by column name.
class Row {
 public:
  std::map<std::string, Value> columns;
  std::string Text(const std::string& column) const;        // "" for NULL
  std::int64_t Int(const std::string& column) const;        // 0 for NULL
  bool IsNull(const std::string& column) const;
};

class Database {
 public:
  // Opens (creating) the file in WAL mode with a busy time-out, so that several tasks and
  // processes can write without "database is locked".
  static utils::Result<std::unique_ptr<Database>> Open(const std::string& path);
  ~Database();

  [[nodiscard]] utils::Error Exec(const std::string& sql, const std::vector<Value>& params = {});
  [[nodiscard]] utils::Result<std::vector<Row>> Query(const std::string& sql, const std::vector<Value>& params = {});
  // Runs an INSERT and returns the rowid it assigned.
  [[nodiscard]] utils::Result<std::int64_t> Insert(const std::string& sql, const std::vector<Value>& params = {});
  // A write whose failure the caller does not act on: the failure is logged with what the
  // write was for, so a full disk or a broken table never goes unseen. Returns the error.
  utils::Error Write(const std::string& purpose, const std::string& sql, const std::vector<Value>& params = {});

  // Runs fn inside BEGIN IMMEDIATE ... COMMIT; any error from fn or the commit rolls back.
  utils::Error Transaction(const std::function<utils::Error(Database&)>& fn);

  bool TableExists(const std::string& table);
  std::vector<std::string> Columns(const std::string& table);
  const std::string& Path() const { return path_; }

 private:
  explicit Database(sqlite3* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  utils::Error Prepare(const std::string& sql, const std::vector<Value>& params, sqlite3_stmt** stmt);
  utils::Error LastError(const std::string& what);

  sqlite3* handle_;
  std::string path_;
  std::recursive_mutex mu_;
};

// The process-wide handle opened by Init. Using it before Init is a programming error.
Database& Handle();
void SetHandle(std::unique_ptr<Database> db);  // Init, and tests

}  // namespace agent::db
