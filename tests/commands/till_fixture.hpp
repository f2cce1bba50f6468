// A till over a real encrypted database, driven through the dispatcher as the interface drives
// it: the database, the till and the dispatcher, the shop set up when a test asks, and the
// shortcuts to call a row and to write or read the database beside it.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "app/clock.hpp"
#include "app/people/pins.hpp"
#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "core/json.hpp"
#include "support/test_db.hpp"

namespace vantolo::testing {

// 2026-01-01 00:00:00 UTC.
inline constexpr int64_t kTillStart = 1'767'225'600;

class DispatchTill {
 public:
  explicit DispatchTill(int64_t now = kTillStart) : clock(std::make_shared<app::FixedClock>(now)) {}

  // Opens the till on a fresh database, before any shop exists; PINs are hashed cheaply until
  // close_till.
  void open_till() {
    app::set_pin_cost(app::PinCost{8, 1, 1});
    auto shared = app::AppShared::open(make_test_db(tmp_.path()), clock);
    ASSERT_TRUE(shared) << shared.error().message();
    shared_ = *shared;
    till_ = app::App::for_till(shared_);
    dispatcher_.state().manage(till_);
  }
  void close_till() { app::set_pin_cost(app::PinCost{}); }

  // Sets the shop up through its row, its owner "Ama" with PIN 1234; answers the owner's id.
  std::string set_up_shop(bool pharmacy = false, const std::string& address = "",
                          const std::string& phone = "") {
    core::Json input = {{"shop_name", "Kings"}, {"address", address},  {"phone", phone},
                        {"owner_name", "Ama"},  {"owner_pin", "1234"}, {"pharmacy_mode", pharmacy}};
    auto owner = call("setup_shop", {{"input", input}});
    EXPECT_TRUE(owner.ok) << owner.value.dump();
    return owner.ok ? owner.value["user_id"].get<std::string>() : "";
  }

  commands::Answer call(const std::string& name, core::Json body = core::Json::object()) {
    std::promise<commands::Answer> answered;
    EXPECT_TRUE(dispatcher_.dispatch_command(
        commands::Call{name, std::move(body), {}},
        [&](commands::Answer a) { answered.set_value(std::move(a)); }));
    commands::Answer a = answered.get_future().get();
    // A reply written straight as JSON text is read back, so tests see every reply as a value.
    if (a.raw && a.raw->content_type == commands::JSON_CONTENT_TYPE) {
      a.value = commands::ojson::parse(a.raw->view());
      a.raw.reset();
    }
    return a;
  }

  void exec(const std::string& sql_text) {
    auto g = shared_->lock();
    auto r = g.conn().exec(sql_text);
    ASSERT_TRUE(r) << r.error().debug() << "\n" << sql_text;
  }

  std::shared_ptr<app::FixedClock> clock;

 protected:
  TempDir tmp_;
  std::shared_ptr<app::AppShared> shared_;
  std::shared_ptr<app::App> till_;
  commands::Dispatcher dispatcher_{commands::command_table()};
};

}  // namespace vantolo::testing
