// xls workbooks: a compound file holding a BIFF8 workbook stream.
#include "platform/sheets/reader.hpp"

namespace vantolo::platform::sheets {

core::Result<SheetTable> read_xls_workbook(std::string_view) {
  return core::fail(open_failure(UNKNOWN_FORMAT));
}

}  // namespace vantolo::platform::sheets
