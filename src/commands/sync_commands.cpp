// The rows of linking and syncing: the devices screen and the join step send them. None is
// reached from a phone; the operations check the session and permission themselves.
#include "commands/binder.hpp"
#include "commands/table.hpp"
#include "sync/devices.hpp"
#include "sync/link.hpp"

namespace vantolo::commands {

void add_sync_commands(std::vector<CommandRow>& rows) {
  using enum Kind;
  using enum Reach;
  using std::string;
  rows.insert(rows.end(),
              {
                  command<sync::sync_status>("sync_status", Immediate, WindowOnly),
                  command<sync::connect_shop>("connect_shop", Link, WindowOnly, arg<string>("url"),
                                              arg<string>("code")),
                  command<sync::join_shop>("join_shop", Link, WindowOnly, arg<string>("url"),
                                           arg<string>("code"), arg<string>("deviceName")),
                  command<sync::new_pairing_code>("new_pairing_code", Network, WindowOnly,
                                                  arg<string>("pin")),
                  command<sync::cloud_devices>("cloud_devices", Network, WindowOnly),
                  command<sync::remove_device>("remove_device", Network, WindowOnly,
                                               arg<string>("deviceId")),
                  command<sync::sync_now>("sync_now", Network, WindowOnly),
                  command<sync::find_main_computers>("find_main_computers", Task, WindowOnly),
                  command<sync::set_main_computer_address>("set_main_computer_address", Link,
                                                           WindowOnly, arg<string>("address")),
              });
}

}  // namespace vantolo::commands
