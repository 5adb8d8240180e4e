/*
 * Reads and writes unit rows of the "tag" table through the shared database handle. syncTagDB
 * first looks up the row's fk_id by id and sn. It then either inserts every column the record
 * lists or updates all of them where that fk_id matches. The query helpers turn select results
 * into records or plain values, and a failed query gives the same result as an empty one.
 */
#include "publish/tag_store.hpp"

#include "boot/settings.hpp"
#include "db/database.hpp"
#include "log/log.hpp"
#include "utils/clock.hpp"

namespace agent::publish {

utils::Error syncTagDB(const db::Tag& task) {
  db::Database& db = db::Handle();
  db::Tag row = task;
  // The stored row never carries the task's BackupTag, because it is cleared on the copy before
  // the columns are taken.
  row.BackupTag.reset();
  std::int64_t key = 0;
  // A missing row, a failed query or an fk_id below 1 all leave key at 0, which leads to an
  // insert.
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
    auto inserted = db.Insert("insert into tag (" + columns + ") values (" + marks + ")", values);
    if (!inserted) {
      log::Error("fail to create db", inserted.error());
      return inserted.error();
    }
    return utils::Error();
  }
  std::string assignments;
  for (auto& [column, value] : row.ColumnValues()) {
    assignments += (assignments.empty() ? "" : ",") + column + " = ?";
    values.push_back(std::move(value));
  }
  // The key goes last, because the where clause holds the only placeholder after the assignments.
  values.emplace_back(key);
  utils::Error e = db.Exec("update tag set " + assignments + " where fk_id = ?", values);
  if (e) log::Error("fail to save db", e);
  return e;
}

std::vector<db::Tag> QueryTags(const std::string& sql, const std::vector<db::Value>& params) {
  std::vector<db::Tag> tags;
  if (auto rows = db::Handle().Query(sql, params))
    for (const auto& r : *rows) tags.push_back(db::Tag::FromRow(r));
  return tags;
}

db::Tag StoredTag(const std::string& id, const std::string& sn) {
  auto tags = QueryTags("select * from tag where id = ? and sn = ? limit 1", {id, sn});
  // With no row, or a failed query, the result is a default-constructed record.
  return tags.empty() ? db::Tag{} : tags.front();
}

std::vector<db::Vr> RunningVersions(const char* type) {
  std::vector<db::Vr> out;
  auto rows = db::Handle().Query(
      "select businessId,versionId,type from tag where type = ? and status = 1 and id <> 'agent' and sn = ?",
      {std::string(type), boot::Setting("Sn")});
  if (!rows) {
    log::Error("read deployed", type, rows.error());
    return out;
  }
  // Both ids are read as 64-bit integers and narrowed to 32 bits.
  for (const auto& r : *rows)
    out.push_back({static_cast<std::int32_t>(r.Int("businessId")), static_cast<std::int32_t>(r.Int("versionId"))});
  return out;
}

std::string StoredParam(const std::string& id, const std::string& sn) {
  auto rows = db::Handle().Query("select param from tag where id = ? and sn = ?", {id, sn});
  if (!rows || rows->empty()) return "";
  return rows->front().Text("param");
}

}  // namespace agent::publish
