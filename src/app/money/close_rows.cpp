// Reading one close by a two-parameter condition.
#include "app/money/close_rows.hpp"

namespace vantolo::app {

Result<DayClose> query_day_close_row(db::Stmt& st, std::string_view p1, std::string_view p2) {
  VANTOLO_TRY(check_params(st, 2));
  st.bind(1, p1).bind(2, p2);
  return first_row<DayClose>(st);
}

}  // namespace vantolo::app
