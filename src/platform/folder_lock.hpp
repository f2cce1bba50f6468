// The one program on a data folder: an exclusive lock on the folder itself, held while its handle
// lives and released by the kernel however the program ends.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vantolo::platform {

// Where the lock's holder notes for another start where it can be found.
inline constexpr std::string_view FOLDER_LOCK_FILE = "vantolo.lock";
// The moment a test program holds at once it has the folder's lock.
inline constexpr std::string_view FOLDER_HELD_GATE = "folder-held";

// An flock on the data folder's own descriptor: nothing that stands in the folder (the note's file
// removed, replaced by a link, a pipe or a folder) can take it away, as a lock on a file of the
// folder could be, by a file put in its place. Its descriptor closes at an exec and at any exit,
// a kill included, so no lock outlives its program. Within one program the lock of a folder is
// one: a second take while it is held shares it. Taking it clears the last holder's note; a
// holder that goes clears its own.
class FolderLock {
 public:
  // Without waiting: an empty pointer when another program holds it. The folder is made (0700,
  // with its parents) when missing.
  static core::Result<std::shared_ptr<FolderLock>> try_take(const std::filesystem::path& folder);
  // Waits for it.
  static core::Result<std::shared_ptr<FolderLock>> take(const std::filesystem::path& folder);

  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Writes `text` into FOLDER_LOCK_FILE, a regular file of the folder (a link, a pipe or a folder
  // in its place is logged and taken away, never opened), for another start to read (where this
  // program can be found); it must never hold a secret.
  void note(std::string_view text);

  struct Made;  // folder_lock.cpp

 private:
  FolderLock(int fd, std::string key, std::filesystem::path folder)
      : fd_(fd), key_(std::move(key)), folder_(std::move(folder)) {}
  int fd_;  // the folder's
  std::string key_;
  std::filesystem::path folder_;
};

// What the program that holds the folder's lock noted there, read without waiting; empty when
// nothing is noted.
std::string folder_lock_note(const std::filesystem::path& folder);

}  // namespace vantolo::platform
