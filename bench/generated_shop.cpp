// The generated shop: set up through the real command, then items, batches, categories and
// stock movements inserted in bulk with prepared statements inside one transaction each.
#include "generated_shop.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>

#include "app/setup.hpp"
#include "core/codes.hpp"
#include "core/dates.hpp"
#include "db/keystore.hpp"
#include "db/migrations.hpp"
#include "platform/random.hpp"

namespace vantolo::bench {

namespace fs = std::filesystem;

namespace {

constexpr int64_t START_UNIX = 1'767'225'600;  // 2026-01-01T00:00:00Z

// Takes the value out of a result or throws with `what` in front of the message, so a failed step
// stops the run and says which one it was.
template <typename T> T must(core::Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().message()));
  return std::move(*r);
}

void must(const core::Status& s, const char* what) {
  if (!s) throw std::runtime_error(fmt::format("{}: {}", what, s.error().message()));
}

// A maker's code: "6", eleven digits of the number, the check digit.
std::string maker_barcode(size_t n) {
  // Twelve digits before the check digit: item 42 gives 600000000042 and, with its check digit 4,
  // 6000000000424.
  std::string twelve = fmt::format("6{:011}", n);
  return twelve + *core::ean13_check_digit(twelve);
}

}  // namespace

// format_time_text takes milliseconds, hence the factor 1000. Negative seconds give moments before
// the start, as the catalogue rows use.
std::string GeneratedShop::time_at(int64_t seconds) {
  return core::format_time_text((START_UNIX + seconds) * 1000);
}

void GeneratedShop::set_time(int64_t seconds) { clock_->set_unix(START_UNIX + seconds); }

