// The crash file's lines and the taking of the file.
#include "agent/crash_file.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "core/log.hpp"
#include "platform/crash.hpp"
#include "platform/files.hpp"

namespace vantolo::agent {

namespace fs = std::filesystem;

std::vector<std::string> split_crash_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

std::vector<nlohmann::json> read_crash_records(std::string_view text) {
  std::vector<nlohmann::json> out;
  for (const auto& line : split_crash_lines(text)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::optional<TakenCrashFile> TakenCrashFile::take(CrashFileGate& gate, const fs::path& data_dir) {
  std::unique_lock lock(gate.mu_);
  const fs::path live = data_dir / std::string(platform::CRASH_FILE);
  fs::path taken = live;
  taken += ".taken";
  std::error_code ec;
  if (!fs::exists(taken, ec)) {
    fs::rename(live, taken, ec);
    if (ec) return std::nullopt;
  }
  // Read without waiting: a pipe where the crash file belongs would hold the start for ever.
  // The handler stops appending past its limit, so a file far longer, or anything that is not a
  // file, is a damaged one: it is taken away, and the next crash starts a new file.
  const platform::OwnFile got =
      platform::read_own_file(taken, static_cast<size_t>(platform::CRASH_FILE_LIMIT) * 4);
  using Kind = platform::OwnFile::Kind;
  if (got.kind == Kind::NotAFile || (got.kind == Kind::Unreadable && got.error == EFBIG)) {
    core::log_for("orrinde_agent::agent")
        .warn("{} in the data folder is not a file that reads; it is removed",
              platform::CRASH_FILE);
    (void)platform::remove_not_a_file(taken);
    return std::nullopt;
  }
  if (got.kind != Kind::File) return std::nullopt;
  return TakenCrashFile(std::move(lock), taken, split_crash_lines(got.text));
}

void TakenCrashFile::discard(CrashFileGate& gate, const fs::path& data_dir) {
  std::lock_guard lock(gate.mu_);
  fs::path taken = data_dir / std::string(platform::CRASH_FILE);
  taken += ".taken";
  std::error_code ec;
  fs::remove(taken, ec);
}

void TakenCrashFile::done() {
  std::error_code ec;
  fs::remove(path_, ec);
  lines_.clear();
}

void TakenCrashFile::give_back() {
  fs::path live = path_;
  live.replace_extension();
  // Never over a crash file the handler has started since: its records would be lost.
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, live.c_str(), RENAME_NOREPLACE) != 0 &&
      errno == EEXIST) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  lines_.clear();
}

void TakenCrashFile::keep(const std::vector<std::string>& lines) {
  if (lines.empty()) return done();
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  // A crash while this is written leaves the old taken file whole: its lines go again, none is
  // lost.
  if (platform::write_secret_file(path_, text)) lines_ = lines;
}

}  // namespace vantolo::agent
