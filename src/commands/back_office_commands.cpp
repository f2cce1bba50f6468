// The rows of the back office: the close of day, expenses and suppliers. Phones reach them all
// through the main computer; the operations check the session and permission themselves.
#include "app/money/close.hpp"
#include "app/money/money_out.hpp"
#include "commands/binder.hpp"
#include "commands/table.hpp"

namespace vantolo::commands {

// Appends one row for each command to the end of the caller's table, leaving the rows already
// there as they were. Each command<> call binds an operation at compile time to the handler that
// reads its arguments by key, calls it and writes its reply. Nothing here looks for a name already
// in the table, so a second call on the same vector would add every row again.
void add_back_office_commands(std::vector<CommandRow>& rows) {
  using enum Kind;
  using enum Reach;
  using std::optional;
  using std::string;
  // The arguments follow the operation's parameter order, since the handler passes them by
  // position. The build checks their count, and a type that cannot convert fails to compile, but
  // two of the same type can be swapped unnoticed: explain_close reads "id" and "text" both as
  // strings.
  rows.insert(
      rows.end(),
      {
          command<app::close_status>("close_status", Immediate, Phones),
          command<app::close_preview>("close_preview", Immediate, Phones, arg<int64_t>("counted"),
                                      arg<optional<int64_t>>("openingFloat")),
          command<app::close_day>("close_day", Immediate, Phones, arg<app::CloseInput>("input")),
          command<app::explain_close>("explain_close", Immediate, Phones, arg<string>("id"),
                                      arg<string>("text")),
          command<app::expenses_today>("expenses_today", Immediate, Phones),
          command<app::add_expense>("add_expense", Immediate, Phones,
                                    arg<app::NewExpenseInput>("input")),
          command<app::cancel_expense>("cancel_expense", Immediate, Phones, arg<string>("id")),
          command<app::list_suppliers>("list_suppliers", Immediate, Phones),
          command<app::get_supplier>("get_supplier", Immediate, Phones, arg<string>("id")),
          command<app::save_supplier>("save_supplier", Immediate, Phones,
                                      arg<optional<string>>("id"),
                                      arg<app::SupplierInput>("supplier"), arg<bool>("active")),
          command<app::add_supplier_entry>("add_supplier_entry", Immediate, Phones,
                                           arg<app::NewEntryInput>("input")),
          command<app::cancel_supplier_entry>("cancel_supplier_entry", Immediate, Phones,
                                              arg<string>("id")),
      });
}

}  // namespace vantolo::commands
