// The rows of the catalogue: the item list and one item's page, saving, archiving, codes,
// barcodes, pictures and prices, and the categories. Every one is immediate to the interface and
// open to phones; the item list, which reads every item on its first call, is answered in a lane
// of its own beside the command thread. The operations do every check and write.
#include "app/stock/catalogue.hpp"
#include "app/stock/stock.hpp"
#include "commands/binder.hpp"
#include "commands/table.hpp"

namespace vantolo::commands {

void add_catalogue_commands(std::vector<CommandRow>& rows) {
  using enum Kind;
  using enum Reach;
  using std::optional;
  using std::string;
  using std::vector;
  rows.insert(
      rows.end(),
      {
          command<app::list_items_text>("list_items", ItemList, Phones),
          command<app::item_list_changes>("item_list_changes", ItemList, Phones,
                                          arg<optional<app::ItemListMark>>("since")),
          command<app::item_detail>("item_detail", Immediate, Phones, arg<string>("id")),
          command<app::save_item>("save_item", Immediate, Phones, arg<app::SaveItem>("req")),
          command<app::set_item_active>("set_item_active", Immediate, Phones, arg<string>("id"),
                                        arg<bool>("active")),
          command<app::new_item_code>("new_item_code", Immediate, Phones),
          command<app::set_item_barcode>("set_item_barcode", Immediate, Phones, arg<string>("id"),
                                         arg<string>("barcode")),
          command<app::item_photos>("item_photos", Immediate, Phones, arg<vector<string>>("ids")),
          command<app::set_item_photo>("set_item_photo", Immediate, Phones, arg<string>("id"),
                                       arg<optional<string>>("photo")),
          command<app::change_prices>("change_prices", Immediate, Phones,
                                      arg<vector<app::PriceChange>>("changes")),
          command<app::give_item_codes>("give_item_codes", Immediate, Phones,
                                        arg<vector<string>>("ids")),
          command<app::list_categories>("list_categories", ItemList, Phones),
          command<app::save_category>("save_category", Immediate, Phones,
                                      arg<optional<string>>("id"), arg<string>("name")),
          command<app::delete_category>("delete_category", Immediate, Phones, arg<string>("id")),
      });
}

}  // namespace vantolo::commands
