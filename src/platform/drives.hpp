// The drives a backup can go to or come from: the mounted filesystems a user would pick,
// removable media first, never the system's own.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace vantolo::platform {

struct BackupDrive {
  std::string path;   // the mount point
  std::string label;  // the volume's name; empty when it has none
  bool removable = false;
};
using core::to_json;

// One line of /proc/self/mountinfo, with the escapes of its paths undone.
struct MountEntry {
  std::string root;  // the part of the filesystem mounted (not "/" for a bind mount)
  std::string mount_point;
  std::string fs_type;
  std::string source;  // "/dev/sdb1", or a pseudo name such as "proc"
};
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// What the system says of a block device ("/dev/sdb1"): removable, and its volume label.
struct DeviceFacts {
  std::function<bool(std::string_view device)> removable;
  std::function<std::string(std::string_view device)> label;
};

// The mounts worth offering, removable first (mount-table order kept within each group).
std::vector<BackupDrive> choose_backup_drives(const std::vector<MountEntry>& mounts,
                                              const DeviceFacts& facts);

// The same from this machine's mount table, /sys/class/block and /dev/disk/by-label. A mount
// or device that cannot be read is left out without an error.
std::vector<BackupDrive> backup_drives();

}  // namespace vantolo::platform

template <> struct vantolo::core::JsonRecord<vantolo::platform::BackupDrive> {
  static constexpr std::string_view name = "BackupDrive";
  static auto fields() {
    using R = vantolo::platform::BackupDrive;
    return std::tuple{field("path", &R::path), field("label", &R::label),
                      field("removable", &R::removable)};
  }
};
