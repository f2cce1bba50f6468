// The link's commands on a till: its status, check in, reconnect, notices, the switch and the
// address, help requests and tests. Each first checks that the owner is signed in; none holds
// the database lock while it calls the agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/updates.hpp"
#include "app/app.hpp"
#include "core/json.hpp"

namespace vantolo::orrinde {

// The update the running agent works on, told apart by "stage".
struct StageNone {};
// An update still being fetched. It alone has the `done` and `total` counters and the `waiting`
// text; StageReady and StageFailed have no place for them, so they are gone once the stage
// changes.
struct StageDownloading {
  std::string version;
  bool rollback = false;
  uint64_t done = 0;
  uint64_t total = 0;
  std::string notes;
  std::optional<std::string> waiting;  // why the download is not moving on
};
struct StageReady {
  std::string version;
  bool rollback = false;
  std::string notes;
  bool changes_database = false;
};
// A failed update keeps only its version and the reason. `rollback` and `notes` are not carried
// over, so a reader of this stage can't tell a failed rollback from a failed upgrade.
struct StageFailed {
  std::string version;
  std::string reason;
};
using AgentUpdate = std::variant<StageNone, StageDownloading, StageReady, StageFailed>;

// The last problem shown when a check-in found no way to Orrinde: what the network said is kept
// in the log.
inline constexpr std::string_view ORRINDE_UNREACHED =
    "couldn't reach Orrinde Paxwell over the internet: check this computer's connection. "
    "Vantolo tries again by itself.";

// The running agent's status, told apart by its connection "state". Only "offline" carries
// `since` and only "disconnected" `reason`, both held in `detail`.
enum class LinkState { Off, NeverConnected, Connected, Offline, Disconnected };
// The state is part of the type, so the five alternatives of LinkAgent are distinct types with the
// same members. Code that visits the variant learns the state from the alternative it gets, not
// from a field.
template <LinkState S> struct AgentIs {
  // Written to JSON as "since" for Offline and as "reason" for Disconnected. For the other three
  // states fields() leaves it out, so text put here would not reach the reader.
  std::string detail;
  std::string install_id;
  std::optional<std::string> last_checkin;
  std::optional<std::string> last_error;
  uint64_t waiting = 0;
  uint64_t check_in_now_in = 0;
  // A default-made value holds StageNone, because that is the variant's first alternative. Keep
  // StageNone first, or a status nobody filled in would claim an update is under way.
  AgentUpdate update;
};
using LinkAgent = std::variant<AgentIs<LinkState::Off>, AgentIs<LinkState::NeverConnected>,
                               AgentIs<LinkState::Connected>, AgentIs<LinkState::Offline>,
                               AgentIs<LinkState::Disconnected>>;

struct LinkNotice {
  std::string id;
  std::string text;
  std::string received_at;
  bool dismissed = false;
};

// The whole answer of orrinde_status. A default-made one reads as switched on, with no agent, no
// address of the shop's own and no notices.
struct LinkStatus {
  bool this_device_talks = false;
  bool moved_away = false;
  bool enabled = true;
  // Empty means there is no agent status to show. That is different from an agent in the Off
  // state, which still has its install id, counters and update stage.
  std::optional<LinkAgent> agent;
  std::optional<std::string> custom_url;
  std::string default_url;
  std::vector<LinkNotice> notices;
  bool on_phone = false;
};

// Where a help request goes from here.
enum class HelpGoes { Now, Next, Online, Off };
// A record rather than a bare enum, so the answer is a JSON object such as {"goes":"now"} and can
// gain fields without changing its shape.
struct HelpAnswer {
  HelpGoes goes = HelpGoes::Now;
};

// The running agent's update stage as the status shows it.
AgentUpdate agent_update(const agent::UpdateStage& stage);

core::Result<LinkStatus> orrinde_status(app::App& app);
core::Status orrinde_check_in(app::App& app);
core::Status orrinde_reconnect(app::App& app);
core::Status orrinde_dismiss(app::App& app, std::string id);
core::Status orrinde_set_enabled(app::App& app, bool enabled);
core::Status orrinde_set_url(app::App& app, std::string url);
core::Result<HelpAnswer> orrinde_help(app::App& app, std::string message,
                                      std::optional<std::string> screen);
// "error": one error record through the log; "crash": a thread that panics and ends alone.
core::Status orrinde_test(app::App& app, std::string kind);

}  // namespace vantolo::orrinde

