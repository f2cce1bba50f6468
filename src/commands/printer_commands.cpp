// The rows of the till's own printer: the serial ports and the owner's test slip. Window only:
// a phone has no port of this till to print on.
#include "app/sales/printing.hpp"
#include "commands/binder.hpp"
#include "commands/table.hpp"

namespace vantolo::commands {

void add_printer_commands(std::vector<CommandRow>& rows) {
  using enum Kind;
  using enum Reach;
  using std::string;
  rows.insert(rows.end(),
              {
                  command<app::list_serial_ports>("list_serial_ports", Immediate, WindowOnly),
                  command<app::print_test_serial_to>("print_test_serial", Task, WindowOnly,
                                                     arg<string>("port"), arg<uint32_t>("baud"),
                                                     arg<uint32_t>("paperMm")),
              });
}

// A sale's receipt on this till's printer; the interface lists it after the returns.
void add_receipt_print_command(std::vector<CommandRow>& rows) {
  using enum Kind;
  using enum Reach;
  using std::string;
  rows.push_back(command<app::print_sale_receipt_to>(
      "print_receipt", Task, WindowOnly, arg<string>("id"), arg<string>("port"),
      arg<uint32_t>("baud"), arg<uint32_t>("paperMm")));
}

}  // namespace vantolo::commands
