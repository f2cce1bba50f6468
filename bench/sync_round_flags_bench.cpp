// The count-flag reads of a sync round and of the item detail on a shop of 50,000 items and
// 1,000,000 stock movements (encrypted, WAL, synchronous FULL), measured three ways in one run:
// - the round's flag step (under the write lock) for one item pulled below zero, against the
//   same step reading the whole shop's flag times, as it did before; the two taking turns, the
//   first of each pair swapping, each call on an item of its own;
// - item_detail against the whole shop's flag times it used to read, taking turns the same way;
// - complete_sale of a 5-line cash cart while a linked till runs sync rounds back to back on
//   another thread (the real pull and apply, each round pulling one movement of another till
//   over a transport that answers at once), against the same sale with nothing beside it. The
//   rounds keep running under every sale beside them, so sales meet every step of a round;
//   blocks beside and alone alternate, the first swapping.
// Prints min and median of each side and their ratios.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/sales/selling.hpp"
#include "app/setup.hpp"
#include "app/stock/catalogue.hpp"
#include "app/stock/stock.hpp"
#include "app/sync_state.hpp"
#include "generated_shop.hpp"
#include "sync/apply.hpp"
#include "sync/outbox.hpp"

namespace {

using namespace vantolo;
using Clock = std::chrono::steady_clock;

constexpr size_t ITEMS = 50'000;
constexpr size_t MOVEMENTS = 1'000'000;
constexpr size_t CART_LINES = 5;
constexpr size_t PAIRS = 8;
constexpr size_t BLOCKS = 6;  // of sales beside rounds, and as many alone
constexpr size_t BLOCK_SALES = 40;
constexpr int64_t BELOW_ZERO = -10'000'000;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Figures {
  double min = 0, median = 0;
};

Figures figures(std::vector<double> ms) {
  if (ms.empty()) throw std::runtime_error("no samples");
  std::ranges::sort(ms);
  return Figures{ms.front(), ms[ms.size() / 2]};
}

template <typename T> T must(core::Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().debug()));
  return std::move(*r);
}
void must(const core::Status& s, const char* what) {
  if (!s) throw std::runtime_error(fmt::format("{}: {}", what, s.error().debug()));
}

// The step as it was: the shop's flag times read whole, then looked up for the items.
core::Status whole_shop_flag_step(app::AppShared& shared, const std::string& shop,
                                  const std::set<std::string>& items) {
  return shared.write([&](app::WriteCtx& ctx) -> core::Status {
    auto times = VANTOLO_TRY(app::count_flags_by_item(ctx.conn, shop));
    for (const auto& item : items) {
      int64_t on_hand = 0;
      for (const auto& lot : VANTOLO_TRY(app::item_cost_lots(ctx.conn, item))) on_hand += lot.qty;
      bool batch_below = false;
      for (const auto& b : VANTOLO_TRY(app::lots_for_item(ctx.conn, item)))
        batch_below = batch_below || b.qty < 0;
      if (on_hand >= 0 && !batch_below) continue;
      if (auto t = times.find(item);
          t != times.end() && t->second.last_flag_at &&
          (!t->second.last_count_at || *t->second.last_count_at < *t->second.last_flag_at))
        continue;
      VANTOLO_TRY(app::insert_count_flag(ctx, shop, item, "sold_on_two_tills", std::nullopt));
    }
    return core::Status{};
  });
}

// Another till's sale of one movement per pull, each of the next item in a fixed walk over the
// shop, large enough to take it below zero.
class OnePullTransport final : public app::SyncTransport {
 public:
  explicit OnePullTransport(bench::GeneratedShop& s) : s_(s) {}

