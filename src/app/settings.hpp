// The shop's settings: the owner-editable part of its shops row, how it is read, checked,
// shown and changed (with its audit entry).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/input_rules.hpp"
#include "db/db.hpp"

namespace vantolo::app {

class App;

// The record and its checks are the core rules'; its JSON reader is core's JsonRecord.
using core::check_shop_settings;
using core::ShopSettings;

using core::to_json;
// The record's ten members with sorted keys: the audit detail of "shop.setup" and the base of
// "settings.update"'s changes.
nlohmann::json shop_settings_to_json(const ShopSettings& s);

// The shop's live row's settings; NotFound "shop" when it has none.
core::Result<ShopSettings> load_shop_settings(db::Conn& conn, std::string_view shop_id);

// Owner only (ManageSettings).
core::Result<ShopSettings> get_settings(App& app);
// Owner only. Answers the settings as stored (trimmed); writes nothing when nothing changed.
core::Result<ShopSettings> update_settings(App& app, const ShopSettings& settings);

}  // namespace vantolo::app
