// Whole-file reads and writes: a plain read, a plain create-or-truncate, a replacement that a
// crash never leaves short, and the secret file that is also readable by no one else.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vantolo::platform {

// The file's bytes, or none when it can't be opened or read to its end.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// What stands where one of the program's own small files belongs, read without ever waiting: the
// open does not wait for a pipe's writer nor take a terminal, and only a regular file (or a link
// to one) is read, to at most `limit` bytes.
struct OwnFile {
  enum class Kind {
    Missing,     // nothing there
    File,        // `text` holds its bytes
    NotAFile,    // a folder, a pipe, a device, a link to one or to nowhere
    Unreadable,  // a file that does not open or read, or is longer than the limit
  };
  Kind kind = Kind::Missing;
  std::string text;
  // Why an Unreadable file did not read: the system's error number, EFBIG when it is longer than
  // the limit.
  int error = 0;
};
OwnFile read_own_file(const std::filesystem::path& path, size_t limit = size_t{1} << 20);

// read_own_file for a file of the data folder that the program makes again when it is missing
// or damaged: a folder, a pipe or a device standing at `path` is a damaged file, logged at
// `log_target` and taken away (the answer then says NotAFile), so the file can be made again.
OwnFile read_own_file_or_clear(const std::filesystem::path& path, size_t limit,
                               std::string_view log_target);

// Takes away what stands at `path` in place of a file: a link (not what it leads to), a folder
// with everything in it, a pipe or a device node.
core::Status remove_not_a_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes the whole buffer (mode 0644 under the umask).
core::Status write_file(const std::filesystem::path& path, std::string_view bytes);

// Writes a secret file so that a crash never leaves a short one: a temporary name with mode
// 0600, fsync, rename over the final name, fsync of the folder.
core::Status write_secret_file(const std::filesystem::path& path, std::string_view bytes);

// Replaces `path` so that a crash or a power cut leaves the old file or the whole new one: the
// bytes go to `tmp` (mode 0644 under the umask), synced, renamed over `path`, the folder synced.
core::Status replace_file_durably(const std::filesystem::path& tmp,
                                  const std::filesystem::path& path, std::string_view bytes);

// Writes one of the program's own small files of a folder (a run mark, a kept port) without ever
// waiting or writing anywhere else: the bytes go to a new regular file of a name no one else
// uses, beside `path`, which is renamed over `path`. A link, a pipe or a device node standing at
// `path` is replaced, never followed nor opened, and a folder there is removed first (logged
// at `log_target`, with everything in it). Mode 0600 and no other when `secret`, else 0644 under
// the umask. A crash leaves the old file or the whole new one, and perhaps a temporary file that
// remove_run_file_leftovers takes away.
core::Status write_run_file(const std::filesystem::path& path, std::string_view bytes,
                            bool secret = false, std::string_view log_target = "vantolo_lib");

// Whether `name` is a temporary name write_run_file gives its new files.
bool is_run_file_leftover(const std::string& name);
// Removes the temporary files of write_run_file that a crash left in `folder`; to be called
// only by the program that holds the folder (see FolderLock).
void remove_run_file_leftovers(const std::filesystem::path& folder);

// Removes the file `path` (a missing one is no error) and syncs its folder, so a power cut does
// not bring the name back.
core::Status remove_file_durably(const std::filesystem::path& path);

// Removes every regular file directly in `folder` whose name `matches` says is one's own leftover,
// and gives the names removed. A folder that can't be read removes nothing; a file that can't be
// removed is left, and tried again the next time.
std::vector<std::string> remove_files_named(const std::filesystem::path& folder,
                                            const std::function<bool(const std::string&)>& matches);

}  // namespace vantolo::platform
