// The rows of the date-range report: the report itself, which phones may read too and which is
// answered beside the command thread (a year's report reads for a while), and its workbook,
// which only the window downloads, answered as the file's bytes rather than JSON.
#include "app/money/report.hpp"
#include "app/money/report_xlsx.hpp"
#include "commands/binder.hpp"
#include "commands/table.hpp"

namespace vantolo::commands {

namespace {

// Runs on the runtime's pool: the report is read under the lock, the workbook written without.
core::Result<RawReply> report_xlsx_reply(app::App& app, app::ReportRequest request) {
  auto bytes = VANTOLO_TRY(app::report_xlsx(app, request));
  return RawReply{std::string(app::XLSX_CONTENT_TYPE), std::move(bytes)};
}

}  // namespace

void add_report_commands(std::vector<CommandRow>& rows) {
  using enum Kind;
  using enum Reach;
  rows.insert(rows.end(), {
                              command<app::report>("report", LongRead, Phones,
                                                   arg<app::ReportRequest>("request")),
                              command<report_xlsx_reply>("report_xlsx", Task, WindowOnly,
                                                         arg<app::ReportRequest>("request")),
                          });
}

}  // namespace vantolo::commands
