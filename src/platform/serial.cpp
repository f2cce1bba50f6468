// Serial printer ports on Linux: tty devices found under /dev, and one print job sent through
// termios with poll() so that a printer that stops taking bytes ends the job instead of the
// thread.
#include "platform/serial.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace vantolo::platform {

namespace fs = std::filesystem;
using core::AppError;
using core::fail;
using Clock = std::chrono::steady_clock;

namespace {

AppError could_not_open(std::string_view port, std::string_view why) {
  return AppError::invalid(
      fmt::format("could not open {}: {}. Is the printer on and paired?", port, why));
}
AppError did_not_take(std::string_view port, std::string_view why) {
  return AppError::invalid(
      fmt::format("the printer on {} did not take the receipt: {}", port, why));
}
AppError did_not_finish(std::string_view port, std::string_view why) {
  return AppError::invalid(fmt::format("the printer on {} did not finish: {}", port, why));
}

std::string system_text(int err) { return std::system_category().message(err); }

std::string idle_text(std::chrono::milliseconds idle) {
  return fmt::format("it took nothing for {:g} seconds", static_cast<double>(idle.count()) / 1000);
}

// Only the speeds termios names can be set through it; any other is refused as the port's.
std::optional<speed_t> termios_speed(uint32_t baud) {
  static constexpr std::array<std::pair<uint32_t, speed_t>, 30> kSpeeds{{
      {50, B50},           {75, B75},           {110, B110},         {134, B134},
      {150, B150},         {200, B200},         {300, B300},         {600, B600},
      {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
      {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
      {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000},
  }};
  for (const auto& [b, s] : kSpeeds)
    if (b == baud) return s;
  return std::nullopt;
}

// The descriptor of an open port; closing gives up the exclusive hold.
class Port {
 public:
  explicit Port(int fd) : fd_(fd) {}
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  ~Port() {
    if (exclusive_) ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);  // also drops the flock
  }
  int fd() const { return fd_; }
  void set_exclusive() { exclusive_ = ::ioctl(fd_, TIOCEXCL) == 0; }

 private:
  int fd_;
  bool exclusive_ = false;
};

// Nothing is written before the opened descriptor is known to be a terminal device: the name
// comes from the page, and a path to an ordinary file must never receive printer bytes.
core::Result<std::unique_ptr<Port>> open_port(std::string_view port, uint32_t baud) {
  const std::string path = serial_device_path(port);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(could_not_open(port, system_text(errno)));
  if (!S_ISCHR(st.st_mode)) return fail(could_not_open(port, "not a serial port"));

  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(could_not_open(port, system_text(errno)));
  auto p = std::make_unique<Port>(fd);
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || ::isatty(fd) != 1)
    return fail(could_not_open(port, "not a serial port"));

  // TIOCEXCL turns later opens away, but not a privileged one; the lock holds for everyone
  // who asks for it, which every job of ours does.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return fail(could_not_open(port, errno == EWOULDBLOCK ? std::string("the port is in use")
                                                          : system_text(errno)));
  p->set_exclusive();

  const auto speed = termios_speed(baud);
  if (!speed) return fail(could_not_open(port, fmt::format("the port can't run at {} baud", baud)));
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail(could_not_open(port, system_text(errno)));
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0 ||
      ::tcsetattr(fd, TCSANOW, &tio) != 0)
    return fail(could_not_open(port, system_text(errno)));
  return p;
}

core::Status write_all(const Port& p, std::string_view port, std::string_view bytes,
                       std::chrono::milliseconds idle) {
  size_t done = 0;
  auto last_progress = Clock::now();
  while (done < bytes.size()) {
    const ssize_t n = ::write(p.fd(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      last_progress = Clock::now();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return fail(did_not_take(port, system_text(errno)));
    const auto left =
        idle - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_progress);
    if (left.count() <= 0) return fail(did_not_take(port, idle_text(idle)));
    pollfd pfd{p.fd(), POLLOUT, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
      return fail(did_not_take(port, system_text(errno)));
  }
  return {};
}

// Waits for the driver's queue to empty; the wait is given up only when the queue stops
// shrinking for the idle time, so a long job at a low speed still finishes.
core::Status drain(const Port& p, std::string_view port, std::chrono::milliseconds idle) {
  int last = -1;
  auto last_progress = Clock::now();
  for (;;) {
    int queued = 0;
    if (::ioctl(p.fd(), TIOCOUTQ, &queued) != 0 || queued <= 0) break;
    if (last < 0 || queued < last) {
      last = queued;
      last_progress = Clock::now();
    } else if (Clock::now() - last_progress >= idle) {
      return fail(did_not_finish(port, idle_text(idle)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (::tcdrain(p.fd()) != 0) return fail(did_not_finish(port, system_text(errno)));
  return {};
}

bool is_port_name(std::string_view name) {
  static constexpr std::string_view kPrefixes[] = {"ttyUSB", "ttyACM", "ttyAMA", "ttyS", "rfcomm"};
  for (std::string_view prefix : kPrefixes) {
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    const std::string_view rest = name.substr(prefix.size());
    return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

// The kernel makes ttyS0-ttyS31 whether or not a UART is fitted; "type" 0 marks an empty one.
bool is_empty_uart(const fs::path& sys_tty, const std::string& name) {
  if (!name.starts_with("ttyS")) return false;
  std::ifstream in(sys_tty / name / "type");
  int type = -1;
  return in >> type && type == 0;
}

}  // namespace

std::string serial_device_path(std::string_view port) {
  if (port.starts_with('/')) return std::string(port);
  return fmt::format("/dev/{}", port);
}

core::Result<std::vector<std::string>> serial_ports_in(const fs::path& dev,
                                                       const fs::path& sys_tty) {
  std::error_code ec;
  fs::directory_iterator it(dev, ec);
  if (ec) return fail(AppError::io(ec.message()));
  std::vector<std::string> ports;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(AppError::io(ec.message()));
    const std::string name = it->path().filename().string();
    if (!is_port_name(name)) continue;
    std::error_code sec;
    if (!fs::is_character_file(it->path(), sec)) continue;
    if (is_empty_uart(sys_tty, name)) continue;
    ports.push_back(it->path().string());
  }
  std::sort(ports.begin(), ports.end());
  return ports;
}

core::Result<std::vector<std::string>> list_serial_ports() {
  return serial_ports_in("/dev", "/sys/class/tty");
}

core::Status send_to_serial_port(std::string_view port, uint32_t baud, std::string_view bytes,
                                 std::chrono::milliseconds idle_timeout) {
  auto p = VANTOLO_TRY(open_port(port, baud));
  VANTOLO_TRY(write_all(*p, port, bytes, idle_timeout));
  return drain(*p, port, idle_timeout);
}

}  // namespace vantolo::platform
