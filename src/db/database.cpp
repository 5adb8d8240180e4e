/*
 * Wraps one SQLite connection. Open configures it, Prepare binds positional parameters from the
 * Value variant, and Query steps a statement into Rows keyed by column name; Exec, Insert, Write,
 * Transaction, TableExists and Columns are all built on Query. Insert and Transaction hold mu_
 * while calling Exec, which locks it again in Query, so mu_ must allow the same thread to lock it
 * twice. One process-wide Database is installed with SetHandle and reached through Handle.
 */
#include "db/database.hpp"

#include <stdexcept>

#include "log/log.hpp"

namespace agent::db {

std::string Row::Text(const std::string& column) const {
  auto it = columns.find(column);
  if (it == columns.end()) return "";
  // Numbers are turned into text: 42 gives "42" and 1.5 gives "1.500000", since std::to_string
  // prints six decimals; missing or NULL columns give "".
  if (auto s = std::get_if<std::string>(&it->second)) return *s;
  if (auto i = std::get_if<std::int64_t>(&it->second)) return std::to_string(*i);
  if (auto d = std::get_if<double>(&it->second)) return std::to_string(*d);
  return "";
}

std::int64_t Row::Int(const std::string& column) const {
  auto it = columns.find(column);
  if (it == columns.end()) return 0;
  if (auto i = std::get_if<std::int64_t>(&it->second)) return *i;
  // Doubles are truncated toward zero (2.9 gives 2); text goes through stoll, so "12abc" gives 12,
  // while text that does not start with a number, or is out of range, gives 0.
  if (auto d = std::get_if<double>(&it->second)) return static_cast<std::int64_t>(*d);
  if (auto s = std::get_if<std::string>(&it->second)) {
    try {
      return std::stoll(*s);
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

bool Row::IsNull(const std::string& column) const {
  auto it = columns.find(column);
  // A column absent from the row counts as NULL.
  return it == columns.end() || std::holds_alternative<std::nullptr_t>(it->second);
}

utils::Result<std::unique_ptr<Database>> Database::Open(const std::string& path) {
  sqlite3* h = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may hand back a handle even on failure; its message is preferred, and the handle is
    // closed either way.
    utils::Error e("open " + path + ": " + (h ? sqlite3_errmsg(h) : sqlite3_errstr(rc)), rc);
    sqlite3_close(h);
    return utils::Fail(e);
  }
  std::unique_ptr<Database> db(new Database(h, path));
  // A locked database is retried for up to 10 seconds before a statement fails with SQLITE_BUSY.
  sqlite3_busy_timeout(h, 10000);
  // WAL lets readers go on while one task writes; NORMAL sync is safe with WAL.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=OFF"}) {
    if (auto r = db->Query(pragma); !r) return utils::Fail(r.error());
  }
  return db;
}

utils::Error Database::Write(const std::string& purpose, const std::string& sql, const std::vector<Value>& params) {
  utils::Error e = Exec(sql, params);
  // Failures are logged with their purpose and still returned to the caller.
  if (e) log::Error("store write failed (" + purpose + "):", e);
  return e;
}

// close_v2 defers the close until any statements still open are finalized.
Database::~Database() { sqlite3_close_v2(handle_); }

utils::Error Database::LastError(const std::string& what) {
  return utils::Error(what + ": " + sqlite3_errmsg(handle_), sqlite3_extended_errcode(handle_));
}

utils::Error Database::Prepare(const std::string& sql, const std::vector<Value>& params, sqlite3_stmt** stmt) {
  // Only the first statement in sql is prepared; any text after it is ignored.
  if (sqlite3_prepare_v2(handle_, sql.c_str(), static_cast<int>(sql.size()), stmt, nullptr) != SQLITE_OK)
    return LastError("prepare");
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers its parameters from 1.
    int idx = static_cast<int>(i + 1);
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>)
            return sqlite3_bind_null(*stmt, idx);
          else if constexpr (std::is_same_v<T, std::int64_t>)
            return sqlite3_bind_int64(*stmt, idx, v);
          else if constexpr (std::is_same_v<T, double>)
            return sqlite3_bind_double(*stmt, idx, v);
          else
            return sqlite3_bind_text(*stmt, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        },
        params[i]);
    if (rc != SQLITE_OK) {
      utils::Error e = LastError("bind");
      sqlite3_finalize(*stmt);
      *stmt = nullptr;
      return e;
    }
  }
  return utils::Error();
}

utils::Result<std::vector<Row>> Database::Query(const std::string& sql, const std::vector<Value>& params) {
  // The lock covers prepare, step and reading the columns, since sqlite3_errmsg reads the shared
  // connection's last error.
  std::lock_guard lock(mu_);
  sqlite3_stmt* stmt = nullptr;
  if (utils::Error e = Prepare(sql, params, &stmt)) return utils::Fail(e);
  std::vector<Row> rows;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      utils::Error e = LastError("step");
      sqlite3_finalize(stmt);
      return utils::Fail(e);
    }
    Row row;
    int n = sqlite3_column_count(stmt);
    for (int i = 0; i < n; ++i) {
      Value v;
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
          v = static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
          break;
        case SQLITE_FLOAT:
          v = sqlite3_column_double(stmt, i);
          break;
        case SQLITE_NULL:
          v = nullptr;
          break;
        default:
          // Text and blob columns both become std::string sized by the byte count, so embedded NUL
          // bytes are kept.
          v = std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      }
      // When a result has two columns with the same name, the later one's value is kept.
      row.columns[sqlite3_column_name(stmt, i)] = std::move(v);
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  return rows;
}

utils::Error Database::Exec(const std::string& sql, const std::vector<Value>& params) {
  auto r = Query(sql, params);
  return r ? utils::Error() : r.error();
}

utils::Result<std::int64_t> Database::Insert(const std::string& sql, const std::vector<Value>& params) {
  // The lock spans the insert and the rowid read, so another thread's insert cannot change the id
  // in between.
  std::lock_guard lock(mu_);
  if (utils::Error e = Exec(sql, params)) return utils::Fail(e);
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(handle_));
}

utils::Error Database::Transaction(const std::function<utils::Error(Database&)>& fn) {
  std::lock_guard lock(mu_);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, and mu_ keeps this process's other threads
  // out until the commit.
  if (utils::Error e = Exec("BEGIN IMMEDIATE")) return e;
  utils::Error e = fn(*this);
  if (!e) e = Exec("COMMIT");
  // A failed fn or COMMIT leads to a rollback; a failing rollback is only logged, and the first
  // error is returned.
  if (e) (void)Write("roll back", "ROLLBACK");
  return e;
}

bool Database::TableExists(const std::string& table) {
  auto rows = Query("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
  // A query error counts as the table not existing.
  return rows && !rows->empty();
}

std::vector<std::string> Database::Columns(const std::string& table) {
  std::vector<std::string> names;
  auto rows = Query("SELECT name FROM pragma_table_info(?)", {table});
  if (rows)
    for (const auto& r : *rows) names.push_back(r.Text("name"));
  return names;
}

namespace {
std::unique_ptr<Database> handle;
}

Database& Handle() {
  // Any use before SetHandle throws a logic_error.
  if (!handle) throw std::logic_error("the database is used before it was opened");
  return *handle;
}

// Installing a new handle destroys the previous Database, which closes its connection.
void SetHandle(std::unique_ptr<Database> db) { handle = std::move(db); }

}  // namespace agent::db
