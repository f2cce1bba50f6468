// Serial ports for receipt printers: the machine's tty ports by name, and sending one print
// job to a port (exclusive, 8N1 raw, no flow control) with an idle time-out between bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vantolo::platform {

// How long a port may take no byte at all before the job is given up. A slow printer that
// keeps taking bytes is never cut off, however long the whole job runs.
inline constexpr std::chrono::milliseconds SERIAL_IDLE_TIMEOUT{8000};

// The serial ports under `dev` (ttyS*, ttyUSB*, ttyACM*, ttyAMA*, rfcomm*) that exist and are
// character devices, as full paths in plain byte order. A built-in UART that `sys_tty` says
// has no hardware behind it (its "type" is 0) is left out. Fails only when `dev` can't be read.
core::Result<std::vector<std::string>> serial_ports_in(const std::filesystem::path& dev,
                                                       const std::filesystem::path& sys_tty);
// The same for this machine's /dev and /sys/class/tty. The error text is the system's.
core::Result<std::vector<std::string>> list_serial_ports();

// The device path of a port's name: a name beginning with "/" is used as it stands, any other
// is taken to be under /dev ("ttyUSB0" opens /dev/ttyUSB0).
std::string serial_device_path(std::string_view port);

// Opens the port for this job alone, sets `baud` 8N1 raw without flow control, writes all of
// `bytes`, waits until the port has sent them and closes it. Only a tty character device is
// ever written to. Every failure is "invalid" with one of the three printer texts naming
// `port` as the caller gave it.
core::Status send_to_serial_port(std::string_view port, uint32_t baud, std::string_view bytes,
                                 std::chrono::milliseconds idle_timeout = SERIAL_IDLE_TIMEOUT);

}  // namespace vantolo::platform
