// Run at build time: applies every schema step to an empty database in memory and writes the
// C++ source of db::fresh_schema(), the statements that make the schema they end with. It
// refuses (and the build stops) when the steps leave any row behind, since the statements carry
// the schema only.
#include <cstdio>
#include <fstream>
#include <string>

#include "core/log.hpp"
#include "db/db.hpp"
#include "db/fresh_schema.hpp"
#include "db/migrations.hpp"
#include "db/query.hpp"

using namespace vantolo;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vantolo_fresh_schema OUT.cpp\n");
    return 2;
  }
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "vantolo_fresh_schema: %s\n", why.c_str());
    return 1;
  };
  core::set_log_sinks({});  // the build's output is no place for each applied step
  auto db = db::Db::open(":memory:");
  if (!db) return fail(db.error().message());
  if (auto s = db->exec("PRAGMA foreign_keys = OFF;"); !s) return fail(s.error().message());
  if (auto s = db::run_migrations(*db, db::MIGRATIONS(), 0); !s) return fail(s.error().message());

  // The engine makes "sqlite_sequence" itself with the first AUTOINCREMENT table, and the
  // indexes of UNIQUE and PRIMARY KEY constraints (no text) with their tables.
  auto entries = db::query_all<std::string>(
      *db, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name <> 'sqlite_sequence' "
           "ORDER BY rowid");
  if (!entries) return fail(entries.error().message());
  auto tables = db::query_all<std::string>(
      *db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  if (!tables) return fail(tables.error().message());
  for (const auto& t : *tables) {
    auto rows = db->query_int("SELECT count(*) FROM \"" + t + "\"");
    if (!rows) return fail(rows.error().message());
    if (rows->value_or(0) != 0) return fail("the steps leave rows in " + t);
  }

  std::string sql;
  for (const auto& e : *entries) sql.append(e).append(";\n");
  const std::string delimiter = "vantolo_schema";
  if (sql.find(")" + delimiter + "\"") != std::string::npos)
    return fail("the schema's text holds the raw string's end");

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << "// Made at build time by src/main/fresh_schema.cpp from the schema steps.\n"
      << "#include \"db/fresh_schema.hpp\"\n"
      << "namespace vantolo::db {\n"
      << "FreshSchema fresh_schema() {\n"
      << "  return {" << db::SCHEMA_VERSION << ", R\"" << delimiter << "(" << sql << ")"
      << delimiter << "\"};\n"
      << "}\n"
      << "}  // namespace vantolo::db\n";
  out.close();
  if (!out) return fail(std::string("cannot write ") + argv[1]);
  return 0;
}
