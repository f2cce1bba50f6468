// A sale sent into a real sync round, both through the loopback bridge, at a big shop (50,000
// items, 1,000,000 stock movements and a year of sales, 365,000, as the window commands' bench):
// the till is linked to the sync service on loopback (SQLite store), and another till of the
// shop pushes one movement before each round: a sale taking an item below zero, so the round
// pulls one row and flags the item. The window sends sync_now, and a complete_sale of a 3-line
// cash cart on a connection of its own 600 ms after it; against the same sale with nothing
// beside it. A round that ends before 600 ms leaves that sale alone, so the same is measured with
// the sale sent 5 ms into the round as well, where it meets the round's steps. The two sides
// alternate, which goes first swapping each round. A sale counts as met by the round when the
// round was still unanswered when the sale was answered.
// Target: beside <= 2 x alone + 20 ms, min and median.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/setup.hpp"
#include "app/stock/stock.hpp"
#include "app/sync_state.hpp"
#include "bridge_page.hpp"
#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "core/dates.hpp"
#include "core/json.hpp"
#include "exec/heap.hpp"
#include "exec/runtime.hpp"
#include "generated_sales.hpp"
#include "generated_shop.hpp"
#include "platform/random.hpp"
#include "sync/round.hpp"
#include "sync_hub.hpp"

namespace {

using namespace vantolo;
using bench::Clock;
using bench::ms_since;
using core::Json;

constexpr int ROUNDS = 12;
constexpr std::chrono::milliseconds SALE_AFTER[] = {std::chrono::milliseconds(600),
                                                    std::chrono::milliseconds(5)};
constexpr int64_t BELOW_ZERO = -10'000'000;

template <typename T> T must(core::Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().debug()));
  return std::move(*r);
}
void must(const core::Status& s, const char* what) {
  if (!s) throw std::runtime_error(fmt::format("{}: {}", what, s.error().debug()));
}

}  // namespace

