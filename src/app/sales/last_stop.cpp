// The run's mark in the data folder and the sales an unclean stop cut off. The mark is one line,
// "<started> <alive> <since>": two times in the stored time text and the highest sale row from
// before the run; the start file is one line, "<since> <started>", and "<since> <started> stopped"
// once that run has stopped cleanly. The sales that wait for their person are one line each,
// "<sale id> <user id> <saved at>", and name nothing but ids and times: earlier versions kept
// them, and a start now folds them into the unseen record and removes the file.
// Each file is replaced whole (a temporary file, synced, renamed, the folder synced), so a power
// cut leaves the old line or the new one.
#include "app/sales/last_stop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "app/app.hpp"
#include "app/people/session.hpp"
#include "core/dates.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/query.hpp"
#include "platform/files.hpp"

namespace vantolo::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOG_TARGET = "vantolo_lib::app::sales";

struct Waiting {
  std::string sale;
  std::string user;
  std::string at;
};

std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    out.emplace_back(core::trim(text.substr(i, j - i)));
    i = j + 1;
  }
  return out;
}

bool is_time(std::string_view text) { return core::parse_time_text(text).has_value(); }

std::optional<int64_t> row_number(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size() || n < 0) return std::nullopt;
  return n;
}

fs::path beside(const fs::path& file, std::string_view suffix) {
  fs::path p = file;
  p += suffix;
  return p;
}

// Whether something stands at `path` (a link that leads nowhere counts).
bool present(const fs::path& path) {
  std::error_code ec;
  const auto type = fs::symlink_status(path, ec).type();
  return type != fs::file_type::not_found && type != fs::file_type::none;
}

// A folder, a pipe, a device (or a link to one) where one of the run's files belongs can be
// neither read nor replaced, and would stop the naming for good, or hold the start for ever: it
// is logged and taken away, so the file can be written again. Answers whether the way is clear.
bool take_away(const fs::path& path) {
  core::log_for(LOG_TARGET)
      .warn("{} in the data folder is not a file; it is removed and the file written again",
            path.filename().string());
  if (auto s = platform::remove_not_a_file(path); !s) {
    core::log_for(LOG_TARGET)
        .warn("{} in the data folder could not be removed: {}", path.filename().string(),
              s.error().message());
    return false;
  }
  return true;
}

bool clear_way(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found || fs::is_regular_file(st)) return true;
  return take_away(path);
}

// The file's text; none when it is missing or does not read. Read without waiting: a pipe put
// in its place never holds the start.
platform::OwnFile read_run_file(const fs::path& path) {
  platform::OwnFile got = platform::read_own_file(path);
  if (got.kind == platform::OwnFile::Kind::NotAFile) (void)take_away(path);
  return got;
}

std::optional<std::string> read_small_file(const fs::path& path) {
  platform::OwnFile got = read_run_file(path);
  if (got.kind != platform::OwnFile::Kind::File) return std::nullopt;
  return std::move(got.text);
}

core::Status replace_small_file(const fs::path& path, std::string_view text) {
  const fs::path tmp = beside(path, ".new");
  (void)clear_way(tmp);
  (void)clear_way(path);
  return platform::replace_file_durably(tmp, path, text);
}

struct WaitingFile {
  std::vector<Waiting> list;
  // What was found in its place when it does not read whole (empty, lines of garbage, no file):
  // what it named there is lost.
  std::optional<std::string> damage;
};

// The waiting sales of a list's text; a line that does not read is dropped, and counted in
// `unread` when it is not blank.
std::vector<Waiting> parse_waiting(std::string_view text, size_t& unread) {
  std::vector<Waiting> out;
  for (const auto& line : lines_of(text)) {
    auto w = words_of(line);
    if (w.size() == 3 && is_time(w[2]))
      out.push_back({w[0], w[1], w[2]});
    else if (!line.empty())
      ++unread;
  }
  return out;
}

// The waiting sales the file holds; a line that does not read is dropped. This program writes
// no empty list (the file goes instead) and only lines that read.
WaitingFile read_waiting(const fs::path& file) {
  WaitingFile out;
  platform::OwnFile got = read_run_file(file);
  switch (got.kind) {
  case platform::OwnFile::Kind::Missing:
    return out;
  case platform::OwnFile::Kind::NotAFile:
    out.damage = "it was not a file";
    return out;
  case platform::OwnFile::Kind::Unreadable:
    out.damage = "it does not open or read";
    return out;
  case platform::OwnFile::Kind::File:
    break;
  }
  size_t unread = 0;
  out.list = parse_waiting(got.text, unread);
  if (core::trim(got.text).empty())
    out.damage = "it is empty";
  else if (unread > 0)
    out.damage = fmt::format("{} of its lines do not read", unread);
  return out;
}

