// The schema a new database ends with after every step, made from the steps when the program is
// built (by src/main/write_fresh_schema.cpp), so a new database is made without replaying the
// steps' changes to tables it has only just made.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantolo::db {

struct FreshSchema {
  int64_t version = 0;
  // The statements that make every schema entry, in the order the engine keeps them.
  std::string_view sql;
};

// Defined by the generated library vantolo_db_fresh_schema.
FreshSchema fresh_schema();

}  // namespace vantolo::db
