// What the till knows of how the run before this one ended, for the people who sold in it. A
// run marks its data folder while it runs (the mark holds when it started, when it was last
// seen alive and the last sale row from before it) and clears the mark at a clean stop. A mark
// found at the start means the run before ended uncleanly (killed, a power cut): a sale it saved
// in its last moments may have been saved without its page hearing back. Only that run's own
// sales are looked at, those of this till after the sale row its start noted; the row is kept in
// a second file as well, written once per start, so a mark that does not read (cut short, made
// a folder, dated ahead by a clock set back since) still names that run's last sales and never
// the sales of the runs before, which an earlier start already named. Those sales are named to
// their person on Sell from whatever page, browser or address they open the till, until a page says
// it has shown them; a page that kept the same sale joins the two by its id.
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

// In the data folder: the mark of a running program, and the sales cut off by an unclean stop
// that wait for their person.
inline constexpr std::string_view RUNNING_MARK_FILE = "running";
inline constexpr std::string_view CUT_OFF_FILE = "cut-off-sales";
// The last sale row from before this run and when it started, written at the start only.
inline constexpr std::string_view RUN_START_FILE = "run-start";
// A sale of the run counts as cut off when it was saved at most this long before the run was
// last seen alive or saved its last sale: the page sends a sale and hears back within seconds,
// and the run is seen alive at least every 30 seconds, so a sale whose answer was cut off lies
// well inside; a sale saved earlier was heard. When the mark gives no time of life that can be
// trusted, the window ends at the run's last sale.
inline constexpr int64_t CUT_OFF_WINDOW_MS = 2 * 60 * 1000;
// Named no later than this after it was saved, as the page keeps its own record: by then its
// customer has long gone.
inline constexpr int64_t CUT_OFF_KEPT_MS = 12 * 60 * 60 * 1000;

struct CutOffSale {
  std::string id;
  std::string receipt_no;
  std::string at;  // when it was saved
  int64_t total = 0;
  bool operator==(const CutOffSale&) const = default;
};

// The port the page was served on at the last start, taken by another program meanwhile, and
// the one served instead: a new address, whose page cannot read what the browser kept for the
// old one.
struct PortMoved {
  int64_t taken = 0;
  int64_t served = 0;
  bool operator==(const PortMoved&) const = default;
};

// `sales` newest first. `stopped` (when this run started, after an unclean stop) and `port` are
// this run's own news, answered to each person until a page says it has told them.
struct CutOff {
  std::vector<CutOffSale> sales;
  std::optional<PortMoved> port;
  std::optional<std::string> stopped;
};

// At the start, once the database is open and before any command: reads the mark the last run
// left in `dir`, keeps the sales it saved just before an unclean stop for their people, and
// marks this run. A folder, a pipe (or anything but a file) in the place of one of these files is
// logged and removed, then the file is written again; none is ever waited on. A list of waiting
// sales that does not read whole is logged: the sales it named may not be named (a read while
// the run that wrote it goes on names again what that run kept there). `restored`: the
// records were swapped for a backup's at this start, so the last run's sales are not among them and
// none is named. Answers how many sales were kept; the reason when the mark cannot be written (the
// sales kept are named all the same).
core::Result<size_t> note_start(App& app, const std::filesystem::path& dir, bool restored = false);
// While the program runs (every pass of the background loop): the mark says it is alive now.
void note_alive(App& app);
// At a clean stop, the last thing the program does: the mark goes, and the start file says the
// run stopped cleanly, so nothing left behind reads as this run cut off.
void note_clean_stop(const std::filesystem::path& dir);
// The page is served on `served` because `taken`, the port of the last start, was taken.
void note_port_moved(App& app, uint16_t taken, uint16_t served);

// The signed-in person's sales cut off by an unclean stop that still wait, with the port change
// of this run. A read forgets nothing: the same sales are answered until the page names them in
// `shown`, the ids it has shown its person, and only then are they forgotten, so an answer lost
// on its way (the page reloaded or closed, the connection dropped, the page's sign-in changed)
// loses no word; at worst a page that shows a sale and fails to say so shows it once more at a
// later visit. Only the caller's own sales are forgotten: an id of another person's sale in
// `shown` is passed over, and their sales stay for them. The run's news (the unclean stop, the
// port change) is answered likewise until a page says with `noted` that it told its person.
core::Result<CutOff> sales_cut_off(App& app, std::optional<std::vector<std::string>> shown,
                                   std::optional<bool> noted);

}  // namespace vantolo::app

template <> struct vantolo::core::JsonRecord<vantolo::app::CutOffSale> {
  static constexpr std::string_view name = "CutOffSale";
  static auto fields() {
    using R = vantolo::app::CutOffSale;
    return std::tuple{field("id", &R::id), field("receipt_no", &R::receipt_no), field("at", &R::at),
                      field("total", &R::total)};
  }
};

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
    return std::tuple{field("sales", &R::sales), field("port", &R::port),
                      field("stopped", &R::stopped)};
  }
};
