// Linux's drive list for backups: the mount table with pseudo and system filesystems left
// out, removable media (by the kernel's flag or the usual auto-mount folders) first.
#include "platform/drives.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/hex.hpp"
#include "core/text.hpp"

namespace vantolo::platform {

namespace fs = std::filesystem;

namespace {

// Mount paths in the table have space, tab, newline and backslash written as "\ooo".
std::string unescape_octal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() &&
        std::all_of(s.begin() + i + 1, s.begin() + i + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// udev writes unsafe characters of a label as "\xHH" in /dev/disk/by-label.
std::string unescape_hex(std::string_view s) { return core::decode_hex_escapes(s, "\\x"); }

bool starts_with_folder(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// The operating system's own mounts: backing up onto them protects nothing when the
// computer is lost, and writing there can fill the system.
bool is_system_mount(std::string_view mp) {
  static constexpr std::array<std::string_view, 9> exact = {
      "/", "/boot", "/boot/efi", "/efi", "/usr", "/var", "/opt", "/srv", "/tmp"};
  if (std::find(exact.begin(), exact.end(), mp) != exact.end()) return true;
  if (starts_with_folder(mp, "/run/media")) return false;
  for (std::string_view p :
       {"/proc", "/sys", "/dev", "/run", "/snap", "/boot", "/usr", "/var", "/etc"}) {
    if (starts_with_folder(mp, p)) return true;
  }
  return false;
}

bool under_media_folder(std::string_view mp) {
  for (std::string_view p : {"/media", "/run/media", "/mnt"}) {
    if (starts_with_folder(mp, p)) return true;
  }
  return false;
}

bool is_backup_candidate(const MountEntry& m) {
  // Only filesystems on a block device: this drops proc, sysfs, tmpfs, overlay, cgroup and
  // network mounts in one rule. Snaps are squashfs images on loop devices.
  if (!m.source.starts_with("/dev/") || m.source.starts_with("/dev/loop")) return false;
  if (m.fs_type == "squashfs") return false;
  // A bind mount of a sub-folder (a container's /etc/hosts) is not a drive.
  if (m.root != "/") return false;
  return !is_system_mount(m.mount_point);
}

std::string read_first_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

bool device_is_removable(std::string_view device) {
  std::error_code ec;
  fs::path dev = fs::canonical(fs::path(device), ec);
  if (ec) return false;
  fs::path sys = fs::path("/sys/class/block") / dev.filename();
  fs::path real = fs::canonical(sys, ec);
  if (ec) return false;
  // A partition's flag lives on the disk that holds it.
  fs::path disk = fs::exists(real / "partition", ec) ? real.parent_path() : real;
  return read_first_line(disk / "removable") == "1";
}

std::string device_label(std::string_view device) {
  std::error_code ec;
  fs::path dev = fs::canonical(fs::path(device), ec);
  if (ec) return "";
  fs::directory_iterator it("/dev/disk/by-label", ec);
  if (ec) return "";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code ec2;
    if (fs::canonical(it->path(), ec2) == dev && !ec2) {
      return core::to_valid_utf8(unescape_hex(it->path().filename().string()));
    }
  }
  return "";
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(std::move(w));
    auto sep = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || sep == f.end() || f.end() - sep < 3 || sep - f.begin() < 6) continue;
    out.push_back(MountEntry{unescape_octal(f[3]), unescape_octal(f[4]), *(sep + 1),
                             unescape_octal(*(sep + 2))});
  }
  return out;
}

std::vector<BackupDrive> choose_backup_drives(const std::vector<MountEntry>& mounts,
                                              const DeviceFacts& facts) {
  // A later mount on the same point hides the earlier one.
  std::map<std::string, size_t> last_at;
  for (size_t i = 0; i < mounts.size(); ++i) last_at[mounts[i].mount_point] = i;

  std::vector<BackupDrive> drives;
  for (size_t i = 0; i < mounts.size(); ++i) {
    const MountEntry& m = mounts[i];
    if (last_at[m.mount_point] != i || !is_backup_candidate(m)) continue;
    bool removable =
        under_media_folder(m.mount_point) || (facts.removable && facts.removable(m.source));
    drives.push_back(BackupDrive{core::to_valid_utf8(m.mount_point),
                                 facts.label ? facts.label(m.source) : std::string(), removable});
  }
  std::stable_sort(drives.begin(), drives.end(), [](const BackupDrive& a, const BackupDrive& b) {
    return a.removable && !b.removable;
  });
  return drives;
}

std::vector<BackupDrive> backup_drives() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return choose_backup_drives(parse_mountinfo(text.str()),
                              DeviceFacts{device_is_removable, device_label});
}

}  // namespace vantolo::platform
