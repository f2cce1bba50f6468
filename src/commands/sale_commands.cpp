// The rows of selling: completing a sale, reading one and settling one a page is unsure of, the
// sales their person has not yet seen, printing its receipt, and the customers with their credit.
// All but the receipt are immediate and open to phones; the receipt goes to this till's own serial
// printer, as a task. The operations do every check.
#include "app/sales/customers.hpp"
#include "app/sales/last_stop.hpp"
#include "app/sales/sale_view.hpp"
#include "app/sales/selling.hpp"
#include "app/sales/settling.hpp"
#include "app/sales/unseen.hpp"
#include "commands/binder.hpp"
#include "commands/table.hpp"

namespace vantolo::commands {

void add_sale_commands(std::vector<CommandRow>& rows) {
  using enum Kind;
  using enum Reach;
  using std::string;
  rows.insert(rows.end(),
              {
                  command<app::complete_sale>("complete_sale", Immediate, Phones,
                                              arg<app::NewSale>("sale")),
                  command<app::get_sale>("get_sale", Immediate, Phones, arg<string>("id")),
                  command<app::settle_sale>("settle_sale", Immediate, Phones, arg<string>("id")),
                  command<app::unseen_sales>("unseen_sales", Immediate, Phones),
                  command<app::sale_seen>("sale_seen", Immediate, Phones, arg<string>("id"),
                                          arg<std::optional<bool>>("shown")),
                  command<app::sales_cut_off>("sales_cut_off", Immediate, Phones,
                                              arg<std::optional<bool>>("noted")),
              });
}

void add_customer_commands(std::vector<CommandRow>& rows) {
  using enum Kind;
  using enum Reach;
  using std::string;
  rows.insert(
      rows.end(),
      {
          command<app::list_customers>("list_customers", Immediate, Phones),
          command<app::get_customer>("get_customer", Immediate, Phones, arg<string>("id")),
          command<app::add_customer>("add_customer", Immediate, Phones,
                                     arg<app::CustomerInput>("customer")),
          command<app::update_customer>("update_customer", Immediate, Phones, arg<string>("id"),
                                        arg<app::CustomerInput>("customer")),
          command<app::record_repayment>("record_repayment", Immediate, Phones,
                                         arg<app::Repayment>("repayment")),
          command<app::credit_outstanding>("credit_outstanding", Immediate, Phones),
      });
}

}  // namespace vantolo::commands
