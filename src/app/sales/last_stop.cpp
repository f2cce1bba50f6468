// The run's mark in the data folder and the sales an unclean stop cut off. The mark is one line,
// "<started> <alive>", in the stored time text; the sales that wait for their person are one
// line each, "<sale id> <user id> <saved at>", and name nothing but ids and times.
#include "app/sales/last_stop.hpp"

#include <fmt/format.h>

#include <algorithm>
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

struct Waiting {
  std::string sale;
  std::string user;
  std::string at;
};

struct SavedRow {
  std::string id;
  std::string user;
  std::string at;
};

struct ReceiptRow {
  std::string receipt_no;
  int64_t total = 0;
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

// The waiting sales the file holds; a line that does not read is dropped.
std::vector<Waiting> read_waiting(const fs::path& file) {
  std::vector<Waiting> out;
  auto text = platform::read_whole_file(file);
  if (!text) return out;
  for (const auto& line : lines_of(*text)) {
    auto w = words_of(line);
    if (w.size() == 3 && is_time(w[2])) out.push_back({w[0], w[1], w[2]});
  }
  return out;
}

core::Status write_waiting(const fs::path& file, const std::vector<Waiting>& list) {
  if (list.empty()) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return core::fail(core::AppError::io(ec.message()));
    return {};
  }
  std::string text;
  for (const auto& w : list) text += fmt::format("{} {} {}\n", w.sale, w.user, w.at);
  fs::path tmp = file;
  tmp += ".new";
  return platform::replace_file_durably(tmp, file, text);
}

bool too_old(const std::string& at, int64_t now_ms) {
  auto t = core::parse_time_text(at);
  return !t || std::llabs(now_ms - *t) > CUT_OFF_KEPT_MS;
}

void write_mark(const fs::path& dir, const std::string& started, const std::string& alive) {
  // A short write at a power cut reads as a mark without times: the next start still knows the
  // stop was unclean.
  (void)platform::write_file(dir / RUNNING_MARK_FILE, fmt::format("{} {}\n", started, alive));
}

}  // namespace

}  // namespace vantolo::app

template <> struct vantolo::db::RowColumns<vantolo::app::SavedRow> {
  using T = vantolo::app::SavedRow;
  static constexpr auto columns() {
    return std::tuple{column("id", &T::id), column("user_id", &T::user),
                      column("created_at", &T::at)};
  }
};

template <> struct vantolo::db::RowColumns<vantolo::app::ReceiptRow> {
  using T = vantolo::app::ReceiptRow;
  static constexpr auto columns() {
    return std::tuple{column("receipt_no", &T::receipt_no), column("total", &T::total)};
  }
};

