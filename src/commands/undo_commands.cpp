// The rows of the sales screen after a sale: the day's sales and summary, finding a sale by its
// receipt number, voids and returns. Phones reach them all through the main computer; the
// operations check the session, and the owner's PIN of a cashier, themselves.
#include "app/sales/sales_list.hpp"
#include "app/sales/undo.hpp"
#include "commands/binder.hpp"
#include "commands/table.hpp"

namespace vantolo::commands {

void add_undo_commands(std::vector<CommandRow>& rows) {
  using enum Kind;
  using enum Reach;
  using std::optional;
  using std::string;
  rows.insert(rows.end(),
              {
                  command<app::sales_today>("sales_today", Immediate, Phones),
                  command<app::today_summary>("today_summary", Immediate, Phones),
                  command<app::void_sale>("void_sale", Immediate, Phones, arg<string>("id"),
                                          arg<string>("reason"), arg<optional<string>>("ownerPin")),
                  command<app::find_sale>("find_sale", Immediate, Phones, arg<string>("receiptNo")),
                  command<app::return_items>("return_items", Immediate, Phones,
                                             arg<app::ReturnInput>("input")),
              });
}

}  // namespace vantolo::commands
