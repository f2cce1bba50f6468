// Three tills of one shop, their clocks a day apart, each syncing through its own loopback proxy
// that drops, doubles, delays and replays requests and replies, make random writes through the
// real operations. Once the network is calm and rounds go quiet, every synced table holds the
// same rows on the three tills and at the service. A failing run names its seed; the seed and the
// number of steps can be set with VANTOLO_CONVERGENCE_SEED and VANTOLO_CONVERGENCE_STEPS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>

#include "app/money/close.hpp"
#include "app/money/money_out.hpp"
#include "app/sales/customers.hpp"
#include "app/sales/undo.hpp"
#include "support/fault_proxy.hpp"
#include "sync/devices.hpp"
#include "sync/link.hpp"
#include "sync_dump.hpp"
#include "sync_fixture.hpp"

namespace vantolo::sync::test {
namespace {

using testing::FaultProxy;
using testing::Hub;

constexpr int64_t DAY = 86'400;

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

struct Member {
  Till till;
  FaultProxy proxy;
  int index = 0;
  int made = 0;  // names this till gave, so that none collides with another till's
  explicit Member(Hub& hub, int i) : proxy(Till::base(hub)), index(i) {}
  std::string fresh(const std::string& what) {
    return what + " " + std::to_string(index) + "-" + std::to_string(++made);
  }
};

class Convergence : public testing::BothKinds {};

TEST_P(Convergence, ThreeTillsOnABadNetworkEndWithTheSameRows) {
  const uint64_t seed = env_number("VANTOLO_CONVERGENCE_SEED", std::random_device{}());
  const uint64_t steps = env_number("VANTOLO_CONVERGENCE_STEPS", 120);
  SCOPED_TRACE("VANTOLO_CONVERGENCE_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };

  Hub hub(GetParam());
  Member m0(hub, 0), m1(hub, 1), m2(hub, 2);
  Member* tills[] = {&m0, &m1, &m2};
  m0.till.clock->advance(-DAY);
  m2.till.clock->advance(DAY);

  // Linking on a calm network: the first till sets the shop up, the others join it.
  Till& first = m0.till;
  first.set_up_shop();
  for (int i = 0; i < 4; ++i) first.item(m0.fresh("Item"), 200);
  ASSERT_TRUE(connect_shop(*first.app, m0.proxy.base(), hub.new_registration_code()));
  for (Member* m : {&m1, &m2}) {
    auto code = new_pairing_code(*first.app, "1234");
    ASSERT_TRUE(code) << code.error().debug();
    auto joined = join_shop(*m->till.app, m->proxy.base(), code->code, m->fresh("Till"));
    ASSERT_TRUE(joined) << joined.error().debug();
    ASSERT_TRUE(app::sign_in(*m->till.app, first.owner_id, "1234"));
  }
  for (size_t i = 0; i < 3; ++i) tills[i]->proxy.random_faults(seed + i + 1);

  std::map<std::string, int> done, refused;
  std::vector<std::string> internal;
  auto one_of = [&](Till& t, const std::string& sql) -> std::optional<std::string> {
    auto g = t.shared->lock();
    auto ids = db::query_all<std::string>(g.conn(), sql);
    if (!ids || ids->empty()) return std::nullopt;
    return (*ids)[pick(ids->size())];
  };
  auto note = [&](const std::string& op, const core::AppError* error) {
    if (!error) {
      ++done[op];
    } else if (error->code() == "internal" || error->code() == "signed_out" ||
               error->code() == "forbidden") {
      internal.push_back(op + ": " + error->debug());
    } else {
      if (!refused[op]++) std::cerr << op << " refused: " << error->message() << "\n";
    }
  };

  for (uint64_t step = 0; step < steps; ++step) {
    Member& m = *tills[pick(3)];
    Till& t = m.till;
    t.clock->advance(5 + static_cast<int64_t>(pick(120)));
    // The till locks itself after five idle minutes; the owner signs in again, as at the shop.
    if (!app::current_session(*t.app, t.clock->now_unix()))
      ASSERT_TRUE(app::sign_in(*t.app, first.owner_id, "1234"));
    auto item =
        one_of(t, "SELECT id FROM items WHERE deleted_at IS NULL AND active = 1 ORDER BY id");
    auto sale = one_of(t, "SELECT id FROM sales WHERE status = 'completed' ORDER BY id");
    auto customer = one_of(t, "SELECT id FROM customers WHERE deleted_at IS NULL ORDER BY id");
    auto price_of = [&](const std::string& id) {
      return t.count("SELECT sell_price FROM items WHERE id = '" + id + "'");
    };
    switch (pick(15)) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4: {
      if (!item) break;
      app::NewSale s;
      s.id = platform::new_uuid_v7(t.clock->now_ms());
      s.lines.push_back(app::CartLine{*item, 1 + static_cast<int64_t>(pick(3)), price_of(*item)});
      auto r = app::complete_sale(*t.app, s);
      note("sale", r ? nullptr : &r.error());
      break;
    }
    case 5: {
      if (!item || !customer) break;
      app::NewSale s;
      s.id = platform::new_uuid_v7(t.clock->now_ms());
      s.lines.push_back(app::CartLine{*item, 1, price_of(*item)});
      s.method = core::PaymentMethod::Credit;
      s.customer_id = *customer;
      s.paid_now = 0;
      auto r = app::complete_sale(*t.app, s);
      note("credit sale", r ? nullptr : &r.error());
      break;
    }
    case 6: {
      // Any till's sale: one sale voided on two tills apart ends as the earlier void everywhere.
      if (!sale) break;
      auto r = app::void_sale(*t.app, *sale, m.fresh("rang up twice"), std::nullopt);
      note("void", r ? nullptr : &r.error());
      break;
    }
    case 7: {
      if (!sale) break;
      auto view = app::get_sale(*t.app, *sale);
      if (!view || view->lines.empty()) break;
      app::ReturnInput in{*sale,
                          {app::ReturnLineInput{view->lines[0].id, 1, true}},
                          core::PaymentMethod::Cash,
                          "wrong size",
                          std::nullopt};
      auto r = app::return_items(*t.app, in);
      note("return", r ? nullptr : &r.error());
      break;
    }
    case 8: {
      if (!item) break;
      auto r = app::change_prices(
          *t.app, {app::PriceChange{*item, 500 + 10 * static_cast<int64_t>(pick(100))}});
      note("price", r ? nullptr : &r.error());
      break;
    }
    case 9: {
      t.item(m.fresh("Item"), 50);
      ++done["item"];
      break;
    }
    case 10: {
      auto r = app::add_customer(
          *t.app, app::CustomerInput{m.fresh("Customer"), fmt::format("07{}{:05}", m.index, m.made),
                                     1'000'000});
      note("customer", r ? nullptr : &r.error());
      break;
    }
    case 11: {
      if (!customer) break;
      auto r = app::record_repayment(*t.app, app::Repayment{*customer, 100});
      note("repayment", r ? nullptr : &r.error());
      break;
    }
    case 12: {
      auto r = app::add_expense(*t.app, app::NewExpenseInput{"transport", "taxi", "cash", 300});
      note("expense", r ? nullptr : &r.error());
      break;
    }
    case 13: {
      if (pick(4) != 0) break;
      auto r = app::close_day(*t.app, app::CloseInput{0, 0, "counted in a hurry", std::nullopt});
      note("close", r ? nullptr : &r.error());
      break;
    }
    default:
      break;
    }
    // Rounds run between the writes, as the background loop and "sync now" run them.
    if (pick(3) == 0) {
      auto r = t.round();
      if (!r) {
        EXPECT_NE(r.error().code(), "disconnected") << r.error().debug();
      }
      note("round", r ? nullptr : &r.error());
    }
  }

  // The network calms down; rounds go on until a whole pass moves nothing.
  int faults = 0;
  for (Member* m : tills) {
    faults += m->proxy.faults();
    m->proxy.calm();
  }
  bool quiet = false;
  for (int pass = 0; pass < 40 && !quiet; ++pass) {
    quiet = true;
    for (Member* m : tills) {
      m->till.clock->advance(10);
      auto r = m->till.round();
      ASSERT_TRUE(r) << r.error().debug();
      quiet = quiet && r->pushed == 0 && r->pulled == 0 && r->conflicts == 0 &&
              m->till.count("SELECT count(*) FROM sync_outbox") == 0;
    }
  }
  ASSERT_TRUE(quiet) << "rounds never went quiet";
  for (const auto& fault : internal) ADD_FAILURE() << fault;
  EXPECT_GT(done["sale"], 0);
  EXPECT_GT(faults, 0);

  const Dump service = dump_service(hub);
  for (Member* m : tills) {
    Dump d = dump_till(m->till);
    EXPECT_EQ(d.size(), service.size()) << "till " << m->index;
    EXPECT_TRUE(d == service) << "till " << m->index << ": " << first_difference(d, service);
  }
  std::string tally;
  for (const auto& [op, n] : refused) done[op] += 0;
  for (const auto& [op, n] : done) tally += fmt::format(" {} {}/{}", op, n, refused[op]);
  // A close that lost is on the till that made it, and on no other.
  int64_t lost_closes = 0;
  for (Member* m : tills) {
    std::vector<std::string> lost;
    {
      auto g = m->till.shared->lock();
      lost = *db::query_all<std::string>(g.conn(),
                                         "SELECT id FROM day_closes WHERE deleted_at IS NOT NULL");
    }
    lost_closes += static_cast<int64_t>(lost.size());
    for (Member* other : tills)
      for (const auto& id : lost)
        if (other != m)
          EXPECT_EQ(other->till.count("SELECT count(*) FROM day_closes WHERE id = '" + id + "'"), 0)
              << id;
  }
  std::cerr << "done/refused:" << tally << "; faults " << faults << "; closes that lost "
            << lost_closes << "\n";
}

VANTOLO_ON_BOTH_KINDS(Convergence);

}  // namespace
}  // namespace vantolo::sync::test
