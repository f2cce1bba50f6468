// The backup drive list from a mount table: pseudo and system mounts left out, removable
// media first, labels and escaped mount points kept.
#include "platform/drives.hpp"

#include <gtest/gtest.h>

namespace vantolo::platform {
namespace {

// Feeds a written mountinfo table and fixed device facts through parse_mountinfo and
// choose_backup_drives, so the first result depends on no real disk. The drives are compared in
// order, and one of them as JSON. The second test runs backup_drives on the real machine and
// checks only one rule.
TEST(BackupDrives, RemovableMediaComeFirstAndTheSystemsOwnMountsAreLeftOut) {
  // The fourth field is the root inside the filesystem: /etc/hosts there marks a single file bound
  // into place, left out although it lies on a disk.
  const char* table = "22 1 0:21 / /proc rw - proc proc rw\n"
                      "23 1 0:22 / /sys rw - sysfs sysfs rw\n"
                      "25 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
                      "26 25 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
                      "27 25 0:5 / /dev rw - devtmpfs udev rw\n"
                      "28 25 0:25 / /run rw - tmpfs tmpfs rw\n"
                      "29 25 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
                      "30 25 8:3 / /data rw - ext4 /dev/sda3 rw\n"
                      "31 25 8:17 / /media/ama/MY\\040STICK rw - vfat /dev/sdb1 rw\n"
                      "32 25 0:40 / /var/lib/docker/overlay rw - overlay overlay rw\n"
                      "33 25 8:2 /etc/hosts /etc/hosts rw - ext4 /dev/sda2 rw\n"
                      "34 25 8:33 / /srv/usb-disk rw - ext4 /dev/sdc1 rw\n"
                      "35 25 0:50 / /home/ama/net rw - nfs4 server:/x rw\n"
                      "36 25 8:49 / /run/media/ama/CARD rw - exfat /dev/sdd1 rw\n";
  // Only /dev/sdc1 is flagged removable here, so the sticks under /media and /run/media must count
  // as removable by where they are mounted.
  DeviceFacts facts{
      [](std::string_view dev) { return dev == "/dev/sdc1"; },
      [](std::string_view dev) {
        return dev == "/dev/sdb1" ? std::string("MY STICK") : std::string();
      },
  };
  auto drives = choose_backup_drives(parse_mountinfo(table), facts);
  struct Want {
    const char* path;
    const char* label;
    bool removable;
  } want[] = {
      {"/media/ama/MY STICK", "MY STICK", true},
      {"/srv/usb-disk", "", true},  // removable by the kernel's flag
      {"/run/media/ama/CARD", "", true},
      {"/data", "", false},
  };
  // Stops on a differing count, since the loop indexes both lists by the same i.
  ASSERT_EQ(drives.size(), std::size(want));
  for (size_t i = 0; i < drives.size(); ++i) {
    EXPECT_EQ(drives[i].path, want[i].path);
    EXPECT_EQ(drives[i].label, want[i].label);
    EXPECT_EQ(drives[i].removable, want[i].removable);
  }
  // Comparing the dumped text pins the order of the keys too.
  EXPECT_EQ(to_json(drives[0]).dump(),
            R"({"path":"/media/ama/MY STICK","label":"MY STICK","removable":true})");
}

TEST(BackupDrives, ThisMachinesListNeverHoldsTheRootFilesystem) {
  // An empty list passes, so a machine without extra drives is fine.
  for (const auto& d : backup_drives()) EXPECT_NE(d.path, "/");
}

}  // namespace
}  // namespace vantolo::platform
