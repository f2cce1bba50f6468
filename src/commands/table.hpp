// The command table, assembled from each area's rows.
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"

namespace vantolo::commands {

void add_core_commands(std::vector<CommandRow>& rows);
void add_backup_commands(std::vector<CommandRow>& rows);
// list_items and the catalogue's edits, which the interface lists before the stock's rows.
void add_catalogue_commands(std::vector<CommandRow>& rows);
void add_stock_commands(std::vector<CommandRow>& rows);
// restart_app, which the interface lists last.
void add_printer_commands(std::vector<CommandRow>& rows);
void add_restart_command(std::vector<CommandRow>& rows);
// complete_sale and get_sale, which the interface lists after the printer's rows.
void add_sale_commands(std::vector<CommandRow>& rows);
// The day's sales, finding a sale, voids and returns, listed after get_sale.
void add_undo_commands(std::vector<CommandRow>& rows);
// print_receipt, which the interface lists after the sale's returns.
void add_receipt_print_command(std::vector<CommandRow>& rows);
// The customers, which the interface lists after print_receipt.
void add_customer_commands(std::vector<CommandRow>& rows);
void add_back_office_commands(std::vector<CommandRow>& rows);
void add_report_commands(std::vector<CommandRow>& rows);
void add_import_commands(std::vector<CommandRow>& rows);
// Linking the till to a shop, syncing and the shop's devices.
void add_sync_commands(std::vector<CommandRow>& rows);
void add_hosting_commands(std::vector<CommandRow>& rows);
// The link to the maker's service.
void add_orrinde_commands(std::vector<CommandRow>& rows);

}  // namespace vantolo::commands
