// The printing operations: permission and paper first, database reads under the lock, then
// the bytes are built and sent with no lock held.
#include "app/sales/printing.hpp"

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/people/session.hpp"
#include "app/sales/sale_view.hpp"
#include "app/settings.hpp"

namespace vantolo::app {

using core::fail;

core::Result<std::vector<std::string>> list_serial_ports(App& app) {
  VANTOLO_TRY(authorize(app, Action::ManageSettings, app.clock().now_unix()));
  auto ports = platform::list_serial_ports();
  if (!ports)
    return fail(core::AppError::invalid(
        fmt::format("could not list serial ports: {}", ports.error().message())));
  return ports;
}

core::Status print_test_serial(App& app, const PrintTarget& target) {
  // One clock reading serves both the sign-in check and the time printed on the slip. Both work in
  // seconds, hence the division by 1000 in each place.
  const int64_t now_ms = app.clock().now_ms();
  auto session = VANTOLO_TRY(authorize(app, Action::ManageSettings, now_ms / 1000));
  auto wide = VANTOLO_TRY(core::paper_is_wide(target.paper_mm));

  std::string shop_name;
  std::string prefix;
  {
    // The guard lives only in this block, and the name and prefix are copied out of it. Building
    // the slip or opening the port inside the braces would make database work wait for the
    // printer.
    auto g = app.shared().lock();
    auto settings = VANTOLO_TRY(load_shop_settings(g.conn(), session.shop_id));
    shop_name = settings.name;
    // A till with no device row is no error: the prefix stays empty and the slip is still sent.
    auto device = VANTOLO_TRY(load_this_device(g.conn()));
    if (device) prefix = device->receipt_prefix;
  }

  const std::string bytes =
      core::test_slip_bytes(shop_name, prefix, core::print_time_text(now_ms / 1000), wide);
  return platform::send_to_serial_port(target.port, target.baud, bytes, target.idle_timeout);
}

core::Status print_test_serial_to(App& app, const std::string& port, uint32_t baud,
                                  uint32_t paper_mm) {
  return print_test_serial(app, PrintTarget{port, baud, paper_mm, platform::SERIAL_IDLE_TIMEOUT});
}

core::Status print_receipt(const core::Receipt& receipt, const PrintTarget& target) {
  // The width flag decides how the receipt is laid out, so a paper size that is refused ends the
  // job before any bytes are built.
  auto wide = VANTOLO_TRY(core::paper_is_wide(target.paper_mm));
  return platform::send_to_serial_port(target.port, target.baud, core::receipt_bytes(receipt, wide),
                                       target.idle_timeout);
}

core::Status print_sale_receipt(App& app, const std::string& sale_id, const PrintTarget& target) {
  // get_sale checks the session, then takes and releases the lock itself, so nothing is held when
  // print_receipt opens the port.
  auto view = VANTOLO_TRY(get_sale(app, sale_id));
  return print_receipt(view.receipt, target);
}

core::Status print_sale_receipt_to(App& app, const std::string& id, const std::string& port,
                                   uint32_t baud, uint32_t paper_mm) {
  return print_sale_receipt(app, id,
                            PrintTarget{port, baud, paper_mm, platform::SERIAL_IDLE_TIMEOUT});
}

}  // namespace vantolo::app