int main() try {
  exec::bound_heap();  // as the program's main does first
  auto made = Clock::now();
  bench::GeneratedShop shop(bench::ShopShape{
      .items = 50'000, .movements = 1'000'000, .barcode_every = 3, .categories = 20});
  auto written = bench::add_generated_sales(shop, bench::SalesShape{});
  shop.checkpoint();
  shop.set_time(365 * 86'400 + 9 * 3'600);
  must(shop.shared().lock().conn().exec("UPDATE device_local SET next_receipt_no = 9000000"),
       "receipt numbers");
  fmt::print("generated in {:.1f} s: 50,000 items, 1,000,000 movements, {} sales\n",
             std::chrono::duration<double>(Clock::now() - made).count(), written.sales);

  // Linked as linking does, with only the shop, its people and devices left queued: the service
  // needs the owner's row for a pairing code, and the year's rows would take the rounds over.
  bench::Hub hub;
  bench::link_first(hub, shop);
  must(shop.shared().lock().conn().exec(
           "DELETE FROM sync_outbox WHERE tbl NOT IN ('shops', 'users', 'devices')"),
       "outbox");
  auto till = app::App::create(shop.till().shared_ptr(), bench::transport());
  must(app::sign_in(*till, shop.owner_id(), "1234"), "sign in");
  must(sync::run_sync_round(*till), "first round");

  // The other till of the shop, joined with a pairing code.
  const std::string other = platform::new_uuid_v7(shop.shared().clock().now_ms());
  std::string token;
  {
    auto g = shop.shared().lock();
    token = must(app::get_sync_state(g.conn(), "token"), "token").value();
  }
  auto code = must(bench::transport()->pairing_code(
                       hub.base(), token, core::PairingCodeRequest{shop.owner_id(), "1234"}),
                   "pairing code");
  auto joined = must(
      bench::transport()->redeem(hub.base(), core::RedeemRequest{code.code, other, "Other till"}),
      "redeem");
  size_t pushed = 0;
  auto other_sells = [&] {
    const size_t n = pushed++;
    const size_t i = (n * 7'919 + 11) % shop.item_ids().size();
    const std::string at = core::now_iso(shop.shared().clock().now_ms());
    core::DataObject d;
    d["id"] = platform::new_uuid_v7(shop.shared().clock().now_ms());
    d["shop_id"] = shop.shop_id();
    d["item_id"] = shop.item_ids()[i];
    d["batch_id"] = shop.batch_ids()[i];
    d["type"] = "sale";
    d["qty"] = BELOW_ZERO;
    d["unit_cost"] = 0;
    d["reason"] = nullptr;
    d["note"] = nullptr;
    d["cost_source"] = nullptr;
    d["ref_id"] = nullptr;
    d["user_id"] = shop.owner_id();
    d["device_id"] = other;
    d["created_at"] = at;
    d["updated_at"] = at;
    d["deleted_at"] = nullptr;
    d["updated_by"] = other;
    core::PushRequest request;
    request.rows.push_back(core::Row{"stock_movements", std::move(d)});
    auto reply = must(bench::transport()->push(hub.base(), joined.token, request), "other push");
    if (reply.accepted != 1) throw std::runtime_error("the service did not take the movement");
  };
  other_sells();
  must(sync::run_sync_round(*till), "second round");

  const bench::Stocked stocked = bench::stocked_items(*till);

  exec::Runtime runtime(exec::RuntimeOptions{.task_threads = 4, .io_threads = 2});
  commands::Dispatcher dispatcher(commands::command_table(), runtime);
  dispatcher.state().manage(std::shared_ptr<app::App>(std::shared_ptr<void>{}, till.get()));
  auto server = shell::ServeServer::start(
      0,
      [&dispatcher](shell::BridgeCall call, shell::ReplyFn reply) {
        bench::hand_over(dispatcher, std::move(call), std::move(reply));
      },
      {}, &runtime);
  if (!server) throw std::runtime_error(server.error().message());
  bench::BridgePage page(**server), office(**server);

  size_t next_sale = 0;
  auto sell = [&] {
    const std::string body = bench::cash_sale_body(stocked, next_sale++);
    auto t = Clock::now();
    page.call("complete_sale", body);
    return ms_since(t);
  };
  for (int i = 0; i < 3; ++i) (void)sell();  // warm

  for (const auto after : SALE_AFTER) {
    std::vector<double> alone, beside, rounds;
    int met = 0;
    for (int round = 0; round < ROUNDS; ++round) {
      for (int half = 0; half < 2; ++half) {
        const bool with_round = (half == 0) == (round % 2 == 0);
        if (!with_round) {
          alone.push_back(sell());
          continue;
        }
        other_sells();
        std::atomic<bool> answered{false};
        auto sent = Clock::now();
        auto running = std::async(std::launch::async, [&] {
          const Json summary = Json::parse(office.call("sync_now", "{}"));
          answered = true;
          if (summary.value("pulled", 0) < 1)
            throw std::runtime_error("a round did not pull the other till's movement");
          return ms_since(sent);
        });
        std::this_thread::sleep_until(sent + after);
        beside.push_back(sell());
        if (!answered.load()) ++met;
        rounds.push_back(running.get());
      }
    }
    const auto a = bench::figures(alone), b = bench::figures(beside), r = bench::figures(rounds);
    const bool ok = b.min <= 2 * a.min + 20 && b.median <= 2 * a.median + 20;
    fmt::print("\na sale {} ms into a sync round pulling one movement, against a sale alone, {} "
               "rounds alternating (the round: min {:.1f} / median {:.1f} / max {:.1f} ms):\n"
               "  alone min {:.1f} / median {:.1f} ms, beside min {:.1f} / median {:.1f} ms, "
               "ratio {:.2f}x / {:.2f}x, {}/{} met it running: {}\n",
               after.count(), ROUNDS, r.min, r.median, r.max, a.min, a.median, b.min, b.median,
               b.min / a.min, b.median / a.median, met, ROUNDS, ok ? "met" : "NOT met");
  }
  server->get()->stop();
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "%s\n", e.what());
  return 1;
}
