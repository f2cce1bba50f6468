// A generated shop for benchmarks: a real encrypted database made by the real migrations (WAL,
// synchronous FULL), set up through the real set-up command, with N items, their stock batches
// and M stock movements written in bulk. Benches of other features add their own rows on top
// through insert_rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/clock.hpp"
#include "db/db.hpp"

namespace vantolo::bench {

struct ShopShape {
  size_t items = 1'000;
  // Spread over the items in turn; each item's first movement is a receipt, later ones are
  // mostly sales with a receipt every tenth and a count correction every fiftieth.
  size_t movements = 0;
  // The first `long_history_items` items take `long_history` movements each out of `movements`
  // (a shop's best sellers); the rest are spread over the other items as above.
  size_t long_history_items = 0;
  size_t long_history = 0;
  // Every n-th item carries a maker's barcode (a valid EAN-13 outside the shop's own "20"
  // range); 0 leaves every item without one.
  size_t barcode_every = 1;
  size_t categories = 20;
  bool pharmacy_mode = false;
};

class GeneratedShop {
 public:
  explicit GeneratedShop(const ShopShape& shape);
  ~GeneratedShop();
  GeneratedShop(const GeneratedShop&) = delete;
  GeneratedShop& operator=(const GeneratedShop&) = delete;

  // The till's App with the owner signed in.
  app::App& till() { return *till_; }
  app::AppShared& shared() { return *shared_; }
  // For another App over the same database (a round's, with a transport of its own).
  std::shared_ptr<app::AppShared> shared_handle() const { return shared_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::string& shop_id() const { return shop_id_; }
  const std::string& owner_id() const { return owner_id_; }
  const std::string& device_id() const { return shared_->device_id(); }
  // In the order they were made; batch_ids()[i] is the stock batch of item_ids()[i].
  const std::vector<std::string>& item_ids() const { return item_ids_; }
  const std::vector<std::string>& batch_ids() const { return batch_ids_; }
  const std::vector<std::string>& category_ids() const { return category_ids_; }

  // A row time for generated rows: 2026-01-01T00:00:00.000Z plus `seconds`, so rows made in
  // sequence sort in that sequence. The movements use seconds 0 .. movements - 1.
  static std::string time_at(int64_t seconds);
  // Sets the till's clock to the moment time_at(seconds) names.
  void set_time(int64_t seconds);

  // Runs one prepared statement n times in one transaction, `bind` binding row i each time.
  void insert_rows(std::string_view sql, size_t n,
                   const std::function<void(db::Stmt&, size_t)>& bind);
  // Folds the write-ahead log back into the database file, as a long-running till would.
  void checkpoint();

 private:
  std::filesystem::path dir_;
  std::shared_ptr<app::FixedClock> clock_;
  std::shared_ptr<app::AppShared> shared_;
  std::unique_ptr<app::App> till_;
  std::string shop_id_;
  std::string owner_id_;
  std::vector<std::string> item_ids_;
  std::vector<std::string> batch_ids_;
  std::vector<std::string> category_ids_;
};

}  // namespace vantolo::bench