namespace vantolo::app {

core::Result<size_t> note_start(App& app, const fs::path& dir) {
  auto& slot = app.shared().services().last_stop;
  const int64_t now = app.clock().now_ms();
  const std::string now_text = core::now_iso(now);
  const fs::path file = dir / CUT_OFF_FILE;

  std::optional<std::string> mark;
  std::vector<Waiting> waiting;
  {
    std::lock_guard lock(slot.mu);
    mark = platform::read_whole_file(dir / RUNNING_MARK_FILE);
    waiting = read_waiting(file);
  }
  std::erase_if(waiting, [&](const Waiting& w) { return too_old(w.at, now); });

  size_t added = 0;
  if (mark) {
    auto w = words_of(core::trim(*mark));
    const std::string started = !w.empty() && is_time(w[0]) ? w[0] : "";
    const std::string alive = w.size() > 1 && is_time(w[1]) ? w[1] : started;
    const std::string& device = app.shared().device_id();
    std::vector<SavedRow> saved;
    {
      auto g = app.shared().lock();
      // The run's last sign of life: its mark, or its last sale when that came later.
      auto last = VANTOLO_TRY(db::query_one<SavedRow>(
          g.conn(),
          "SELECT id, user_id, created_at FROM sales WHERE device_id = ?1 AND created_at >= ?2 "
          "ORDER BY created_at DESC, id DESC LIMIT 1",
          device, started));
      std::string end = alive;
      if (last && last->at > end) end = last->at;
      if (auto end_ms = core::parse_time_text(end)) {
        std::string from = core::format_time_text(*end_ms - CUT_OFF_WINDOW_MS);
        if (started > from) from = started;
        saved = VANTOLO_TRY(db::query_all<SavedRow>(
            g.conn(),
            "SELECT id, user_id, created_at FROM sales WHERE device_id = ?1 AND created_at >= ?2 "
            "ORDER BY created_at, id",
            device, from));
      }
    }
    for (auto& s : saved) {
      if (too_old(s.at, now)) continue;
      if (std::any_of(waiting.begin(), waiting.end(),
                      [&](const Waiting& w) { return w.sale == s.id; }))
        continue;
      waiting.push_back({std::move(s.id), std::move(s.user), std::move(s.at)});
      ++added;
    }
    core::log_for("vantolo_lib")
        .warn("the last run ended without a clean stop (last seen alive {}); {} sale(s) it saved "
              "just before are named to their people on Sell",
              alive.empty() ? std::string("at an unknown time") : alive, added);
  }

  std::lock_guard lock(slot.mu);
  if (auto s = write_waiting(file, waiting); !s) {
    core::log_for("vantolo_lib")
        .warn("the sales cut off by the last stop are not kept: {}", s.error().message());
  }
  if (auto s = platform::write_file(dir / RUNNING_MARK_FILE, fmt::format("{0} {0}\n", now_text));
      !s)
    return std::unexpected(s.error());
  slot.dir = dir;
  slot.started = now_text;
  slot.unclean = mark.has_value();
  slot.noted.clear();
  return added;
}

void note_alive(App& app) {
  auto& slot = app.shared().services().last_stop;
  const std::string now_text = app.clock().now_iso();
  std::lock_guard lock(slot.mu);
  if (slot.dir.empty()) return;
  write_mark(slot.dir, slot.started, now_text);
}

void note_clean_stop(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / RUNNING_MARK_FILE, ec);
}

void note_port_moved(App& app, uint16_t taken, uint16_t served) {
  auto& slot = app.shared().services().last_stop;
  std::lock_guard lock(slot.mu);
  slot.port_moved = std::pair{taken, served};
}

core::Result<CutOff> sales_cut_off(App& app, std::optional<std::vector<std::string>> shown,
                                   std::optional<bool> noted) {
  auto session = VANTOLO_TRY(authorize(app, Action::Sell, app.clock().now_unix()));
  const int64_t now = app.clock().now_ms();
  auto& slot = app.shared().services().last_stop;
  const std::vector<std::string> told = std::move(shown).value_or(std::vector<std::string>{});
  CutOff out;
  std::vector<Waiting> mine;
  {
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
    if (!slot.dir.empty()) {
      const fs::path file = slot.dir / CUT_OFF_FILE;
      auto waiting = read_waiting(file);
      const size_t before = waiting.size();
      std::vector<Waiting> rest;
      for (auto& w : waiting) {
        if (too_old(w.at, now)) continue;
        const bool own = w.user == session.user_id;
        // Forgotten only once the page says it has shown it: an answer lost on its way (a
        // reload, a dropped connection, a sign-in changed meanwhile) leaves it for the next read.
        if (own && std::find(told.begin(), told.end(), w.sale) != told.end()) continue;
        rest.push_back(w);
        if (own) mine.push_back(std::move(w));
      }
      if (rest.size() != before) VANTOLO_TRY(write_waiting(file, rest));
    }
  }
  if (mine.empty()) return out;
  auto g = app.shared().lock();
  for (auto& w : mine) {
    // A sale a restore took away since is not named.
    auto row = VANTOLO_TRY(db::query_one<ReceiptRow>(
        g.conn(), "SELECT receipt_no, total FROM sales WHERE id = ?1 AND shop_id = ?2", w.sale,
        session.shop_id));
    if (row)
      out.sales.push_back(
          {std::move(w.sale), std::move(row->receipt_no), std::move(w.at), row->total});
  }
  // Newest first, as the page lists them.
  std::ranges::stable_sort(out.sales, std::ranges::greater{}, &CutOffSale::at);
  return out;
}

}  // namespace vantolo::app
