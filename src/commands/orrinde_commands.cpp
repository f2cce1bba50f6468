// The rows of the link to the maker's service: window only; the link's for the owner, the
// Updates card's for anyone signed in (installing checks its own permission).
#include "commands/binder.hpp"
#include "commands/table.hpp"
#include "orrinde/connection.hpp"
#include "orrinde/updates.hpp"

namespace vantolo::commands {

void add_orrinde_commands(std::vector<CommandRow>& rows) {
  using enum Kind;
  using enum Reach;
  using std::optional;
  using std::string;
  rows.insert(
      rows.end(),
      {
          command<orrinde::orrinde_status>("orrinde_status", Immediate, WindowOnly),
          command<orrinde::update_status>("update_status", Immediate, WindowOnly),
          // Waits for a download from the main computer under way to end before it installs.
          command<orrinde::install_update>("install_update", Network, WindowOnly,
                                           arg<bool>("saleOpen")),
          command<orrinde::orrinde_check_in>("orrinde_check_in", Immediate, WindowOnly),
          command<orrinde::orrinde_reconnect>("orrinde_reconnect", Immediate, WindowOnly),
          command<orrinde::orrinde_help>("orrinde_help", Immediate, WindowOnly,
                                         arg<string>("message"), arg<optional<string>>("screen")),
          command<orrinde::orrinde_dismiss>("orrinde_dismiss", Immediate, WindowOnly,
                                            arg<string>("id")),
          command<orrinde::orrinde_set_enabled>("orrinde_set_enabled", Immediate, WindowOnly,
                                                arg<bool>("enabled")),
          command<orrinde::orrinde_set_url>("orrinde_set_url", Immediate, WindowOnly,
                                            arg<string>("url")),
          command<orrinde::orrinde_test>("orrinde_test", Immediate, WindowOnly,
                                         arg<string>("kind")),
      });
}

}  // namespace vantolo::commands
