// The rows of the main computer: becoming it, its status and the join QR code. Window only: a
// phone talks to the main computer, it never makes one.
#include "commands/binder.hpp"
#include "commands/hosting_options.hpp"
#include "commands/table.hpp"
#include "hub/hosting.hpp"

namespace vantolo::commands {

namespace {

core::Result<hub::HostingStatus> become_main_computer(app::App& app) {
  return hub::become_main_computer(app, hosting_options());
}
core::Result<hub::HostingStatus> main_computer(app::App& app) { return hub::hosting_status(app); }
core::Result<std::string> join_qr(std::string address, std::string code) {
  return hub::join_qr(address, code);
}

}  // namespace

hub::HostingOptions hosting_options() {
  hub::HostingOptions options;
  options.phone_dispatch = &dispatch_phone_reply;
  return options;
}

void add_hosting_commands(std::vector<CommandRow>& rows) {
  using enum Kind;
  using enum Reach;
  using std::string;
  rows.insert(rows.end(),
              {
                  command<become_main_computer>("become_main_computer", Link, WindowOnly),
                  command<main_computer>("main_computer", Immediate, WindowOnly),
                  command<join_qr>("join_qr", Immediate, WindowOnly, arg<string>("address"),
                                   arg<string>("code")),
              });
}

}  // namespace vantolo::commands
