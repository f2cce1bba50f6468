// The till of the selling tests: a shop in shop or pharmacy mode, items seeded into the catalogue,
// stock received through the real command, people signed in and out, and a builder for carts.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "till_fixture.hpp"

namespace vantolo::selling_test {

using core::Json;

// 2027-01-15 08:00:00 UTC.
inline constexpr int64_t kNow = 1'800'000'000;
inline constexpr char kToday[] = "2027-01-15";

struct ItemSpec {
  std::string id;
  std::string name;
  int64_t sell_price = 0;
  std::string base_unit = "piece";
  std::optional<std::string> pack_unit = std::nullopt;
  std::optional<int64_t> pack_size = std::nullopt;
  std::optional<int64_t> pack_price = std::nullopt;
  std::optional<int64_t> wholesale_price = std::nullopt;
  bool rx_only = false;
};

class SellingTill : public testing::DispatchTill {
 public:
  SellingTill() : DispatchTill(kNow) {}

  void open(bool pharmacy) {
    open_till();
    owner_id = set_up_shop(pharmacy, "1 Main St", "076000000");
    auto g = shared_->lock();
    auto shop = g.conn().query_text("SELECT id FROM shops");
    ASSERT_TRUE(shop && *shop);
    shop_id = **shop;
  }

  void close() { close_till(); }

  // The answer of a call that must succeed.
  core::OrderedJson ok(const std::string& name, Json body = Json::object()) {
    auto a = call(name, std::move(body));
    EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
    return a.value;
  }

  // The message of a call that must fail.
  std::string refusal(const std::string& name, Json body) {
    auto a = call(name, std::move(body));
    EXPECT_FALSE(a.ok) << name << " succeeded: " << a.value.dump().substr(0, 300);
    if (a.value.is_object() && a.value.contains("message"))
      return a.value["message"].get<std::string>();
    return a.value.dump();
  }

  // An item with its unnumbered stock batch, as the catalogue stores one.
  void add_item(const ItemSpec& s, const std::string& in_shop = "") {
    exec(fmt::format(
        "INSERT INTO items (id, shop_id, name, base_unit, pack_unit, pack_size, sell_price, "
        "pack_price, wholesale_price, rx_only, created_at, updated_at) VALUES ('{0}', '{1}', "
        "'{2}', '{3}', {4}, {5}, {6}, {7}, {8}, {9}, '2027-01-01T00:00:00.000Z', "
        "'2027-01-01T00:00:00.000Z');"
        "INSERT INTO batches (id, shop_id, item_id, received_at, created_at, updated_at) VALUES "
        "('{0}-stock', '{1}', '{0}', '2027-01-01T00:00:00.000Z', '2027-01-01T00:00:00.000Z', "
        "'2027-01-01T00:00:00.000Z')",
        s.id, in_shop.empty() ? shop_id : in_shop, s.name, s.base_unit, sql(s.pack_unit),
        sql(s.pack_size), s.sell_price, sql(s.pack_price), sql(s.wholesale_price),
        s.rx_only ? 1 : 0));
  }

  // Receives stock through the real command (the owner signed in); in pharmacy mode as a
  // numbered batch with the expiry date.
  void receive(const std::string& item, int64_t qty, const std::string& expiry = "2027-06-30",
               int64_t unit_cost = 100) {
    ok("receive_stock", {{"input",
                          {{"item_id", item},
                           {"qty", qty},
                           {"unit_cost", unit_cost},
                           {"batch_no", "B" + expiry + std::to_string(qty)},
                           {"expiry_date", expiry}}}});
  }

  std::string add_cashier(const std::string& name = "Kofi", const std::string& pin = "5678") {
    return ok("add_person", {{"person", {{"name", name}, {"role", "cashier"}, {"pin", pin}}}})
        .get<std::string>();
  }

  void sign_in(const std::string& user, const std::string& pin) {
    ok("sign_in", {{"userId", user}, {"pin", pin}});
  }

  int64_t number(const std::string& sql_text) {
    auto g = shared_->lock();
    auto v = g.conn().query_int(sql_text);
    EXPECT_TRUE(v && *v) << sql_text;
    return v && *v ? **v : -1;
  }

  std::string text(const std::string& sql_text) {
    auto g = shared_->lock();
    auto v = g.conn().query_text(sql_text);
    EXPECT_TRUE(v && *v) << sql_text;
    return v && *v ? **v : "";
  }

  // The detail of the newest audit entry of an action.
  std::string last_audit(const std::string& action) {
    return text("SELECT detail FROM audit_log WHERE action = '" + action +
                "' ORDER BY rowid DESC LIMIT 1");
  }

  int64_t next_receipt_no() { return number("SELECT next_receipt_no FROM device_local"); }

  // A fresh sale id in the hyphenated form, different on every call.
  std::string new_id() { return fmt::format("0b6e2f4c-1d2a-4c3b-9e8f-{:012}", ++ids_); }

  static Json line(const std::string& item, int64_t qty, int64_t unit_price, bool pack = false) {
    return {{"item_id", item}, {"qty", qty}, {"unit_price", unit_price}, {"pack", pack}};
  }

  // A cart as the sell screen sends it: every key, null where it does not apply.
  static Json cart(const std::string& id, Json lines, const std::string& method = "cash") {
    return {{"id", id},
            {"lines", std::move(lines)},
            {"discount", 0},
            {"method", method},
            {"tendered", nullptr},
            {"customer_id", nullptr},
            {"paid_now", nullptr},
            {"owner_pin", nullptr},
            {"mobile_money", nullptr},
            {"prescription", nullptr},
            {"wholesale", false}};
  }

  core::OrderedJson sell(const Json& sale) { return ok("complete_sale", {{"sale", sale}}); }

  // A reply as a plain value, to compare with an expected one whatever its member order.
  static Json plain(const core::OrderedJson& o) { return Json::parse(o.dump()); }

  std::string owner_id;
  std::string shop_id;

  std::shared_ptr<app::AppShared> shared() { return shared_; }
  std::shared_ptr<app::App> till() { return till_; }

 private:
  template <typename T> static std::string sql(const std::optional<T>& v) {
    if (!v) return "NULL";
    if constexpr (std::is_same_v<T, std::string>)
      return "'" + *v + "'";
    else
      return std::to_string(*v);
  }

  int ids_ = 0;
};

}  // namespace vantolo::selling_test
