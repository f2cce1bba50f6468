// The report as an .xlsx workbook: a summary sheet and one sheet per list of the report, values
// only, money as numbers in leones with a money format.
#pragma once

#include <string>
#include <string_view>

#include "app/money/report.hpp"
#include "core/error.hpp"

namespace vantolo::app {

class App;

inline constexpr std::string_view XLSX_CONTENT_TYPE =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// The sheets of `report` as the bytes of an .xlsx file; a writer failure is the "invalid"
// error "could not build the spreadsheet: ..." and leaves no file behind.
core::Result<std::string> report_workbook(const Report& report);

// The report of `request` (with the report's own checks and errors) as workbook bytes. The
// database is held only while the report is read, never while the workbook is written.
core::Result<std::string> report_xlsx(App& app, const ReportRequest& request);

}  // namespace vantolo::app
