// The sync settings and the outbox of this device: the link to its sync service, the queue the
// triggers fill, and the few statements the round runs on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/sync_state.hpp"
#include "core/error.hpp"
#include "db/db.hpp"

namespace vantolo::sync {

// The keys of sync_state.
namespace key {
inline constexpr std::string_view SERVER_URL = "server_url";
inline constexpr std::string_view TOKEN = "token";
inline constexpr std::string_view HOSTING = "hosting";
inline constexpr std::string_view APPLYING = "applying";
inline constexpr std::string_view CURSOR = "cursor";
inline constexpr std::string_view LAST_SYNC_AT = "last_sync_at";
inline constexpr std::string_view LAST_ERROR = "last_error";
inline constexpr std::string_view JOIN_SHOP_ID = "join_shop_id";
inline constexpr std::string_view JOIN_RECEIPT_PREFIX = "join_receipt_prefix";
inline constexpr std::string_view LINK_KIND = "link_kind";
}  // namespace key

// Who answers at the link's address, as the till learnt it when it linked. A link stored before
// the kind was kept goes by its address: "http://" on the shop network is a main computer.
enum class LinkKind { MainComputer, Cloud };
inline constexpr std::string_view CLOUD_LINK = "cloud";
inline constexpr std::string_view MAIN_COMPUTER_LINK = "main_computer";
LinkKind link_kind_of(const std::optional<std::string>& stored, std::string_view server_url);

// This device's link to its sync service; present only when both keys are stored.
struct SyncLink {
  std::string server_url;
  std::string token;
  LinkKind kind = LinkKind::MainComputer;
};

struct OutboxEntry {
  int64_t seq = 0;
  std::string tbl;
  std::string id;
  bool operator==(const OutboxEntry&) const = default;
};

// Inside the caller's hold of the database lock. Deleting an absent key is no error.
core::Status delete_sync_state(db::Conn& conn, std::string_view key);

// The key under which a removal of a device made here keeps the version ("updated_at" and
// "updated_by", a space between) the device's row had before it, until the service answers the
// removal: a refusal puts that version back, whichever round brings it.
std::string removal_before_key(std::string_view device_id);

// Takes the database lock for its two reads.
core::Result<std::optional<SyncLink>> load_sync_link(app::AppShared& shared);
// A link is stored; a failed read counts as none.
bool sync_configured(app::AppShared& shared);

core::Result<int64_t> sync_outbox_count(db::Conn& conn);
// The `limit` entries with the lowest seq, lowest first.
core::Result<std::vector<OutboxEntry>> oldest_outbox_entries(db::Conn& conn, int64_t limit);
// Runs a statement of exactly one parameter with `value` bound to it.
core::Status execute_int_param(db::Conn& conn, std::string_view sql, int64_t value);

inline constexpr std::string_view DELETE_OUTBOX_ENTRY = "DELETE FROM sync_outbox WHERE seq = ?1";

}  // namespace vantolo::sync
