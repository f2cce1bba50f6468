// What the till knows of how the run before this one ended, for the people who sold in it. A
// run marks its data folder while it runs (the mark holds when it started, when it was last
// seen alive and the last sale row from before it) and clears the mark at a clean stop. A mark
// found at the start means the run before ended uncleanly (killed, a power cut): each person is
// told so on Sell. The sales such a stop cut off need nothing of this: each was written unseen
// with the sale itself (app/sales/unseen.hpp) and is named to its person until a page shows it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "db/db.hpp"

namespace vantolo::app {

class App;

// In the data folder: the mark of a running program, and the list of sales cut off by an unclean
// stop that earlier versions kept beside it (read once, into the unseen record, and removed).
inline constexpr std::string_view RUNNING_MARK_FILE = "running";
inline constexpr std::string_view CUT_OFF_FILE = "cut-off-sales";
// The last sale row from before this run and when it started, written at the start only.
inline constexpr std::string_view RUN_START_FILE = "run-start";
// A sale of an earlier version's list is named no later than this after it was saved: by then
// its customer has long gone.
inline constexpr int64_t CUT_OFF_KEPT_MS = 12 * 60 * 60 * 1000;

// The port the page was served on at the last start, taken by another program meanwhile, and
// the one served instead: a new address, whose page cannot read what the browser kept for the
// old one.
struct PortMoved {
  int64_t taken = 0;
  int64_t served = 0;
  bool operator==(const PortMoved&) const = default;
};

// `stopped` (when this run started, after an unclean stop) and `port` are this run's own news,
// answered to each person until a page says it has told them.
struct CutOff {
  std::optional<PortMoved> port;
  std::optional<std::string> stopped;
};

// At the start, once the database is open and before any command: reads the mark the last run
// left in `dir` and marks this run. A folder, a pipe (or anything but a file) in the place of one
// of these files is logged and removed, then the file is written again; none is ever waited on.
// A list of waiting sales left by an earlier version is folded into the unseen record (the sales
// of this till it names, each to its person) and removed. `restored`: the records were swapped
// for a backup's at this start, so that list's sales are not among them and none is folded.
// Answers how many sales were folded; the reason when the mark cannot be written.
core::Result<size_t> note_start(App& app, const std::filesystem::path& dir, bool restored = false);
// While the program runs (every pass of the background loop): the mark says it is alive now.
void note_alive(App& app);
// At a clean stop, the last thing the program does: the mark goes, and the start file says the
// run stopped cleanly, so nothing left behind reads as this run cut off.
void note_clean_stop(const std::filesystem::path& dir);
// The page is served on `served` because `taken`, the port of the last start, was taken.
void note_port_moved(App& app, uint16_t taken, uint16_t served);

// This run's news for the signed-in person: the unclean stop before it and the port change. A
// read forgets nothing: the same news is answered until a page says with `noted` that it told
// its person, so an answer lost on its way (the page reloaded or closed, the connection dropped,
// the page's sign-in changed) loses no word.
core::Result<CutOff> sales_cut_off(App& app, std::optional<bool> noted);

}  // namespace vantolo::app

template <> struct vantolo::core::JsonRecord<vantolo::app::PortMoved> {
  static constexpr std::string_view name = "PortMoved";
  static auto fields() {
    using R = vantolo::app::PortMoved;
    return std::tuple{field("taken", &R::taken), field("served", &R::served)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::CutOff> {
  static constexpr std::string_view name = "CutOff";
  static auto fields() {
    using R = vantolo::app::CutOff;
    return std::tuple{field("port", &R::port), field("stopped", &R::stopped)};
  }
};