  core::Result<core::PullResponse> pull(const std::string&, const std::string&,
                                        const core::PullRequest& request) override {
    const size_t n = next_++;
    const size_t i = (n * 7'919 + 11) % ITEMS;
    const std::string at =
        bench::GeneratedShop::time_at(static_cast<int64_t>(MOVEMENTS + 10'000 + n));
    core::DataObject d;
    d["id"] = fmt::format("round-{:07}", n);
    d["shop_id"] = s_.shop_id();
    d["item_id"] = s_.item_ids()[i];
    d["batch_id"] = s_.batch_ids()[i];
    d["type"] = "sale";
    d["qty"] = BELOW_ZERO;
    d["unit_cost"] = 0;
    d["reason"] = nullptr;
    d["note"] = nullptr;
    d["cost_source"] = nullptr;
    d["ref_id"] = nullptr;
    d["user_id"] = s_.owner_id();
    d["device_id"] = "other-till";
    d["created_at"] = at;
    d["updated_at"] = at;
    d["deleted_at"] = nullptr;
    d["updated_by"] = "other-till";
    core::PullResponse page;
    page.rows.push_back(
        core::PulledRow{request.since + 1, "stock_movements", core::DataObject(std::move(d))});
    page.next = request.since + 1;
    page.more = false;
    return page;
  }

  core::Result<core::RegisterResponse> register_device(const std::string&,
                                                       const core::RegisterRequest&) override {
    return unused();
  }
  core::Result<core::RedeemResponse> redeem(const std::string&,
                                            const core::RedeemRequest&) override {
    return unused();
  }
  core::Result<core::PairingCodeResponse> pairing_code(const std::string&, const std::string&,
                                                       const core::PairingCodeRequest&) override {
    return unused();
  }
  core::Result<core::DeviceList> devices(const std::string&, const std::string&) override {
    return unused();
  }
  core::Result<core::PushResponse> push(const std::string&, const std::string&,
                                        const core::PushRequest&) override {
    return unused();
  }

 private:
  static core::AppError unused_error() { return core::AppError::offline("not in this bench"); }
  static std::unexpected<core::AppError> unused() { return std::unexpected(unused_error()); }

  bench::GeneratedShop& s_;
  std::atomic<size_t> next_{0};
};

class Seller {
 public:
  explicit Seller(bench::GeneratedShop& s) : s_(s) {
    s_.set_time(static_cast<int64_t>(MOVEMENTS) + 86'400);
    must(app::sign_in(s_.till(), s_.owner_id(), "1234"), "sign in");
  }

  // One sale of its own items, dated a second after the one before.
  double sell() {
    app::NewSale sale;
    sale.id = fmt::format("5a1e0000-0000-4000-8000-{:012}", next_);
    {
      auto g = s_.shared().lock();
      for (size_t j = 0; j < CART_LINES; ++j) {
        const size_t i = (next_ * CART_LINES + j) * 13 % ITEMS;
        auto item = must(app::load_item(g.conn(), s_.item_ids()[i]), "load item");
        sale.lines.push_back(app::CartLine{item.id, 1, item.sell_price, false});
      }
    }
    s_.set_time(static_cast<int64_t>(MOVEMENTS) + 86'400 + static_cast<int64_t>(next_));
    ++next_;
    auto t = Clock::now();
    must(app::complete_sale(s_.till(), sale), "sale");
    return ms_since(t);
  }

 private:
  bench::GeneratedShop& s_;
  size_t next_ = 0;
};

// Runs `a` and `b` in turns, the first of each pair swapping; the first pair warms and is
// dropped.
void alternate(size_t pairs, const std::function<double(size_t)>& a,
               const std::function<double(size_t)>& b, std::vector<double>& as,
               std::vector<double>& bs) {
  for (size_t k = 0; k <= pairs; ++k) {
    double x = 0, y = 0;
    if (k % 2 == 0) {
      x = a(k);
      y = b(k);
    } else {
      y = b(k);
      x = a(k);
    }
    if (k == 0) continue;
    as.push_back(x);
    bs.push_back(y);
  }
}

}  // namespace

int main() {
  auto made = Clock::now();
  bench::GeneratedShop shop(bench::ShopShape{.items = ITEMS, .movements = MOVEMENTS});
  fmt::print("generated in {:.1f} s: {} items, {} movements\n",
             std::chrono::duration<double>(Clock::now() - made).count(), ITEMS, MOVEMENTS);
  app::AppShared& shared = shop.shared();

  // Items 0 .. 2 * (PAIRS + 1) - 1 of a walk of their own, each sold below zero by another till.
  std::vector<std::string> below;
  below.reserve(2 * (PAIRS + 1));
  for (size_t k = 0; k < 2 * (PAIRS + 1); ++k)
    below.push_back(shop.item_ids()[(k * 101 + 3) % ITEMS]);
  shop.insert_rows(
      "INSERT INTO stock_movements (id, shop_id, item_id, batch_id, type, qty, unit_cost, "
      "user_id, device_id, created_at, updated_at, updated_by) VALUES (?1, ?2, ?3, ?4, 'sale', "
      "?5, 0, ?6, 'other-till', ?7, ?7, 'other-till')",
      below.size(), [&](db::Stmt& st, size_t k) {
        const size_t i = (k * 101 + 3) % ITEMS;
        st.bind_all(fmt::format("below-{}", k), shop.shop_id(), shop.item_ids()[i],
                    shop.batch_ids()[i], BELOW_ZERO, shop.owner_id(),
                    bench::GeneratedShop::time_at(static_cast<int64_t>(MOVEMENTS + k)));
      });
  shop.checkpoint();

  std::vector<double> step_new, step_old;
  alternate(
      PAIRS,
      [&](size_t k) {
        auto t = Clock::now();
        must(sync::flag_items_sold_on_two_tills(shared, {below[2 * k]}), "flag step");
        return ms_since(t);
      },
      [&](size_t k) {
        auto t = Clock::now();
        must(whole_shop_flag_step(shared, shop.shop_id(), {below[2 * k + 1]}), "old flag step");
        return ms_since(t);
      },
      step_new, step_old);
  {
    auto g = shared.lock();
    auto flagged = must(
        g.conn().query_int("SELECT count(*) FROM count_flags WHERE reason = 'sold_on_two_tills'"),
        "count flags");
    if (flagged.value_or(0) != static_cast<int64_t>(below.size()))
      throw std::runtime_error("the two steps did not flag every item once");
  }
  const Figures sn = figures(step_new), so = figures(step_old);
  fmt::print("\n{} pairs, one item pulled below zero each, taking turns\n", PAIRS);
  fmt::print("flag step, the item's reads:   min {:8.2f} ms, median {:8.2f} ms\n", sn.min,
             sn.median);
  fmt::print("flag step, the shop's read:    min {:8.2f} ms, median {:8.2f} ms\n", so.min,
             so.median);
  fmt::print("shop's / item's:               min {:.0f}x, median {:.0f}x\n", so.min / sn.min,
             so.median / sn.median);

  std::vector<double> detail, whole;
  alternate(
      PAIRS,
      [&](size_t k) {
        auto t = Clock::now();
        must(app::item_detail(shop.till(), shop.item_ids()[(k * 4'999 + 7) % ITEMS]), "detail");
        return ms_since(t);
      },
      [&](size_t) {
        auto t = Clock::now();
        auto g = shared.lock();
        must(app::count_flags_by_item(g.conn(), shop.shop_id()), "shop's flag times");
        return ms_since(t);
      },
      detail, whole);
  const Figures df = figures(detail), wf = figures(whole);
  fmt::print("\n{} pairs, taking turns\n", PAIRS);
  fmt::print("item_detail:                   min {:8.2f} ms, median {:8.2f} ms (goal at most "
             "100 ms)\n",
             df.min, df.median);
  fmt::print("the shop's flag times it read: min {:8.2f} ms, median {:8.2f} ms\n", wf.min,
             wf.median);

  // A linked till: its rounds pull through the transport above.
  {
    auto g = shared.lock();
    auto tx = must(db::WriteTx::begin(g.conn()), "begin");
    must(app::set_sync_state(g.conn(), sync::key::SERVER_URL, "http://127.0.0.1:9"), "url");
    must(app::set_sync_state(g.conn(), sync::key::TOKEN, "bench-token"), "token");
    must(tx.commit(), "commit");
  }
  auto round_app =
      app::App::for_till(shop.shared_handle(), std::make_shared<OnePullTransport>(shop));
  Seller seller(shop);
  for (int i = 0; i < 5; ++i) (void)seller.sell();

  std::vector<double> alone, beside, rounds;
  for (size_t block = 0; block < 2 * BLOCKS; ++block) {
    const bool with_rounds = (block % 2 == 0) == (block / 2 % 2 == 0);
    if (!with_rounds) {
      for (size_t i = 0; i < BLOCK_SALES; ++i) alone.push_back(seller.sell());
      continue;
    }
    std::atomic<bool> stop{false};
    std::atomic<size_t> done_rounds{0};
    auto running = std::async(std::launch::async, [&] {
      std::vector<double> took;
      while (!stop) {
        auto t = Clock::now();
        auto pulled = sync::pull_and_apply(*round_app);
        if (!pulled || *pulled != 1) throw std::runtime_error("a round did not pull its row");
        took.push_back(ms_since(t));
        ++done_rounds;
      }
      return took;
    });
    while (done_rounds == 0) std::this_thread::yield();
    for (size_t i = 0; i < BLOCK_SALES; ++i) beside.push_back(seller.sell());
    stop = true;
    auto took = running.get();
    rounds.insert(rounds.end(), took.begin(), took.end());
  }
  const Figures af = figures(alone), bf = figures(beside), rf = figures(rounds);
  fmt::print("\n{} blocks of {} sales beside sync rounds run back to back, {} alone, "
             "alternating\n",
             BLOCKS, BLOCK_SALES, BLOCKS);
  fmt::print("sync round (one movement):     min {:8.2f} ms, median {:8.2f} ms, {} rounds\n",
             rf.min, rf.median, rounds.size());
  fmt::print("sale alone:                    min {:8.2f} ms, median {:8.2f} ms\n", af.min,
             af.median);
  fmt::print("sale beside the rounds:        min {:8.2f} ms, median {:8.2f} ms\n", bf.min,
             bf.median);
  fmt::print("beside / alone:                min {:.2f}x, median {:.2f}x (goal at most 2x + "
             "20 ms: min {:.1f} ms, median {:.1f} ms)\n",
             bf.min / af.min, bf.median / af.median, 2 * af.min + 20, 2 * af.median + 20);
  return 0;
}
