// Receipt printing on serial printers: the port list, the owner's test slip and a sale's
// receipt. The database lock is never held while a port is open.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/receipt.hpp"
#include "platform/serial.hpp"

namespace vantolo::app {

class App;

// Where a print job goes and how long the port may take nothing before the job is given up.
struct PrintTarget {
  std::string port;
  uint32_t baud = 0;
  uint32_t paper_mm = 0;
  std::chrono::milliseconds idle_timeout = platform::SERIAL_IDLE_TIMEOUT;
};

// Owner only (ManageSettings): the machine's serial ports in plain text order, or "invalid"
// "could not list serial ports: {}".
core::Result<std::vector<std::string>> list_serial_ports(App& app);

// Owner only (ManageSettings): checks the paper, reads the shop's name and this till's receipt
// letters, then sends the test slip.
core::Status print_test_serial(App& app, const PrintTarget& target);
// The same for the command's arguments, with the production idle time-out.
core::Status print_test_serial_to(App& app, const std::string& port, uint32_t baud,
                                  uint32_t paper_mm);

// Prints a sale's receipt as the sale view gave it: the caller has loaded the view (and with
// it checked the session), so this checks only the paper before the port is opened.
core::Status print_receipt(const core::Receipt& receipt, const PrintTarget& target);
// A sale's receipt by the sale's id: the view is loaded first (any signed-in person; an unknown
// id answers its own error whatever the paper), then the paper is checked and the port opened
// with no lock held.
core::Status print_sale_receipt(App& app, const std::string& sale_id, const PrintTarget& target);
// The same for the command's arguments, with the production idle time-out.
core::Status print_sale_receipt_to(App& app, const std::string& id, const std::string& port,
                                   uint32_t baud, uint32_t paper_mm);

}  // namespace vantolo::app
