// The link's commands.
#include "orrinde/connection.hpp"

#include <sys/stat.h>

#include "agent/identity.hpp"
#include "app/people/session.hpp"
#include "core/log.hpp"
#include "core/product.hpp"
#include "core/text.hpp"
#include "db/query.hpp"
#include "orrinde/settings.hpp"
#include "orrinde/supervisor.hpp"
#include "platform/threads.hpp"

namespace vantolo::orrinde {

using core::AppError;
using core::OrderedJson;
using json = nlohmann::json;

namespace {

core::Result<app::Session> owner(app::App& app) {
  return app::authorize(app, app::Action::ManageSettings, app.clock().now_unix());
}

core::Result<AgentRef> running_agent(app::App& app) {
  auto ref = agent_handle(app);
  if (!ref)
    return core::fail(AppError::invalid(
        "the Orrinde connection hasn't started on this computer yet; try again in a moment"));
  return std::move(*ref);
}

struct NoticeRow {
  std::string id;
  std::string text;
  std::string received_at;
  bool dismissed = false;
};

OrderedJson agent_json(const agent::AgentStatus& st, const std::string& update_stage) {
  OrderedJson a;
  a["state"] = std::string(st.connection.name());
  if (st.connection.kind == agent::ConnectionState::Kind::Offline) a["since"] = st.connection.since;
  if (st.connection.kind == agent::ConnectionState::Kind::Disconnected)
    a["reason"] = st.connection.reason;
  a["install_id"] = st.install_id;
  a["last_checkin"] = st.last_checkin ? OrderedJson(*st.last_checkin) : OrderedJson(nullptr);
  a["last_error"] = st.last_error ? OrderedJson(*st.last_error) : OrderedJson(nullptr);
  a["waiting"] = st.waiting;
  a["check_in_now_in"] = st.check_in_now_in;
  a["update"] = OrderedJson{{"stage", update_stage}};
  return a;
}

core::Status tell_agent(app::App& app) {
  if (auto ref = agent_handle(app)) ref->agent.settings_changed();
  return {};
}

}  // namespace

}  // namespace vantolo::orrinde

template <> struct vantolo::db::RowColumns<vantolo::orrinde::NoticeRow> {
  static constexpr auto columns() {
    using R = vantolo::orrinde::NoticeRow;
    return std::tuple{column("id", &R::id), column("text", &R::text),
                      column("received_at", &R::received_at),
                      column("dismissed_at IS NOT NULL", &R::dismissed)};
  }
};

namespace vantolo::orrinde {

core::Result<OrderedJson> orrinde_status(app::App& app) {
  VANTOLO_TRY(owner(app));
  auto ref = agent_handle(app);
  const bool talks = agent_should_run(app);
  bool moved_away = false;
  if (!talks && app.data_dir()) {
    struct stat st {};
    moved_away = ::stat((*app.data_dir() / std::string(agent::IDENTITY_FILE)).c_str(), &st) == 0;
  }
  bool enabled;
  std::optional<std::string> custom;
  std::vector<NoticeRow> notices;
  {
    auto g = app.shared().lock();
    enabled = orrinde_link_enabled(g.conn());
    custom = post_office_url(g.conn());
    notices = VANTOLO_TRY(db::query_all<NoticeRow>(
        g.conn(),
        "SELECT id, text, received_at, dismissed_at IS NOT NULL FROM hub_notices ORDER BY "
        "received_at DESC LIMIT 50"));
  }
  OrderedJson agent = nullptr;
  if (ref) agent = agent_json(ref->agent.status(), "none");
  ref.reset();
  OrderedJson list = OrderedJson::array();
  for (auto& n : notices)
    list.push_back(OrderedJson{{"id", std::move(n.id)},
                               {"text", std::move(n.text)},
                               {"receivedAt", std::move(n.received_at)},
                               {"dismissed", n.dismissed}});
  OrderedJson out;
  out["thisDeviceTalks"] = talks;
  out["movedAway"] = moved_away;
  out["enabled"] = enabled;
  out["agent"] = std::move(agent);
  out["customUrl"] = custom ? OrderedJson(*custom) : OrderedJson(nullptr);
  out["defaultUrl"] = built_in_post_office();
  out["notices"] = std::move(list);
  out["onPhone"] = false;
  return out;
}

core::Status orrinde_check_in(app::App& app) {
  VANTOLO_TRY(owner(app));
  auto ref = VANTOLO_TRY(running_agent(app));
  if (auto r = ref.agent.check_in_now(); !r) return core::fail(AppError::invalid(r.error()));
  return {};
}

core::Status orrinde_reconnect(app::App& app) {
  VANTOLO_TRY(owner(app));
  auto ref = VANTOLO_TRY(running_agent(app));
  ref.agent.reconnect();
  return {};
}

core::Status orrinde_dismiss(app::App& app, std::string id) {
  VANTOLO_TRY(owner(app));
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

core::Result<OrderedJson> orrinde_help(app::App& app, std::string message,
                                       std::optional<std::string> screen) {
  VANTOLO_TRY(owner(app));
  auto ref = VANTOLO_TRY(running_agent(app));
  bool enabled;
  {
    auto g = app.shared().lock();
    enabled = orrinde_link_enabled(g.conn());
  }
  const agent::AgentStatus status = ref.agent.status();
  std::string words = core::clip_text(message, 4000);
  if (words.empty()) return core::fail(AppError::invalid("say what went wrong"));
  json data = {{"errors", ref.agent.recent_errors()},
               {"message", std::move(words)},
               {"screen", screen ? json(*screen) : json(nullptr)},
               {"version", std::string(core::product_version())}};
  if (auto r = ref.outbox->append("help", data.dump(), agent::rfc3339_z(app.clock().now_unix()));
      !r)
    return core::fail(AppError::invalid(r.error()));
  (void)ref.agent.check_in_now();
  using Kind = agent::ConnectionState::Kind;
  std::string goes =
      !enabled ? "off"
      : status.connection.kind == Kind::Offline || status.connection.kind == Kind::Disconnected
          ? "online"
      : status.check_in_now_in > 0 ? "next"
                                   : "now";
  supervise_orrinde_agent(app);
  return OrderedJson{{"goes", goes}};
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
