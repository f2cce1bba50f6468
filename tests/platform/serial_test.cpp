// Print jobs through real pseudo-terminals: exact bytes, a busy port, a port that stops taking
// bytes, names that are not terminals, and the port list from a made-up /dev.
#include "platform/serial.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "support/fake_printer.hpp"

namespace vantolo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The job opens the terminal side of a pseudo-terminal as its port; the test reads the other
// side as the printer would.
using Pty = vantolo::testing::FakePrinter;

// Every byte value, the printer commands' 0x00, 0x11 (XON) and 0x13 (XOFF) and 0x0A included.
std::string every_byte(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 % 256);
  return s;
}

std::string could_not_open(const std::string& port, const std::string& why) {
  return "could not open " + port + ": " + why + ". Is the printer on and paired?";
}

TEST(SerialPort, TheOtherEndReceivesExactlyTheBytesSent) {
  Pty pty;
  const std::string job = every_byte(4096);
  auto reader = std::async(std::launch::async, [&] { return pty.read(job.size()); });
  auto sent = send_to_serial_port(pty.port(), 9600, job);
  ASSERT_TRUE(sent) << sent.error().message();
  const std::string got = reader.get();
  EXPECT_EQ(got, job);  // raw: no CR added before LF, no flow-control bytes eaten
  EXPECT_FALSE(pty.has_unread());
}

TEST(SerialPort, AJobLongerThanTheIdleTimeSucceedsWhileBytesKeepMoving) {
  Pty pty;
  const std::string job = every_byte(512 * 1024);
  const auto idle = 1000ms;
  auto reader =
      std::async(std::launch::async, [&] { return pty.read(job.size(), 32 * 1024, 200ms); });
  const auto start = std::chrono::steady_clock::now();
  auto sent = send_to_serial_port(pty.port(), 9600, job, idle);
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string got = reader.get();
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_GT(took, idle);  // the whole job outlasted the idle time-out
  EXPECT_EQ(got, job);
}

TEST(SerialPort, ASecondJobOnABusyPortCannotOpenItAndTheFirstFinishes) {
  Pty pty;
  const std::string job = every_byte(512 * 1024);
  auto first =
      std::async(std::launch::async, [&] { return send_to_serial_port(pty.port(), 9600, job); });
  // The first byte arrives only after the first job has opened and locked the port; the rest
  // stays queued behind the unread pseudo-terminal, so the job still holds it.
  std::string got = pty.read(1);
  ASSERT_EQ(got.size(), 1u);

  auto second = send_to_serial_port(pty.port(), 9600, "second job");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), "invalid");
  EXPECT_TRUE(second.error().message().starts_with("could not open " + pty.port() + ": "))
      << second.error().message();
  EXPECT_TRUE(second.error().message().ends_with(". Is the printer on and paired?"));

  got += pty.read(job.size() - 1);
  auto done = first.get();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(got, job);  // not one byte of the second job among them

  // Once the first job has closed the port, the next one opens it again.
  auto reader = std::async(std::launch::async, [&] { return pty.read(5); });
  ASSERT_TRUE(send_to_serial_port(pty.port(), 19200, "third"));
  EXPECT_EQ(reader.get(), "third");
}

TEST(SerialPort, APortThatTakesNothingEndsTheJobAfterTheIdleTime) {
  Pty pty;  // its reading side is never read, so its buffers fill and writes stop
  auto sent = send_to_serial_port(pty.port(), 9600, every_byte(1024 * 1024), 300ms);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code(), "invalid");
  EXPECT_EQ(sent.error().message(),
            "the printer on " + pty.port() +
                " did not take the receipt: it took nothing for 0.3 seconds");
}

TEST(SerialPort, ASpeedThePortCannotRunAtIsRefusedBeforeAnythingIsSent) {
  Pty pty;
  auto sent = send_to_serial_port(pty.port(), 12345, "job");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), could_not_open(pty.port(), "the port can't run at 12345 baud"));
  EXPECT_FALSE(pty.has_unread());
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vantolo-serial-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SerialPort, ANameThatIsNotATerminalIsRefusedAndLeftUnchanged) {
  TempDir dir;
  const fs::path file = dir.path() / "ttyUSB0";
  std::ofstream(file) << "the shop's records";
  fs::create_symlink(file, dir.path() / "ttyUSB1");
  fs::create_symlink("/dev/null", dir.path() / "ttyUSB2");
  ASSERT_EQ(::mkfifo((dir.path() / "ttyUSB3").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "ttyUSB4");

  struct Case {
    fs::path port;
    std::string why;
  } cases[] = {
      {file, "not a serial port"},
      {dir.path() / "ttyUSB1", "not a serial port"},  // a link to an ordinary file
      {dir.path() / "ttyUSB2", "not a serial port"},  // a character device that is no terminal
      {dir.path() / "ttyUSB3", "not a serial port"},  // a pipe
      {dir.path() / "ttyUSB4", "not a serial port"},
      {dir.path() / "ttyUSB9", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto sent = send_to_serial_port(c.port.string(), 9600, "printer bytes\x1D\x56\x42\x03");
    ASSERT_FALSE(sent) << c.port;
    EXPECT_EQ(sent.error().code(), "invalid");
    EXPECT_EQ(sent.error().message(), could_not_open(c.port.string(), c.why));
  }
  EXPECT_EQ(read_file(file), "the shop's records");
}

TEST(SerialPort, ANameWithoutASlashIsUnderDev) {
  EXPECT_EQ(serial_device_path("ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(serial_device_path("/dev/pts/3"), "/dev/pts/3");
  auto sent = send_to_serial_port("ttyUSB-none", 9600, "x");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), could_not_open("ttyUSB-none", "No such file or directory"));
}

TEST(SerialPorts, TerminalNamedCharacterDevicesInByteOrder) {
  TempDir dev;
  TempDir sys;
  for (const char* name : {"ttyUSB0", "ttyACM1", "ttyS0", "ttyS1", "ttyS10", "rfcomm0", "ttyUSB",
                           "ttyUSBx", "sda", "null"})
    fs::create_symlink("/dev/null", dev.path() / name);
  std::ofstream(dev.path() / "ttyUSB1") << "an ordinary file";
  for (auto [name, type] : {std::pair{"ttyS0", "0"}, std::pair{"ttyS1", "4"}}) {
    fs::create_directories(sys.path() / name);
    std::ofstream(sys.path() / name / "type") << type << "\n";
  }
  auto ports = serial_ports_in(dev.path(), sys.path());
  ASSERT_TRUE(ports) << ports.error().message();
  const std::string d = dev.path().string();
  const std::vector<std::string> want = {d + "/rfcomm0", d + "/ttyACM1", d + "/ttyS1",
                                         d + "/ttyS10", d + "/ttyUSB0"};
  EXPECT_EQ(*ports, want);

  EXPECT_FALSE(serial_ports_in(dev.path() / "missing", sys.path()));
  EXPECT_TRUE(list_serial_ports());
}

}  // namespace
}  // namespace vantolo::platform
