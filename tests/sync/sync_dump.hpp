// Every synced row of a till or of the sync service, as it travels, for tests that compare
// them whole.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "sync_fixture.hpp"

namespace vantolo::sync::test {

// Every synced row, keyed by table and id, as it travels. A close that lost to another close of
// its date stays removed on the till that made it, and nowhere else: removed closes are left out.
using Dump = std::map<std::string, std::string>;

inline bool kept_in_dump(const std::string& table, const core::DataObject& data) {
  if (table != "day_closes") return true;
  auto deleted = data.find("deleted_at");
  return deleted == data.end() || deleted->second.is_null();
}

inline Dump dump_till(Till& till) {
  Dump out;
  auto g = till.shared->lock();
  for (const auto& t : core::SYNC_TABLES) {
    auto ids = db::query_all<std::string>(g.conn(), fmt::format("SELECT id FROM {}", t.name));
    EXPECT_TRUE(ids);
    for (const auto& id : *ids) {
      std::optional<core::DataObject> row = read_push_row(g.conn(), t, id).value_or(std::nullopt);
      if (!row) {
        ADD_FAILURE() << t.name << " " << id << " cannot be read";
        continue;
      }
      if (kept_in_dump(std::string(t.name), *row))
        out[std::string(t.name) + " " + id] = core::write_data_object(*row);
    }
  }
  return out;
}

inline Dump dump_service(testing::Hub& hub) {
  std::vector<std::optional<std::string>> lines;
  if (hub.kind == testing::StoreKind::Postgres) {
    lines = hub.pg->look.column("SELECT tbl || ' ' || id || ' ' || data::text FROM sync_rows");
  } else {
    auto db = hub.look();
    auto all =
        db::query_all<std::string>(db, "SELECT tbl || ' ' || id || ' ' || data FROM hub_rows");
    EXPECT_TRUE(all);
    for (auto& l : *all) lines.emplace_back(std::move(l));
  }
  Dump out;
  for (const auto& line : lines) {
    if (!line) continue;
    size_t first = line->find(' '), second = line->find(' ', first + 1);
    std::string table = line->substr(0, first);
    auto data = core::read_data_object(std::string_view(*line).substr(second + 1));
    EXPECT_TRUE(data) << *line;
    if (data && kept_in_dump(table, *data))
      out[line->substr(0, second)] = core::write_data_object(*data);
  }
  return out;
}

// The first difference between two dumps, for the failure message.
inline std::string first_difference(const Dump& a, const Dump& b) {
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end()) return fmt::format("only on the first: {} {}", k, v);
    if (it->second != v) return fmt::format("{}\n  {}\n  {}", k, v, it->second);
  }
  for (const auto& [k, v] : b)
    if (!a.contains(k)) return fmt::format("only on the second: {} {}", k, v);
  return "";
}

}  // namespace vantolo::sync::test
