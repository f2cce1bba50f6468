// Reading the crash file's records: one JSON value per line, and the file taken by one reader
// at a time.
#pragma once

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantolo::agent {

// The values of the lines that parse as JSON, in order; a carriage return before a line feed is
// dropped and a broken line is skipped.
std::vector<nlohmann::json> read_crash_records(std::string_view text);

// The lines of a text split at line feeds, a carriage return before a line feed dropped and
// empty lines left out.
std::vector<std::string> split_crash_lines(std::string_view text);

// Lets one reader at a time take the crash file of a data folder: every reader of one folder
// shares one gate.
class CrashFileGate {
 private:
  friend class TakenCrashFile;
  std::mutex mu_;
};

// The crash file as one reader has taken it. Taking renames "hub-agent-crash.json" to
// "hub-agent-crash.json.taken" first (or finds one an earlier run left), so a crash written
// while the reader works starts a new file instead of being deleted with the old one. Only one
// taken file exists and one reader holds it at a time (the gate's lock, held while this
// lives); its lines go only when the reader says they are safe elsewhere.
class TakenCrashFile {
 public:
  // None when there is no crash file (or it can't be read).
  static std::optional<TakenCrashFile> take(CrashFileGate& gate,
                                            const std::filesystem::path& data_dir);

  // Removes a taken file whose lines were made safe elsewhere after it was let go.
  static void discard(CrashFileGate& gate, const std::filesystem::path& data_dir);

  const std::vector<std::string>& lines() const { return lines_; }
  // Every line is safe elsewhere: the taken file goes.
  void done();
  // No line gave a record: the file goes back under its own name, as it was, for the crash
  // handler to add to; when a new crash file was started meanwhile, the one with records wins and
  // the broken lines go (the next pass would send its records and delete them with it).
  void give_back();
  // Only these lines are still to go: the taken file keeps them (written through a temporary
  // file), or goes when there are none.
  void keep(const std::vector<std::string>& lines);

 private:
  TakenCrashFile(std::unique_lock<std::mutex> lock, std::filesystem::path path,
                 std::vector<std::string> lines)
      : lock_(std::move(lock)), path_(std::move(path)), lines_(std::move(lines)) {}
  std::unique_lock<std::mutex> lock_;
  std::filesystem::path path_;
  std::vector<std::string> lines_;
};

}  // namespace vantolo::agent
