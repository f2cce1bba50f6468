// Every command's row, in the order the interface lists them.
#include "commands/table.hpp"

namespace vantolo::commands {

std::span<const CommandRow> command_table() {
  // Built once, on the first call, and never changed afterwards, so the returned span stays valid
  // for later callers. Language rules make this first build happen once even when threads race.
  // The order of calls sets the order of rows.
  static const std::vector<CommandRow> rows = [] {
    std::vector<CommandRow> r;
    add_core_commands(r);
    add_backup_commands(r);
    add_restart_command(r);
    add_catalogue_commands(r);
    add_stock_commands(r);
    add_printer_commands(r);
    add_sale_commands(r);
    add_undo_commands(r);
    add_receipt_print_command(r);
    add_customer_commands(r);
    add_back_office_commands(r);
    add_report_commands(r);
    add_import_commands(r);
    add_sync_commands(r);
    add_hosting_commands(r);
    add_orrinde_commands(r);
    return r;
  }();
  return rows;
}

}  // namespace vantolo::commands
