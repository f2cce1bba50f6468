// A till over a real encrypted database in its own data folder, driven through the dispatcher,
// with its log captured and the maker's service faked on loopback.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>

// The shared test support first: its TempDir stands for the agent fakes' own.
#include "support/test_db.hpp"
// (keep this order)
#include "agent/fakes.hpp"
#include "app/app.hpp"
#include "app/clock.hpp"
#include "app/people/pins.hpp"
#include "app/people/staff.hpp"
#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "core/events.hpp"
#include "core/log.hpp"
#include "orrinde/reports.hpp"
#include "orrinde/supervisor.hpp"

namespace vantolo::testing {

class LinkTill : public ::testing::Test {
 protected:
  void SetUp() override {
    app::set_pin_cost(app::PinCost{8, 1, 1});
    log_sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    core::set_log_sinks({log_sink_, orrinde::orrinde_error_logger(reports_.pending)});
    core::set_event_sink([layer = reports_.layer](const core::LogEvent& e) { layer->handle(e); });
    open();
  }
  void TearDown() override {
    close();
    core::set_event_sink({});
    core::set_log_sinks({});
    app::set_pin_cost(app::PinCost{});
  }

  // Opens the till on the folder's database (made on first use).
  void open() {
    auto shared = app::AppShared::open(make_test_db(dir_.path()), clock);
    ASSERT_TRUE(shared) << shared.error().message();
    till_ = app::App::for_till(*shared);
    till_->with_data_dir(dir_.path());
    orrinde::use_report_outputs(*till_, reports_);
    // The tests run the agent's passes themselves.
    orrinde::set_agent_config_hook(*till_, [](agent::AgentConfig& c) { c.start_thread = false; });
    dispatcher_ = std::make_unique<commands::Dispatcher>(commands::command_table());
    dispatcher_->state().manage(till_);
  }
  // Lets the till go as a killed program would: nothing more is written.
  void close() {
    dispatcher_.reset();
    till_.reset();
  }

  commands::Answer call(const std::string& name, core::Json body = core::Json::object()) {
    std::promise<commands::Answer> answered;
    EXPECT_TRUE(dispatcher_->dispatch_command(
        commands::Call{name, std::move(body), {}},
        [&](commands::Answer a) { answered.set_value(std::move(a)); }));
    return answered.get_future().get();
  }

  void set_up_shop() {
    core::Json input = {{"shop_name", "Kings"}, {"address", ""},       {"phone", ""},
                        {"owner_name", "Ama"},  {"owner_pin", "1234"}, {"pharmacy_mode", false}};
    auto owner = call("setup_shop", {{"input", input}});
    ASSERT_TRUE(owner.ok) << owner.value.dump();
  }
  void sign_in_cashier() {
    auto id = app::add_person(*till_, app::NewPerson{"Kofi", app::Role::Cashier, "5678"});
    ASSERT_TRUE(id);
    ASSERT_TRUE(call("sign_in", {{"userId", *id}, {"pin", "5678"}}).ok);
  }

  void exec(const std::string& sql) {
    auto g = till_->shared().lock();
    auto r = g.conn().exec(sql);
    ASSERT_TRUE(r) << r.error().message() << "\n" << sql;
  }
  std::string text(const std::string& sql) {
    auto g = till_->shared().lock();
    auto v = g.conn().query_text(sql);
    return v && *v ? **v : "";
  }
  int64_t number(const std::string& sql) {
    auto g = till_->shared().lock();
    auto v = g.conn().query_int(sql);
    return v && *v ? **v : -1;
  }
  void point_at(const FakePostOffice& office) {
    exec("INSERT INTO hub_settings (key, value) VALUES ('post_office_url', '" + office.base() +
         "') ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  }
  void tick() { orrinde::supervise_orrinde_agent(*till_); }
  std::string log() {
    log_sink_->flush();
    return log_.str();
  }

  // The agent keeps its own (real) clock and drops items older than 30 days: the till's clock
  // starts at the real time.
  std::shared_ptr<app::FixedClock> clock =
      std::make_shared<app::FixedClock>(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
  // This test's logging outputs, as a program makes them once.
  orrinde::ReportOutputs reports_;
  TempDir dir_;
  std::shared_ptr<app::App> till_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> log_sink_;
};

}  // namespace vantolo::testing
