// The commands of start-up and the application core: status, set-up, sign-in, sessions,
// settings, staff and activity. Each reads its arguments in its row's order and calls one
// operation; the operations do every check and write.
#include <memory>

#include "app/activity.hpp"
#include "app/settings.hpp"
#include "app/setup.hpp"
#include "app/staff.hpp"
#include "commands/dispatcher.hpp"
#include "commands/records.hpp"
#include "commands/reply.hpp"
#include "commands/table.hpp"

namespace vantolo::commands {

void add_core_commands(std::vector<CommandRow>& rows) {
  using K = Kind;
  rows.push_back({"app_status", K::Immediate, true, [](const Context& ctx) -> std::optional<Outcome> {
    VANTOLO_APP(a);
    return reply_json(app::app_status(a));
  }});
  rows.push_back({"setup_shop", K::Immediate, false, [](const Context& ctx) -> std::optional<Outcome> {
    VANTOLO_APP(a);
    VANTOLO_ARG(input, ctx.args().get<app::SetupInput>("input"));
    return reply_json(app::setup_shop(a, input));
  }});
  rows.push_back({"sign_in", K::Immediate, true, [](const Context& ctx) -> std::optional<Outcome> {
    VANTOLO_APP(a);
    VANTOLO_ARG(user_id, ctx.args().get<std::string>("userId"));
    VANTOLO_ARG(pin, ctx.args().get<std::string>("pin"));
    return reply_json(app::sign_in(a, user_id, pin));
  }});
  rows.push_back({"sign_out", K::Immediate, true, [](const Context& ctx) -> std::optional<Outcome> {
    VANTOLO_APP(a);
    app::sign_out(a);
    return Outcome(ojson(nullptr));
  }});
  rows.push_back({"touch", K::Immediate, true, [](const Context& ctx) -> std::optional<Outcome> {
    VANTOLO_APP(a);
    return reply_null(app::touch(a));
  }});
  rows.push_back({"get_settings", K::Immediate, true, [](const Context& ctx) -> std::optional<Outcome> {
    VANTOLO_APP(a);
    return reply_json(app::get_settings(a));
  }});
  rows.push_back({"update_settings", K::Immediate, true, [](const Context& ctx) -> std::optional<Outcome> {
    VANTOLO_APP(a);
    VANTOLO_ARG(settings, ctx.args().get<app::ShopSettings>("settings"));
    return reply_json(app::update_settings(a, settings));
  }});
  rows.push_back({"list_staff", K::Immediate, true, [](const Context& ctx) -> std::optional<Outcome> {
    VANTOLO_APP(a);
    return reply_list(app::list_staff(a));
  }});
  rows.push_back({"add_person", K::Immediate, true, [](const Context& ctx) -> std::optional<Outcome> {
    VANTOLO_APP(a);
    VANTOLO_ARG(person, ctx.args().get<app::NewPerson>("person"));
    auto id = app::add_person(a, person);
    if (!id) return Outcome(id.error());
    return Outcome(ojson(*id));
  }});
  rows.push_back({"update_person", K::Immediate, true, [](const Context& ctx) -> std::optional<Outcome> {
    VANTOLO_APP(a);
    VANTOLO_ARG(person, ctx.args().get<app::PersonUpdate>("person"));
    return reply_null(app::update_person(a, person));
  }});
  rows.push_back({"reset_pin", K::Immediate, true, [](const Context& ctx) -> std::optional<Outcome> {
    VANTOLO_APP(a);
    VANTOLO_ARG(user_id, ctx.args().get<std::string>("userId"));
    VANTOLO_ARG(pin, ctx.args().get<std::string>("pin"));
    return reply_null(app::reset_pin(a, user_id, pin));
  }});
  rows.push_back({"change_my_pin", K::Immediate, true, [](const Context& ctx) -> std::optional<Outcome> {
    VANTOLO_APP(a);
    VANTOLO_ARG(current, ctx.args().get<std::string>("currentPin"));
    VANTOLO_ARG(next, ctx.args().get<std::string>("newPin"));
    return reply_null(app::change_my_pin(a, current, next));
  }});
  rows.push_back({"recent_activity", K::Immediate, true, [](const Context& ctx) -> std::optional<Outcome> {
    VANTOLO_APP(a);
    VANTOLO_ARG(limit, ctx.args().get<uint32_t>("limit"));
    return reply_list(app::recent_activity(a, limit));
  }});
}

void add_restart_command(std::vector<CommandRow>& rows) {
  using K = Kind;
  rows.push_back({"restart_app", K::Immediate, false, [](const Context& ctx) -> std::optional<Outcome> {
    // The program starts again; this call is never answered.
    ctx.restart();
    return std::nullopt;
  }});
}

}  // namespace vantolo::commands
