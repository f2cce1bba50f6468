// xlsb workbooks: BIFF12 records in the parts of a zip package.
#include "platform/sheets/zip_parts.hpp"

namespace vantolo::platform::sheets {

core::Result<SheetTable> read_xlsb(const ZipArchive&, const std::string&) {
  return core::fail(open_failure("xlsb workbooks are not read yet"));
}

}  // namespace vantolo::platform::sheets
