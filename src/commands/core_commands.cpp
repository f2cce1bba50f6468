// The rows of start-up and the application core: status, set-up, sign-in, sessions, settings,
// staff and activity, and the restart. Each names the one operation it calls; the operations
// do every check and write.
#include "app/activity.hpp"
#include "app/people/staff.hpp"
#include "app/settings.hpp"
#include "app/setup.hpp"
#include "commands/binder.hpp"
#include "commands/records.hpp"
#include "commands/table.hpp"

namespace vantolo::commands {

namespace {

// The shell ends this run and starts the program again; the call is never answered.
Unanswered restart_app(const Shell& shell) {
  shell.restart();
  return {};
}

// A row answered whoever is signed in, whatever sign-in the calling page names.
CommandRow for_any_sign_in(CommandRow row) {
  row.any_sign_in = true;
  return row;
}

}  // namespace

void add_core_commands(std::vector<CommandRow>& rows) {
  using enum Kind;
  using enum Reach;
  using std::string;
  rows.insert(
      rows.end(),
      {
          for_any_sign_in(command<app::app_status>("app_status", Immediate, Phones)),
          command<app::setup_shop>("setup_shop", Immediate, WindowOnly,
                                   arg<app::SetupInput>("input")),
          for_any_sign_in(command<app::sign_in>("sign_in", SignIn, Phones, arg<string>("userId"),
                                                arg<string>("pin"))),
          command<app::sign_out>("sign_out", Immediate, Phones),
          command<app::touch>("touch", Immediate, Phones),
          command<app::get_settings>("get_settings", Immediate, Phones),
          command<app::update_settings>("update_settings", Immediate, Phones,
                                        arg<app::ShopSettings>("settings")),
          command<app::list_staff>("list_staff", Immediate, Phones),
          command<app::add_person>("add_person", Immediate, Phones, arg<app::NewPerson>("person")),
          command<app::update_person>("update_person", Immediate, Phones,
                                      arg<app::PersonUpdate>("person")),
          command<app::reset_pin>("reset_pin", Immediate, Phones, arg<string>("userId"),
                                  arg<string>("pin")),
          command<app::change_my_pin>("change_my_pin", Immediate, Phones, arg<string>("currentPin"),
                                      arg<string>("newPin")),
          command<app::recent_activity>("recent_activity", Immediate, Phones,
                                        arg<uint32_t>("limit")),
      });
}

void add_restart_command(std::vector<CommandRow>& rows) {
  // A restart after a restore is asked for whoever the restored shop has signed in.
  rows.push_back(
      for_any_sign_in(command<restart_app>("restart_app", Kind::Immediate, Reach::WindowOnly)));
}

}  // namespace vantolo::commands
