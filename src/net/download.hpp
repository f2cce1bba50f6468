// A resumable download of one file straight to disk: the file on disk is resumed with a Range
// request, the body streams in 64 KiB pieces (only the buffer is held, whatever the file's
// size), and no more than the expected size is ever written.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vantolo::net {

struct DownloadJob {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. an Authorization
  std::filesystem::path part;                                // the download file, resumed
  uint64_t size = 0;                                         // the file's exact size
  // Asked before every piece is written, with the bytes on disk; false ends the attempt with
  // nothing recorded (the offer changed, the program stops).
  std::function<bool(uint64_t have)> go_on;
  // Told the bytes on disk after every piece written.
  std::function<void(uint64_t have)> progress;
  std::chrono::seconds connect_limit{15};
  std::chrono::seconds read_limit{60};  // no byte for this long: the transfer is cut
  long max_redirects = 5;
  // Ask with a Range also from byte 0 (the main computer's file route takes it either way).
  bool always_range = false;
};

struct DownloadResult {
  enum class Kind { Complete, Abort, Transient, Permanent } kind = Kind::Transient;
  std::string reason;   // Transient and Permanent: the sentence
  long status = 0;      // the answer's status, 0 when none came
  bool ranged = false;  // the request asked for a Range
  // Transient: whether another attempt may follow at once, and from where. FromStart: the file
  // was deleted and the download begins again; FromFile: it stopped early and goes on from
  // what the file holds.
  enum class Resume { No, FromStart, FromFile } resume = Resume::No;
};

// One attempt: measure the file (a file past the size is deleted and started again; one of
// exactly the size is Complete at once), ask for the rest, judge the answer, and append to or
// rewrite the file. A 416 deletes the file (Transient "the download had to start again"); a
// 206 at the wrong place deletes it too (Transient). The file is not verified here.
DownloadResult download_file(const DownloadJob& job);

}  // namespace vantolo::net