// An empty tuple, since this stage has no data: the "stage" tag says everything.
template <> struct vantolo::core::JsonRecord<vantolo::orrinde::StageNone> {
  static constexpr std::string_view name = "StageNone";
  static auto fields() { return std::tuple{}; }
};
template <> struct vantolo::core::JsonRecord<vantolo::orrinde::StageDownloading> {
  static constexpr std::string_view name = "StageDownloading";
  // Each entry ties a JSON key to a member. Renaming a member leaves the key as it was, but
  // changing the text here changes what readers of the status must look for.
  static auto fields() {
    using R = vantolo::orrinde::StageDownloading;
    return std::tuple{field("version", &R::version), field("rollback", &R::rollback),
                      field("done", &R::done),       field("total", &R::total),
                      field("notes", &R::notes),     field("waiting", &R::waiting)};
  }
};
template <> struct vantolo::core::JsonRecord<vantolo::orrinde::StageReady> {
  static constexpr std::string_view name = "StageReady";
  static auto fields() {
    using R = vantolo::orrinde::StageReady;
    return std::tuple{field("version", &R::version), field("rollback", &R::rollback),
                      field("notes", &R::notes), field("changes_database", &R::changes_database)};
  }
};
template <> struct vantolo::core::JsonRecord<vantolo::orrinde::StageFailed> {
  static constexpr std::string_view name = "StageFailed";
  static auto fields() {
    using R = vantolo::orrinde::StageFailed;
    return std::tuple{field("version", &R::version), field("reason", &R::reason)};
  }
};
// The names carry no types, so their position is the only tie to the alternatives of AgentUpdate:
// index 2 is StageReady and is written as "ready". Adding or moving an alternative means doing the
// same here.
template <> struct vantolo::core::JsonTagged<vantolo::orrinde::AgentUpdate> {
  static constexpr std::string_view name = "AgentUpdate";
  static constexpr std::string_view tag = "stage";
  static constexpr std::array<std::string_view, 4> variants{"none", "downloading", "ready",
                                                            "failed"};
};

// One partial specialization serves all five states. Only the record's name and the one extra
// field depend on S.
template <vantolo::orrinde::LinkState S>
struct vantolo::core::JsonRecord<vantolo::orrinde::AgentIs<S>> {
  using R = vantolo::orrinde::AgentIs<S>;
  using State = vantolo::orrinde::LinkState;
  // The last branch takes every state not named before it. A new state needs its own branch above
  // it, or it would share the name "AgentDisconnected".
  static constexpr std::string_view name = S == State::Off              ? "AgentOff"
                                           : S == State::NeverConnected ? "AgentNeverConnected"
                                           : S == State::Connected      ? "AgentConnected"
                                           : S == State::Offline        ? "AgentOffline"
                                                                        : "AgentDisconnected";
  // The six fields every state has, kept in one place so that the states can't drift apart.
  // fields() puts the extra one in front of them.
  static auto common() {
    return std::tuple{
        field("install_id", &R::install_id),           field("last_checkin", &R::last_checkin),
        field("last_error", &R::last_error),           field("waiting", &R::waiting),
        field("check_in_now_in", &R::check_in_now_in), field("update", &R::update)};
  }
  static auto fields() {
    // This must be `if constexpr`: the branches return tuples of different types, which one
    // function with a deduced return type can't do at run time. Offline gives seven fields
    // beginning with "since", while Connected gives just the six common ones.
    if constexpr (S == State::Offline)
      return std::tuple_cat(std::tuple{field("since", &R::detail)}, common());
    else if constexpr (S == State::Disconnected)
      return std::tuple_cat(std::tuple{field("reason", &R::detail)}, common());
    else
      return common();
  }
};
// Matched by position, as for AgentUpdate. The order here, in LinkAgent and in LinkState is the
// same, for example index 3 is Offline and "offline"; change all three together.
template <> struct vantolo::core::JsonTagged<vantolo::orrinde::LinkAgent> {
  static constexpr std::string_view name = "LinkAgent";
  static constexpr std::string_view tag = "state";
  static constexpr std::array<std::string_view, 5> variants{"off", "never_connected", "connected",
                                                            "offline", "disconnected"};
};

template <> struct vantolo::core::JsonRecord<vantolo::orrinde::LinkNotice> {
  static constexpr std::string_view name = "LinkNotice";
  static auto fields() {
    using R = vantolo::orrinde::LinkNotice;
    return std::tuple{field("id", &R::id), field("text", &R::text),
                      field("receivedAt", &R::received_at), field("dismissed", &R::dismissed)};
  }
};
// The keys here and in LinkNotice are camelCase, while those inside "agent" are snake_case, such
// as "last_checkin". A reader of this one answer meets both spellings, so neither can be changed
// to suit the other without changing that reader.
template <> struct vantolo::core::JsonRecord<vantolo::orrinde::LinkStatus> {
  static constexpr std::string_view name = "LinkStatus";
  static auto fields() {
    using R = vantolo::orrinde::LinkStatus;
    return std::tuple{field("thisDeviceTalks", &R::this_device_talks),
                      field("movedAway", &R::moved_away),
                      field("enabled", &R::enabled),
                      field("agent", &R::agent),
                      field("customUrl", &R::custom_url),
                      field("defaultUrl", &R::default_url),
                      field("notices", &R::notices),
                      field("onPhone", &R::on_phone)};
  }
};
// Here each text stands next to its value, so the order of the pairs is free, unlike in the tagged
// variants above. A new HelpGoes value needs its own pair and a larger array size.
template <> struct vantolo::core::JsonEnum<vantolo::orrinde::HelpGoes> {
  static constexpr std::string_view name = "HelpGoes";
  static constexpr std::array<std::pair<std::string_view, vantolo::orrinde::HelpGoes>, 4> variants{
      {{"now", vantolo::orrinde::HelpGoes::Now},
       {"next", vantolo::orrinde::HelpGoes::Next},
       {"online", vantolo::orrinde::HelpGoes::Online},
       {"off", vantolo::orrinde::HelpGoes::Off}}};
};
template <> struct vantolo::core::JsonRecord<vantolo::orrinde::HelpAnswer> {
  static constexpr std::string_view name = "HelpAnswer";
  static auto fields() {
    using R = vantolo::orrinde::HelpAnswer;
    return std::tuple{field("goes", &R::goes)};
  }
};