bool too_old(const std::string& at, int64_t now_ms) {
  auto t = core::parse_time_text(at);
  return !t || std::llabs(now_ms - *t) > CUT_OFF_KEPT_MS;
}

core::Status write_mark(const fs::path& dir, const std::string& started, const std::string& alive,
                        int64_t since) {
  return replace_small_file(dir / RUNNING_MARK_FILE,
                            fmt::format("{} {} {}\n", started, alive, since));
}

// What a mark left by the last run says; each part is missing when it does not read.
struct LastRun {
  std::optional<int64_t> alive;  // when it was last seen alive, in ms
  std::optional<int64_t> since;  // the highest sale row from before it
};

// The word a clean stop adds to the start file.
constexpr std::string_view STOPPED_WORD = "stopped";

bool stopped_cleanly(const std::string& start_file) {
  auto w = words_of(core::trim(start_file));
  return !w.empty() && w.back() == STOPPED_WORD;
}

// Whether `mark` is what the run of the start file, which stopped cleanly, left behind: a mark
// that does not read, or one of the same start. A mark that reads as a later start's is that
// run's own, whose start file did not get written.
bool left_by_clean_run(const std::string& mark, const std::string& start_file) {
  if (!stopped_cleanly(start_file)) return false;
  auto m = words_of(core::trim(mark));
  auto s = words_of(core::trim(start_file));
  if (m.size() < 3 || !is_time(m[0]) || !row_number(m[2])) return true;
  return s.size() == 3 && m[0] == s[1];
}

LastRun read_last_run(const std::string& mark, const std::optional<std::string>& start_file) {
  LastRun out;
  auto w = words_of(core::trim(mark));
  if (w.size() >= 2) out.alive = core::parse_time_text(w[1]);
  if (w.size() >= 3) out.since = row_number(w[2]);
  if (!out.since && start_file) {
    auto s = words_of(core::trim(*start_file));
    if (!s.empty()) out.since = row_number(s[0]);
  }
  return out;
}

// The sales an earlier version's list kept for their people, written unseen: those of this till
// that the records hold, each to the person who made it, at most once (a sale already unseen
// keeps its row). Answers how many were added.
core::Result<size_t> fold_waiting(App& app, const std::vector<Waiting>& waiting) {
  if (waiting.empty()) return size_t{0};
  return app.shared().write([&](WriteCtx& ctx) -> core::Result<size_t> {
    size_t added = 0;
    for (const auto& w : waiting) {
      VANTOLO_TRY(
          db::execute(ctx.conn,
                      "INSERT OR IGNORE INTO unseen_sales (sale_id, user_id, business_date) "
                      "SELECT id, user_id, business_date FROM sales WHERE id = ?1 AND "
                      "user_id = ?2 AND device_id = ?3",
                      w.sale, w.user, ctx.device_id));
      added += static_cast<size_t>(ctx.conn.changes());
    }
    return added;
  });
}

}  // namespace

