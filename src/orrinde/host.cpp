// The host's answers. None fails: what can't be read is left out or answered by its default.
#include "orrinde/host.hpp"

#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "app/settings.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/query.hpp"
#include "orrinde/settings.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"

namespace vantolo::orrinde {

namespace fs = std::filesystem;
using json = nlohmann::json;
using SysTime = std::chrono::system_clock::time_point;

namespace {

// Empty when the file can't be examined, so a caller can tell that from a file of zero bytes.
std::optional<uint64_t> size_of_file(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// Every way this can go wrong (no regular answer from the read, broken JSON, no "at" text, an
// unreadable time) gives an empty result, and last_backup_time then relies on the backup files
// alone.
std::optional<SysTime> at_of_last_backup_file(const fs::path& data_dir) {
  const platform::OwnFile got = platform::read_own_file(data_dir / "last-backup.json", 64 << 10);
  if (got.kind != platform::OwnFile::Kind::File) return std::nullopt;
  auto j = json::parse(got.text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("at");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  std::string at = it->get<std::string>();
  // Accepts a space between date and time, as in "YYYY-MM-DD hh:mm:ss", by putting the "T" of RFC
  // 3339 in its place. Index 10 is the character after the ten of the date; the size check keeps
  // the access in range.
  if (at.size() > 10 && at[10] == ' ') at[10] = 'T';
  return agent::parse_rfc3339(at);
}

// Goes by the files' modification times, not their names. The error_code forms keep a missing
// folder from throwing, and an error part way through still leaves the newest time found so far.
std::optional<SysTime> newest_backup_file(const fs::path& data_dir) {
  std::error_code ec;
  fs::directory_iterator it(data_dir / "backups", ec), end;
  if (ec) return std::nullopt;
  std::optional<SysTime> newest;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    // lstat: a symbolic link is not a copy of the records, whatever it points at.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    SysTime t{std::chrono::duration_cast<SysTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
    if (!newest || t > *newest) newest = t;
  }
  return newest;
}

}  // namespace

std::string rfc3339_offset(SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 gives a negative fraction. Half a second
  // before the epoch comes out as 0 s and -500,000,000 ns; this turns it into -1 s and
  // +500,000,000 ns, printed as 23:59:59.500.
  if (frac < 0) frac += 1'000'000'000, secs -= 1;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    // Picks the shortest form that loses nothing: 250,000,000 ns gives ".250" and 250,001,000 ns
    // gives ".250001".
    if (frac % 1'000'000 == 0)
      std::snprintf(f, sizeof f, ".%03lld", static_cast<long long>(frac / 1'000'000));
    else if (frac % 1'000 == 0)
      std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac / 1'000));
    else
      std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    out += f;
  }
  return out + "+00:00";
}

std::optional<SysTime> last_backup_time(const fs::path& data_dir) {
  auto a = at_of_last_backup_file(data_dir);
  auto b = newest_backup_file(data_dir);
  if (a && b) return std::max(*a, *b);
  return a ? a : b;
}

std::optional<uint64_t> OrrindeHost::devices_seen_today() {
  auto sh = shared_.lock();
  if (!sh) return std::nullopt;
  // Through the running main computer's store, which owns hub.db and its schema; copied under
  // the hosting lock and read outside it.
  std::shared_ptr<app::HubDeviceCount> count;
  {
    auto& services = sh->services();
    std::lock_guard lock(services.hosting_mu);
    if (services.hosting) count = services.hosting->device_count();
  }
  if (!count) return std::nullopt;
  const int64_t now = sh->clock().now_unix();
  // Midnight UTC, not the shop's local midnight. For now = 200,000 the remainder is 27,200 and the
  // day starts at 172,800. Adding 86,400 before the second remainder keeps it from being negative
  // if the clock stands before 1970.
  const int64_t day_start = now - ((now % 86'400) + 86'400) % 86'400;
  auto n = count->seen_since(day_start, sh->device_id());
  if (!n) return std::nullopt;
  return *n;
}

agent::HealthSnapshot OrrindeHost::health_snapshot() {
  agent::HealthSnapshot h;
  std::optional<uint64_t> devices = hosting_ ? devices_seen_today() : std::nullopt;
  std::optional<uint64_t> phones;
  std::shared_ptr<app::PhoneServerHandle> server;
  if (phones_) {
    std::lock_guard lock(phones_->mu);
    server = phones_->server;
  }
  // Outside the slot's lock: the count reads each phone's session from the database.
  if (server) phones = server->session_count();
  // The field stays empty only when both counts are unknown. If just one is known, the other adds
  // zero, so 3 devices and no phone server give 3.
  if (devices || phones) h.devices_today = devices.value_or(0) + phones.value_or(0);
  if (auto t = last_backup_time(data_dir_)) h.last_backup_at = rfc3339_offset(*t);
  const fs::path db_file = data_dir_ / "vantolo.db";
  if (auto size = size_of_file(db_file)) {
    fs::path wal = db_file;
    wal += "-wal";
    // Committed changes may still sit in SQLite's write-ahead log, so its size counts too. A
    // missing log adds nothing.
    h.db_bytes = *size + size_of_file(wal).value_or(0);
  }
  h.disk_free_bytes = platform::free_bytes_available(data_dir_);
  return h;
}

// Each failure on the way, and a name of nothing but spaces, ends in the same default. Trimming
// serves only that test: the name is returned as stored.
std::string OrrindeHost::shop_identity() {
  auto sh = shared_.lock();
  if (!sh) return "Vantolo";
  auto g = sh->lock();
  auto shop = app::read_device_shop_id(g.conn());
  if (!shop || !*shop) return "Vantolo";
  auto settings = app::load_shop_settings(g.conn(), **shop);
  if (!settings || core::trim(settings->name).empty()) return "Vantolo";
  return settings->name;
}

agent::InstructionOutcome OrrindeHost::apply_instruction(const agent::Instruction& ins) {
  auto sh = shared_.lock();
  if (!sh) return agent::InstructionOutcome::refused("the till is closing");
  using Outcome = agent::InstructionOutcome;
  // Other kinds are answered as ignored before the database lock is taken, so they neither wait
  // for it nor open a transaction.
  if (ins.kind != "notice.show") return Outcome::ignored();
  auto g = sh->lock();
  auto tx = db::WriteTx::begin(g.conn());
  if (!tx) return Outcome::refused("the database is busy: " + core::app_error_text(tx.error()));
  std::optional<std::string> text;
  if (ins.data.is_object()) {
    // "message" is looked at only when there is no "text" key. A "text" that is not a string is
    // therefore refused, even if a "message" stands beside it.
    auto it = ins.data.find("text");
    if (it == ins.data.end()) it = ins.data.find("message");
    if (it != ins.data.end() && it->is_string()) text = core::trim(it->get<std::string>());
  }
  // Stays done when the insert is skipped by OR IGNORE, so a notice delivered again under an id
  // already kept is not reported as a failure. The text is cut to its first 2000 characters before
  // it is stored.
  Outcome outcome = Outcome::done();
  if (!text || text->empty()) {
    outcome = Outcome::refused("the notice has no text");
  } else if (auto ins_ok = db::execute(
                 g.conn(), "INSERT OR IGNORE INTO hub_notices (id, text) VALUES (?1, ?2)", ins.id,
                 core::first_chars(*text, 2000));
             !ins_ok) {
    outcome = Outcome::refused("can't keep the notice: " + core::app_error_text(ins_ok.error()));
  }
  // Runs for a refused notice too, when there is nothing to write. A failed commit overrides the
  // outcome, so done is never answered for a notice that was not kept.
  if (auto c = tx->commit(); !c)
    return Outcome::refused("the database is busy: " + core::app_error_text(c.error()));
  return outcome;
}

// Once the till's shared state is gone the answer is off, because the stored switch can no longer
// be read.
bool OrrindeHost::enabled() {
  auto sh = shared_.lock();
  if (!sh) return false;
  auto g = sh->lock();
  return orrinde_link_enabled(g.conn());
}

// The network's own words (a host not found, a refused connection) are for whoever looks into
// it later: the screens say only that Orrinde could not be reached.
void OrrindeHost::check_in_failed(const std::string& text) {
  core::log_for("vantolo_lib::orrinde::connection").warn("Orrinde: a check-in failed: {}", text);
}

std::string OrrindeHost::post_office_base() {
  auto sh = shared_.lock();
  if (!sh) return built_in_post_office();
  auto g = sh->lock();
  if (auto url = post_office_url(g.conn())) return *url;
  return built_in_post_office();
}

}  // namespace vantolo::orrinde
