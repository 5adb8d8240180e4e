#include "publish/tag_store.hpp"

#include "db/database.hpp"
#include "log/log.hpp"
#include "utils/clock.hpp"

namespace agent::publish {

void syncTagDB(const db::Tag& task) {
  db::Database& db = db::Handle();
  db::Tag row = task;
  row.BackupTag.reset();
  std::int64_t key = 0;
  if (auto found = db.Query("select fk_id from tag where id = ? and sn = ?", {row.Id, row.Sn}); found && !found->empty())
    key = found->front().Int("fk_id");
  row.Create_time = utils::UnixNow();

  std::vector<db::Value> values;
  std::string sql;
  if (key < 1) {
    std::string columns, marks;
    for (auto& [column, value] : row.ColumnValues()) {
      columns += (columns.empty() ? "" : ",") + column;
      marks += marks.empty() ? "?" : ",?";
      values.push_back(std::move(value));
    }
    if (auto inserted = db.Insert("insert into tag (" + columns + ") values (" + marks + ")", values); !inserted)
      log::Error("fail to create db", inserted.error());
    return;
  }
  std::string assignments;
  for (auto& [column, value] : row.ColumnValues()) {
    assignments += (assignments.empty() ? "" : ",") + column + " = ?";
    values.push_back(std::move(value));
  }
  values.emplace_back(key);
  if (utils::Error e = db.Exec("update tag set " + assignments + " where fk_id = ?", values))
    log::Error("fail to save db", e);
}

db::Tag StoredTag(const std::string& id, const std::string& sn) {
  auto rows = db::Handle().Query("select * from tag where id = ? and sn = ? limit 1", {id, sn});
  if (!rows || rows->empty()) return {};
  return db::Tag::FromRow(rows->front());
}

std::string StoredParam(const std::string& id, const std::string& sn) {
  auto rows = db::Handle().Query("select param from tag where id = ? and sn = ?", {id, sn});
  if (!rows || rows->empty()) return "";
  return rows->front().Text("param");
}

}  // namespace agent::publish