// The order matters: the database must have its tables before the app opens it, and set-up must
// run before the bulk rows, which carry the shop and owner ids it creates.
GeneratedShop::GeneratedShop(const ShopShape& shape) {
  // In TMPDIR when one is set (a machine whose /tmp is small keeps the shop elsewhere).
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp writes the final name over the six X characters, so it needs a buffer of its own. An
  // empty TMPDIR counts as unset.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantolo-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  auto key = must(db::load_or_create_db_key(dir_, false, platform::fill_random), "key");
  auto conn = must(db::open_database(dir_ / db::DB_FILE, key), "open");
  must(conn.exec("PRAGMA foreign_keys = OFF;"), "foreign keys off");
  must(db::run_migrations(conn, db::MIGRATIONS(), 0), "migrations");
  must(conn.exec("PRAGMA foreign_keys = ON;"), "foreign keys on");
  clock_ = std::make_shared<app::FixedClock>(START_UNIX);
  // The connection moves into the shared state; from here on the database is reached through
  // shared_->lock().
  shared_ = must(app::AppShared::open(std::move(conn), clock_), "app");
  till_ = app::App::for_till(shared_);
  till_->with_data_dir(dir_);
  auto owner = must(app::setup_shop(*till_, app::SetupInput{"Kings", "1 Main St", "076000000",
                                                            "Ama", "1234", shape.pharmacy_mode}),
                    "set-up");
  owner_id_ = owner.user_id;
  {
    // The guard ends with this block, before insert_rows takes the lock for itself.
    auto g = shared_->lock();
    shop_id_ = *must(app::read_device_shop_id(g.conn()), "shop");
  }

  // One day before the first stock movement, so the catalogue is older than its history.
  const std::string made = time_at(-86'400);
  for (size_t c = 0; c < shape.categories; ++c)
    category_ids_.push_back(fmt::format("cat-{:04}", c));
  insert_rows("INSERT INTO categories (id, shop_id, name, created_at, updated_at, updated_by) "
              "VALUES (?1, ?2, ?3, ?4, ?4, ?5)",
              shape.categories, [&](db::Stmt& st, size_t c) {
                st.bind_all(category_ids_[c], shop_id_, fmt::format("Category {}", c), made,
                            device_id());
              });

  item_ids_.reserve(shape.items);
  batch_ids_.reserve(shape.items);
  for (size_t i = 0; i < shape.items; ++i) {
    item_ids_.push_back(fmt::format("item-{:08}", i));
    batch_ids_.push_back(fmt::format("batch-{:08}", i));
  }
  insert_rows("INSERT INTO items (id, shop_id, category_id, name, barcode, base_unit, cost_price, "
              "sell_price, reorder_level, created_at, updated_at, updated_by) "
              "VALUES (?1, ?2, ?3, ?4, ?5, 'piece', ?6, ?7, ?8, ?9, ?9, ?10)",
              shape.items, [&](db::Stmt& st, size_t i) {
                std::optional<std::string> barcode;
                // The test for 0 comes first because it would otherwise be a divisor. With 3,
                // items 0, 3, 6 and so on get a barcode and the others null.
                if (shape.barcode_every != 0 && i % shape.barcode_every == 0)
                  barcode = maker_barcode(i);
                std::optional<std::string> category;
                if (!category_ids_.empty()) category = category_ids_[i % category_ids_.size()];
                // Sell prices run from 500 to 1,380; add_generated_sales repeats this formula for
                // its line prices.
                st.bind_all(item_ids_[i], shop_id_, category, fmt::format("Item {:08}", i), barcode,
                            static_cast<int64_t>(40'000 + (i % 97) * 100),
                            static_cast<int64_t>(500 + (i % 89) * 10), static_cast<int64_t>(i % 7),
                            made, device_id());
              });
  insert_rows("INSERT INTO batches (id, shop_id, item_id, received_at, created_at, updated_at, "
              "updated_by) VALUES (?1, ?2, ?3, ?4, ?4, ?4, ?5)",
              shape.items, [&](db::Stmt& st, size_t i) {
                st.bind_all(batch_ids_[i], shop_id_, item_ids_[i], made, device_id());
              });

  // The movements below divide by the item count.
  if (shape.items == 0) return;
  insert_rows(
      "INSERT INTO stock_movements (id, shop_id, item_id, batch_id, type, qty, unit_cost, reason, "
      "cost_source, user_id, device_id, created_at, updated_at, updated_by) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12, ?11)",
      shape.movements, [&](db::Stmt& st, size_t k) {
        const size_t hot = shape.long_history_items;
        const size_t hot_rows = hot * shape.long_history;
        size_t i = k % shape.items;
        size_t round = k / shape.items;
        // Long histories come first. With 1,000 items, 10 of them long at 500 each, rows 0 to
        // 4,999 go round items 0 to 9, and row 5,000 is round 0 of item 10. When `hot` is not
        // below the item count no other items remain to divide by, and the plain spread stands:
        // row 2,005 is then round 2 of item 5.
        if (hot > 0 && hot < shape.items) {
          i = k < hot_rows ? k % hot : hot + (k - hot_rows) % (shape.items - hot);
          round = k < hot_rows ? k / hot : (k - hot_rows) / (shape.items - hot);
        }
        std::string_view type = "sale";
        int64_t qty = -static_cast<int64_t>(1 + k % 3);
        std::optional<std::string_view> reason;
        std::optional<std::string_view> cost_source;
        // `round` counts an item's own movements. Each tenth brings in 100 and the nine between
        // take at most 27, so stock stays above zero. Rounds 25, 75 and so on are corrections and
        // cannot fall on a receipt.
        if (round == 0 || round % 10 == 0) {
          type = "receive";
          qty = 100;
          cost_source = "entered";
        } else if (round % 50 == 25) {
          type = "adjust";
          qty = -1;
          reason = "count_correction";
        }
        // Only receipts carry a unit cost. Times are one second apart in row order.
        st.bind_all(fmt::format("move-{:09}", k), shop_id_, item_ids_[i], batch_ids_[i], type, qty,
                    static_cast<int64_t>(type == "receive" ? 40'000 + (k % 13) * 500 : 0), reason,
                    cost_source, owner_id_, device_id(), time_at(static_cast<int64_t>(k)));
      });
  checkpoint();
}

GeneratedShop::~GeneratedShop() {
  // The App goes before the state it works on, and the directory last, once the shop's own handles
  // are dropped. A copy from shared_handle() should be gone by then, as it keeps the shared state
  // alive. The error_code form keeps a failed removal from throwing out of a destructor.
  till_.reset();
  shared_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void GeneratedShop::insert_rows(std::string_view sql, size_t n,
                                const std::function<void(db::Stmt&, size_t)>& bind) {
  // Held until the commit, so `bind` must only bind and not take the lock. One transaction for all
  // rows avoids a synchronous commit per row.
  auto g = shared_->lock();
  auto tx = must(db::WriteTx::begin(g.conn()), "begin");
  auto st = must(g.conn().prepare(sql), "prepare");
  for (size_t i = 0; i < n; ++i) {
    bind(st, i);
    must(st.run(), "insert");
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    st.reset();
  }
  must(tx.commit(), "commit");
}

void GeneratedShop::checkpoint() {
  auto g = shared_->lock();
  // TRUNCATE also cuts the log file to zero length. The lock is taken here, so call this without
  // holding it.
  must(g.conn().exec("PRAGMA wal_checkpoint(TRUNCATE);"), "checkpoint");
}

}  // namespace vantolo::bench
