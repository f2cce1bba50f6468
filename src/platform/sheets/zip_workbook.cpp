// Workbooks in a zip container: xlsx, xlsb and ods.
#include "platform/sheets/reader.hpp"

namespace vantolo::platform::sheets {

core::Result<SheetTable> read_zip_workbook(std::string_view) {
  return core::fail(open_failure(UNKNOWN_FORMAT));
}

}  // namespace vantolo::platform::sheets