core::Result<size_t> note_start(App& app, const fs::path& dir, bool restored) {
  auto& slot = app.shared().services().last_stop;
  const int64_t now = app.clock().now_ms();
  const std::string now_text = core::now_iso(now);
  const fs::path file = dir / CUT_OFF_FILE;
  const fs::path mark_file = dir / RUNNING_MARK_FILE;

  std::optional<std::string> mark;
  std::optional<std::string> start_file;
  std::vector<Waiting> waiting;
  {
    std::lock_guard lock(slot.mu);
    // A mark that stands there but does not read (cut short, a folder) still says the last run
    // did not stop cleanly.
    if (present(mark_file)) mark = read_small_file(mark_file).value_or("");
    start_file = read_small_file(dir / RUN_START_FILE);
    WaitingFile read = read_waiting(file);
    if (read.damage)
      core::log_for(LOG_TARGET)
          .warn("{} in the data folder, the list of sales cut off by an unclean stop, is damaged "
                "({}); the sales it named may not be named to their people ({} still read)",
                CUT_OFF_FILE, *read.damage, read.list.size());
    waiting = std::move(read.list);
  }
  // A mark left behind after the run it belongs to stopped cleanly (its clean stop says so in the
  // start file) cut nothing off.
  if (mark && start_file && left_by_clean_run(*mark, *start_file)) {
    core::log_for(LOG_TARGET)
        .info("{} was left in the data folder by a run that stopped cleanly; nothing was cut off",
              RUNNING_MARK_FILE);
    mark.reset();
  }
  std::erase_if(waiting, [&](const Waiting& w) { return too_old(w.at, now); });

  size_t added = 0;
  bool folded = true;
  if (!restored) {
    if (auto n = fold_waiting(app, waiting); n) {
      added = *n;
    } else {
      folded = false;
      core::log_for(LOG_TARGET)
          .warn("the sales cut off by an earlier stop are not named yet: {}", n.error().message());
    }
  }
  if (mark) {
    const LastRun run = read_last_run(*mark, start_file);
    core::log_for(LOG_TARGET)
        .warn("the last run ended without a clean stop (last seen alive {}); the sales it saved "
              "that their people have not seen are named to them on Sell",
              run.alive ? core::format_time_text(*run.alive) : std::string("at an unknown time"));
  }

  int64_t since = 0;
  {
    auto g = app.shared().lock();
    since =
        VANTOLO_TRY(g.conn().query_int("SELECT coalesce(max(rowid), 0) FROM sales")).value_or(0);
  }

  // The list goes once its sales are in the records: a start cut short before this folds the
  // same sales again, once each; a fold that failed leaves it for the next start.
  std::lock_guard lock(slot.mu);
  if (folded && present(file)) {
    (void)clear_way(file);
    if (auto s = platform::remove_file_durably(file); !s)
      core::log_for(LOG_TARGET)
          .warn("{} in the data folder could not be removed: {}", CUT_OFF_FILE,
                s.error().message());
  }
  slot.dir = dir;
  slot.started = now_text;
  slot.unclean = mark.has_value();
  slot.noted.clear();
  slot.since = since;
  if (auto s = replace_small_file(dir / RUN_START_FILE, fmt::format("{} {}\n", since, now_text));
      !s) {
    core::log_for(LOG_TARGET).warn("the start of this run is not kept: {}", s.error().message());
  }
  if (auto s = write_mark(dir, now_text, now_text, since); !s) {
    slot.mark_failing = true;
    return std::unexpected(s.error());
  }
  return added;
}

void note_alive(App& app) {
  auto& slot = app.shared().services().last_stop;
  const std::string now_text = app.clock().now_iso();
  std::lock_guard lock(slot.mu);
  if (slot.dir.empty()) return;
  auto s = write_mark(slot.dir, slot.started, now_text, slot.since);
  if (!s && !slot.mark_failing) {
    core::log_for(LOG_TARGET).warn("this run's mark is not written: {}", s.error().message());
  }
  slot.mark_failing = !s;
}

void note_clean_stop(const fs::path& dir) {
  (void)platform::remove_file_durably(dir / RUNNING_MARK_FILE);
  // The start file says so too: a mark found later that does not read (left empty, say) would
  // otherwise read as this run cut off, and name the sales this run saved and answered.
  const fs::path start_file = dir / RUN_START_FILE;
  const std::string start = read_small_file(start_file).value_or("");
  if (stopped_cleanly(start)) return;
  auto w = words_of(core::trim(start));
  w.resize(std::min<size_t>(w.size(), 2));
  w.emplace_back(STOPPED_WORD);
  std::string text;
  for (const auto& word : w) text += (text.empty() ? "" : " ") + word;
  (void)replace_small_file(start_file, text + "\n");
}

void note_port_moved(App& app, uint16_t taken, uint16_t served) {
  auto& slot = app.shared().services().last_stop;
  std::lock_guard lock(slot.mu);
  slot.port_moved = std::pair{taken, served};
}

core::Result<CutOff> sales_cut_off(App& app, std::optional<bool> noted) {
  auto session = VANTOLO_TRY(authorize(app, Action::Sell, app.clock().now_unix()));
  auto& slot = app.shared().services().last_stop;
  CutOff out;
  std::lock_guard lock(slot.mu);
  const bool told_before = std::ranges::find(slot.noted, session.user_id) != slot.noted.end();
  if ((slot.port_moved || slot.unclean) && !told_before) {
    // Said to each person once: a page says it told them, and the news is theirs no more.
    if (noted.value_or(false))
      slot.noted.push_back(session.user_id);
    else {
      if (slot.port_moved) out.port = PortMoved{slot.port_moved->first, slot.port_moved->second};
      if (slot.unclean) out.stopped = slot.started;
    }
  }
  return out;
}

}  // namespace vantolo::app
