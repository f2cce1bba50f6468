// The link's commands.
#include "orrinde/connection.hpp"

#include <fstream>

#include "agent/identity.hpp"
#include "app/people/session.hpp"
#include "core/log.hpp"
#include "core/product.hpp"
#include "core/text.hpp"
#include "db/query.hpp"
#include "orrinde/settings.hpp"
#include "orrinde/supervisor.hpp"
#include "platform/files.hpp"
#include "platform/threads.hpp"

namespace vantolo::orrinde {

using core::AppError;
using json = nlohmann::json;

namespace {

// Each command below calls this before it reads or changes anything, so someone without the right
// to manage settings gets the error and nothing else happens. The commands that write an audit
// entry keep the session for its shop and user ids; the others only need it to succeed.
core::Result<app::Session> owner(app::App& app) {
  return app::authorize(app, app::Action::ManageSettings, app.clock().now_unix());
}

// For commands that can do nothing without an agent: a missing handle becomes an error the screen
// can show. The status and the settings commands ask agent_handle themselves, as they still have
// work to do when there is none.
core::Result<AgentRef> running_agent(app::App& app) {
  auto ref = agent_handle(app);
  if (!ref)
    return core::fail(AppError::invalid(
        "the Orrinde connection hasn't started on this computer yet; try again in a moment"));
  return std::move(*ref);
}

// The last problem as the screens show it: a check-in that found no way to Orrinde is said in
// the shop's words; the network's own, which the log keeps, mean nothing at the till.
std::optional<std::string> shown_problem(const std::optional<std::string>& text) {
  // Only the start is compared, so whatever detail follows the prefix is dropped with it. Other
  // problems pass through unchanged, and no problem stays none.
  if (text && text->starts_with(agent::UNREACHED)) return std::string(ORRINDE_UNREACHED);
  return text;
}

// The state is a template argument because each state is a type of its own in LinkAgent; the
// fields are filled alike for all of them. `detail` is empty except for Offline, which carries
// since when, and Disconnected, which carries the reason.
template <LinkState S>
LinkAgent agent_is(const agent::AgentStatus& st, std::string detail, AgentUpdate update) {
  return AgentIs<S>{
      std::move(detail), st.install_id,      st.last_checkin,  shown_problem(st.last_error),
      st.waiting,        st.check_in_now_in, std::move(update)};
}

LinkAgent link_agent(const agent::AgentStatus& st, AgentUpdate update) {
  using Kind = agent::ConnectionState::Kind;
  switch (st.connection.kind) {
  case Kind::Off:
    return agent_is<LinkState::Off>(st, {}, std::move(update));
  case Kind::NeverConnected:
    return agent_is<LinkState::NeverConnected>(st, {}, std::move(update));
  case Kind::Connected:
    return agent_is<LinkState::Connected>(st, {}, std::move(update));
  case Kind::Offline:
    return agent_is<LinkState::Offline>(st, st.connection.since, std::move(update));
  // Leaves the switch for the return below it, so a kind that matches no case is also shown as
  // disconnected and every path returns a value.
  case Kind::Disconnected:
    break;
  }
  return agent_is<LinkState::Disconnected>(st, st.connection.reason, std::move(update));
}

// Whether the identity file in the data folder records a registration with the maker's
// service: a file made during set-up by an agent that never reached the service does not.
bool identity_registered(const std::filesystem::path& data_dir) {
  const platform::OwnFile got =
      platform::read_own_file(data_dir / std::string(agent::IDENTITY_FILE), size_t{1} << 20);
  // A missing file, or anything else that did not read as a file, counts as not registered, and so
  // does text that fails to parse below.
  if (got.kind != platform::OwnFile::Kind::File) return false;
  auto id = agent::parse_identity(got.text);
  return id && id->registered_at_url.has_value();
}

// An outbox failure at the edge: a failed database keeps its own kind; a till that is closing
// is said as it is.
AppError outbox_refused(const agent::OutboxError& error) {
  if (error.cause) return *error.cause;
  return AppError::invalid(agent::describe(error));
}

// Called once a setting is written, so it has no failure of its own: with no agent running there
// is nobody to tell and the setting stands.
core::Status tell_agent(app::App& app) {
  if (auto ref = agent_handle(app)) ref->agent.settings_changed();
  return {};
}

}  // namespace

}  // namespace vantolo::orrinde

