// The rows of the stock: receiving and cost review, counts and take-outs, the overview, the
// expiry report and write-off, and the reorder list. Every one is immediate to the interface and
// open to phones; the overview, the expiry report and the reorder list read every item, so they
// are answered as long reads beside the command thread. The operations do every check and write.
#include "app/stock/stock.hpp"
#include "commands/binder.hpp"
#include "commands/table.hpp"

namespace vantolo::commands {

void add_stock_commands(std::vector<CommandRow>& rows) {
  using enum Kind;
  using enum Reach;
  using std::optional;
  using std::string;
  rows.insert(
      rows.end(),
      {
          command<app::receive_stock>("receive_stock", Immediate, Phones,
                                      arg<app::Receive>("input")),
          command<app::adjust_stock>("adjust_stock", Immediate, Phones, arg<app::Adjust>("input")),
          command<app::review_receipt>("review_receipt", Immediate, Phones,
                                       arg<string>("movementId"), arg<int64_t>("unitCost")),
          command<app::stock_overview>("stock_overview", LongRead, Phones),
          command<app::expiry_report>("expiry_report", LongRead, Phones),
          command<app::write_off_batch>("write_off_batch", Immediate, Phones,
                                        arg<string>("batchId"), arg<optional<string>>("note")),
          command<app::reorder_list>("reorder_list", LongRead, Phones),
      });
}

}  // namespace vantolo::commands
