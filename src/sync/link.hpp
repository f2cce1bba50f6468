// Linking this till to a shop's sync service: the typed address made into a service address,
// connecting a set-up shop with a registration code, joining a shop with a pairing code
// (resumable after a join that stopped half-way), and moving to a new main-computer address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/people/session.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "sync/outbox.hpp"
#include "sync/round.hpp"

namespace vantolo::sync {

inline constexpr uint16_t MAIN_COMPUTER_PORT = 8787;
inline constexpr std::string_view CLOUD_ADDRESS_MESSAGE =
    "enter the cloud address, e.g. https://sync.example.com";
inline constexpr std::string_view MAIN_COMPUTER_ADDRESS_MESSAGE =
    "enter the main computer's address, e.g. 192.168.1.5";
inline constexpr std::string_view ALREADY_CONNECTED = "this shop is already connected";
inline constexpr std::string_view ALREADY_IN_SHOP = "this device already belongs to a shop";
inline constexpr std::string_view DEVICE_NAME_MESSAGE =
    "give this device a short name, e.g. Till 2";
inline constexpr std::string_view SHOP_NOT_ARRIVED =
    "the shop's records haven't arrived yet: open Vantolo on the main computer, then try again";
inline constexpr std::string_view IS_MAIN_COMPUTER = "this is the main computer";
inline constexpr std::string_view NOT_JOINED = "this till hasn't joined a shop's main computer";
inline constexpr std::string_view NOT_THIS_SHOP =
    "that address isn't this shop's main computer: it doesn't know this till";

// "https://" and the rest as typed without trailing "/", or "http://host:port" for a main
// computer; "invalid" with the cloud or the main computer's message otherwise.
core::Result<std::string> normalize_server_address(std::string_view typed);

// A join whose pairing code was redeemed and stored but whose device is not attached yet.
struct PendingJoin {
  std::string token;
  std::string shop_id;
  std::string receipt_prefix;
};

// Takes the database lock for its three reads; none unless all three settings are stored.
core::Result<std::optional<PendingJoin>> load_pending_join(app::AppShared& shared);

// One transaction: the address and token, this device's rows queued table by table in registry
// order, the "cloud.connect" audit. A new token starts a new cursor: the old one numbers another
// store's rows.
core::Status store_server_link(app::AppShared& shared, std::string_view address,
                               std::string_view token, const app::Session& session, LinkKind kind);

// One transaction: "server_url", "token", "join_shop_id" and "join_receipt_prefix", and a fresh
// cursor.
core::Status store_join_settings(app::AppShared& shared, std::string_view address,
                                 const core::RedeemResponse& redeemed);

core::Result<bool> shop_exists(app::AppShared& shared, std::string_view shop_id);

// One transaction: this device belongs to the shop, its devices row (queued by the trigger),
// the join keys gone.
core::Status attach_device_to_shop(app::AppShared& shared, std::string_view shop_id,
                                   std::string_view receipt_prefix, std::string_view device_name);

// Registers the signed-in owner's shop and this device with a registration code at the typed
// address, stores the link and runs one round. Also how the main computer links its own till.
core::Result<SyncSummary> connect_to_server(app::App& app, std::string_view address,
                                            std::string_view code,
                                            LinkKind kind = LinkKind::MainComputer);

// The commands.
core::Result<SyncSummary> connect_shop(app::App& app, const std::string& url,
                                       const std::string& code);
core::Result<SyncSummary> join_shop(app::App& app, const std::string& url, const std::string& code,
                                    const std::string& device_name);
// The new address is stored only once the service there lists this till by its token.
core::Result<SyncSummary> set_main_computer_address(app::App& app, const std::string& address);

}  // namespace vantolo::sync