// The specialization has to stand outside vantolo::orrinde, and before the query that reads a
// LinkNotice, which is why the namespace is closed and opened again around it. Its columns follow
// the order of the SELECT in orrinde_status; change both together.
template <> struct vantolo::db::RowColumns<vantolo::orrinde::LinkNotice> {
  static constexpr auto columns() {
    using R = vantolo::orrinde::LinkNotice;
    return std::tuple{column("id", &R::id), column("text", &R::text),
                      column("received_at", &R::received_at),
                      column("dismissed_at IS NOT NULL", &R::dismissed)};
  }
};

namespace vantolo::orrinde {

AgentUpdate agent_update(const agent::UpdateStage& stage) {
  using K = agent::UpdateStage::Kind;
  switch (stage.kind) {
  case K::None:
    break;
  case K::Downloading:
    return StageDownloading{stage.version, stage.rollback, stage.done,
                            stage.total,   stage.notes,    stage.reason};
  case K::Ready:
    return StageReady{stage.version, stage.rollback, stage.notes, stage.changes_database};
  case K::Failed:
    return StageFailed{stage.version, stage.reason.value_or("")};
  }
  return StageNone{};
}

core::Result<LinkStatus> orrinde_status(app::App& app) {
  VANTOLO_TRY(owner(app));
  auto ref = agent_handle(app);
  LinkStatus out;
  out.this_device_talks = agent_should_run(app);
  // The identity file is read only when this device is not the one that talks; otherwise
  // moved_away keeps its default.
  if (!out.this_device_talks && app.data_dir())
    out.moved_away = identity_registered(*app.data_dir());
  {
    // The guard lives for this block only, so the settings and notices are read under one lock and
    // it is released before the agent is asked for its status.
    auto g = app.shared().lock();
    out.enabled = orrinde_link_enabled(g.conn());
    out.custom_url = post_office_url(g.conn());
    // The newest 50, dismissed ones included and flagged as such.
    out.notices = VANTOLO_TRY(db::query_all<LinkNotice>(
        g.conn(),
        "SELECT id, text, received_at, dismissed_at IS NOT NULL FROM hub_notices ORDER BY "
        "received_at DESC LIMIT 50"));
  }
  if (ref) out.agent = link_agent(ref->agent.status(), agent_update(ref->agent.update_status()));
  ref.reset();
  out.default_url = built_in_post_office();
  out.on_phone = false;
  return out;
}

core::Status orrinde_check_in(app::App& app) {
  VANTOLO_TRY(owner(app));
  auto ref = VANTOLO_TRY(running_agent(app));
  if (auto r = ref.agent.check_in_now(); !r)
    return core::fail(AppError::invalid(agent::describe(r.error())));
  return {};
}

core::Status orrinde_reconnect(app::App& app) {
  VANTOLO_TRY(owner(app));
  auto ref = VANTOLO_TRY(running_agent(app));
  // Gives no result to check: success here means the agent was asked, not that it is connected.
  ref.agent.reconnect();
  return {};
}

core::Status orrinde_dismiss(app::App& app, std::string id) {
  VANTOLO_TRY(owner(app));
  // The IS NULL condition keeps the time of the first dismissal: a second one changes 0 rows and
  // so ends as not found, just like an unknown id. The count is taken inside the write, straight
  // after the update it belongs to.
  auto changed = VANTOLO_TRY(app.shared().write([&](app::WriteCtx& ctx) -> core::Result<int64_t> {
    VANTOLO_TRY(db::execute(ctx.conn,
                            "UPDATE hub_notices SET dismissed_at = ?2 WHERE id = ?1 AND "
                            "dismissed_at IS NULL",
                            id, ctx.at));
    return ctx.conn.changes();
  }));
  if (changed == 0) return core::fail(AppError::not_found("message"));
  return {};
}

core::Status orrinde_set_enabled(app::App& app, bool enabled) {
  auto session = VANTOLO_TRY(owner(app));
  // The setting and its audit entry go in one write, and an error from either returns before the
  // agent is told.
  VANTOLO_TRY(app.shared().write([&](app::WriteCtx& ctx) -> core::Status {
    VANTOLO_TRY(write_hub_setting(ctx.conn, "enabled", enabled ? "1" : "0"));
    return app::write_audit(ctx, session.shop_id, session.user_id,
                            enabled ? "orrinde.on" : "orrinde.off", "shop", session.shop_id,
                            json::object());
  }));
  return tell_agent(app);
}

core::Status orrinde_set_url(app::App& app, std::string url) {
  auto session = VANTOLO_TRY(owner(app));
  std::string trimmed = core::trim(url);
  // An empty address skips the check and is stored as empty; any other must pass it. The trimmed
  // text is what is checked, stored and audited.
  if (!trimmed.empty() && !agent::check_post_office_url(trimmed))
    return core::fail(AppError::invalid(
        "that isn't a usable address: it needs https (plain http only for this computer)"));
  VANTOLO_TRY(app.shared().write([&](app::WriteCtx& ctx) -> core::Status {
    VANTOLO_TRY(write_hub_setting(ctx.conn, "post_office_url", trimmed));
    return app::write_audit(ctx, session.shop_id, session.user_id, "orrinde.address", "shop",
                            session.shop_id, json{{"url", trimmed}});
  }));
  return tell_agent(app);
}

core::Result<HelpAnswer> orrinde_help(app::App& app, std::string message,
                                      std::optional<std::string> screen) {
  VANTOLO_TRY(owner(app));
  auto ref = VANTOLO_TRY(running_agent(app));
  bool enabled;
  {
    auto g = app.shared().lock();
    enabled = orrinde_link_enabled(g.conn());
  }
  // Taken before the message is queued and a check-in asked for, so the answer below rests on the
  // state the request found.
  const agent::AgentStatus status = ref.agent.status();
  std::string words = core::clip_text(message, 4000);
  if (words.empty()) return core::fail(AppError::invalid("say what went wrong"));
  json data = {{"errors", ref.agent.recent_errors()},
               {"message", std::move(words)},
               {"screen", screen ? json(*screen) : json(nullptr)},
               {"version", std::string(core::product_version())}};
  // Queued before the check-in is asked for, so that check-in can find it. The check-in's own
  // result is ignored because the message is already in the outbox.
  if (auto r = ref.outbox->append("help", data.dump(), agent::rfc3339_z(app.clock().now_unix()));
      !r)
    return core::fail(outbox_refused(r.error()));
  (void)ref.agent.check_in_now();
  using Kind = agent::ConnectionState::Kind;
  // The order decides: a link switched off wins over everything, then a lost connection, then the
  // wait. Connected with check_in_now_in at 30 gives Next and at 0 gives Now, while Offline with
  // 30 still gives Online.
  const HelpGoes goes =
      !enabled ? HelpGoes::Off
      : status.connection.kind == Kind::Offline || status.connection.kind == Kind::Disconnected
          ? HelpGoes::Online
      : status.check_in_now_in > 0 ? HelpGoes::Next
                                   : HelpGoes::Now;
  supervise_orrinde_agent(app);
  return HelpAnswer{goes};
}

core::Status orrinde_test(app::App& app, std::string kind) {
  VANTOLO_TRY(owner(app));
  if (kind == "error") {
    core::log_for("vantolo_lib::orrinde::connection")
        .error("test error from Settings → Orrinde connection");
    return {};
  }
  if (kind != "crash") return core::fail(AppError::invalid("kind must be error or crash"));
  try {
    // The panic is raised on a named thread of its own, not on the one running the command.
    std::thread t = platform::spawn_named_thread("orrinde-test-crash", [] {
      platform::panic("test crash from Settings → Orrinde connection");
    });
    // Waited for here: the command's thread owns it, so nothing is left running at shutdown.
    t.join();
  } catch (const std::system_error&) {
    // A thread that can't start sends no test; the command answers as usual.
  }
  return {};
}

}  // namespace vantolo::orrinde
