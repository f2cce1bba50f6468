// The running agent: start and stop, the check-in loop and its passes, its schedule and its
// status. Instructions are followed in agent_instructions.cpp, error reports in agent_reports.cpp.
#include "agent/agent.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>

#include "agent/agent_core.hpp"
#include "agent/crash_file.hpp"
#include "agent/updates.hpp"
#include "core/dates.hpp"
#include "core/text.hpp"
#include "platform/threads.hpp"

namespace vantolo::agent {

namespace fs = std::filesystem;
using json = nlohmann::json;
using core::AppError;
using detail::AgentCore;

namespace detail {

namespace {

// Moves the check-in number by `seq_step` (0 for none) under the state lock, then writes the
// identity as it then stands outside that lock, so a caller reading the state never waits on the
// disk. Saves take turns, so the last write holds the newest identity. A failed write puts the
// number back and leaves the identity marked unsaved as it was.
core::Status write_identity(AgentCore& a, int64_t seq_step) {
  // Lock order is save_lock first, then the state lock. A caller that already holds the state lock
  // must not come here, since the state lock is taken again below.
  std::lock_guard saving(a.save_lock);
  Identity copy;
  bool was_unsaved = false;
  {
    std::lock_guard lock(a.lock);
    a.state.identity.seq += seq_step;
    copy = a.state.identity;
    was_unsaved = a.state.unsaved;
    // Cleared before the write rather than after it: a change marked unsaved while the file is
    // being written keeps its mark, because success does not touch the flag again.
    a.state.unsaved = false;
  }
  core::Status saved = copy.save(a.config.data_dir);
  if (!saved) {
    std::lock_guard lock(a.lock);
    // Takes the step back instead of restoring an old copy, so other identity changes made during
    // the write survive.
    a.state.identity.seq -= seq_step;
    if (was_unsaved) a.state.unsaved = true;
  }
  return saved;
}

}  // namespace

// Saves the identity with the check-in number unchanged. A failure is logged here, after both
// locks are released, so callers may ignore the answer; what is in memory stays as it is.
bool save_identity_now(AgentCore& a) {
  auto saved = write_identity(a, 0);
  if (!saved)
    agent_warning("orrinde agent: can't save " + std::string(IDENTITY_FILE) + ": " +
                  saved.error().message());
  return saved.has_value();
}

}  // namespace detail

namespace {

using detail::apply_instructions;
using detail::save_identity_now;

// A longer outbox drains over several check-ins, oldest batch first: 450 waiting items go as 200,
// 200 and 50, with the usual interval between them.
constexpr size_t ITEMS_PER_CHECK_IN = 200;
// In seconds: 30 days of 86,400.
constexpr int64_t OUTBOX_MAX_AGE = 2'592'000;
// 5 MiB, that is 5 * 1024 * 1024, compared with the sum of the sizes the outbox reports.
constexpr uint64_t OUTBOX_MAX_BYTES = 5'242'880;

// Prefers the service's own words in "error" and falls back to the status, for example "HTTP 503"
// when the reply is not JSON or has no such string.
std::string reply_error_text(uint16_t status, const json& reply) {
  if (reply.is_object()) {
    auto it = reply.find("error");
    if (it != reply.end() && it->is_string()) return core::clip_text(it->get<std::string>(), 300);
  }
  return core::clip_text("HTTP " + std::to_string(status), 300);
}

// Parses without exceptions. Malformed text becomes null, so a damaged outbox item still goes out
// with null data, and an unreadable reply simply fails the is_object checks that follow.
json parse_or_null(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  return j.is_discarded() ? json(nullptr) : j;
}

// Raises the check-in number by one and saves it, so that a number is on disk before it is sent
// and no restart, even after a crash, sends it again. Answers false, the number unchanged, when
// that save fails. Only the check-in pass changes the number.
bool take_check_in_number(AgentCore& a) { return detail::write_identity(a, 1).has_value(); }

// The caller holds the state lock. The failure count rises before the wait is chosen, so the first
// failure asks for the wait of 1, not of 0.
void record_failure_locked(AgentCore& a, std::string text) {
  auto& s = a.state;
  s.failures += 1;
  // Only the change to Offline sets the time, so `since` keeps the moment of the first failure
  // through a whole run of them.
  if (s.connection.kind != ConnectionState::Kind::Offline) {
    s.connection = ConnectionState{ConnectionState::Kind::Offline, rfc3339_z(a.unix_now()), {}};
  }
  s.last_error = std::move(text);
  s.next_check_in = a.steady_now() + schedule::after_failures(a.config, s.failures);
}

void record_check_in_failure(AgentCore& a, const std::string& text) {
  bool changed = false;
  {
    std::lock_guard lock(a.lock);
    // Compared before record_failure_locked overwrites last_error. A successful check-in clears
    // last_error, so the same text is told again if the trouble returns after one.
    changed = a.state.last_error != text;
    record_failure_locked(a, text);
  }
  // Told outside the lock: the host may take the database lock, which comes before it.
  if (changed) a.host->check_in_failed(text);
}

// Stops check-ins until reconnect() clears the reason. The reason goes into the saved identity, so
// a restart stays disconnected too; the long wait set here only keeps the loop asleep.
void mark_disconnected(AgentCore& a, const std::string& reason) {
  {
    std::lock_guard lock(a.lock);
    auto& s = a.state;
    s.identity.disconnected = reason;
    s.connection = ConnectionState{ConnectionState::Kind::Disconnected, {}, reason};
    s.last_error = reason;
    s.next_check_in = a.steady_now() + schedule::DISCONNECTED;
  }
  save_identity_now(a);
}

// Moves the crash file's records into the outbox; the file goes only once the outbox holds
// every record durably, so a crash between the two loses none.
void take_crash_file(AgentCore& a) {
  auto file = TakenCrashFile::take(*a.config.crash_gate, a.config.data_dir);
  if (!file) return;
  bool any_record = false;
  for (const auto& line : file->lines()) {
    auto r = json::parse(line, nullptr, false);
    // An unreadable line is skipped so that it can't hold back the records after it.
    if (r.is_discarded()) continue;
    // The time of reading stands in when a record is not an object or has no "at" string;
    // otherwise the record's own time is kept.
    std::string at = rfc3339_z(a.unix_now());
    if (r.is_object()) {
      auto it = r.find("at");
      if (it != r.end() && it->is_string()) at = it->get<std::string>();
    }
    // Leaves without calling done(), because the remaining lines have not reached the outbox.
    if (!a.outbox->append("crash", r.dump(), at)) return;
    any_record = true;
  }
  if (!any_record) {
    file->give_back();
    return;
  }
  if (a.outbox->flush()) file->done();
}

void prune_outbox(AgentCore& a) {
  auto sizes = a.outbox->sizes();
  if (!sizes) return;
  auto entries = std::move(*sizes);
  // Sorted by id so that the size limit below drops the lowest ids first. `staying` points into
  // `entries`, which must not be reordered or resized from here on.
  std::sort(entries.begin(), entries.end(),
            [](const OutboxSize& x, const OutboxSize& y) { return x.id < y.id; });
  const auto cutoff = std::chrono::system_clock::time_point(Seconds(a.unix_now() - OUTBOX_MAX_AGE));
  std::vector<int64_t> marked;
  std::vector<const OutboxSize*> staying;
  uint64_t total = 0;
  for (const auto& e : entries) {
    auto t = parse_rfc3339(e.at);
    // An item whose time can't be read never counts as too old; only the size limit can remove it.
    if (t && *t < cutoff) {
      marked.push_back(e.id);
    } else {
      staying.push_back(&e);
      total += e.size;
    }
  }
  // Drops from the front until the rest fits. Three items of 2,000,000 bytes make 6,000,000, over
  // the limit; dropping the first leaves 4,000,000 and the loop stops.
  for (size_t i = 0; total > OUTBOX_MAX_BYTES && i < staying.size(); ++i) {
    marked.push_back(staying[i]->id);
    total -= staying[i]->size;
  }
  if (!marked.empty()) (void)a.outbox->remove(marked);
}

// One check-in, at most twice when the service asks for a higher number. Answers nothing; all
// it learns lands in the state.
void check_in(AgentCore& a, const std::string& base) {
  // Only a 409 that carries the service's last number leads to the second round, which reads items
  // and health afresh and takes a new number. Other outcomes return.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<OutboxRow> items;
    // If the outbox can't be read, the check-in still goes out with no items, so the heartbeat and
    // finished instructions are reported.
    if (auto rows = a.outbox->oldest(ITEMS_PER_CHECK_IN)) items = std::move(*rows);
    HealthSnapshot health = a.host->health_snapshot();
    // Comes before the state is copied below, so the copied seq is the number just saved.
    if (!take_check_in_number(a)) {
      record_check_in_failure(a, "can't save " + std::string(IDENTITY_FILE));
      return;
    }
    // Only copies are taken under the state lock: every error logged anywhere in the program
    // takes it to queue its report, a sale's under the database lock among them, so parsing the
    // items, writing the body and expanding the key wait for no one there.
    std::vector<std::string> done;
    uint64_t seq = 0;
    std::string secret_key;
    std::string install_id;
    const int64_t now = a.unix_now();
    {
      std::lock_guard lock(a.lock);
      auto& s = a.state;
      // The host's own count wins. Otherwise times older than 24 hours are dropped from the front,
      // which relies on the queue being in time order, and what remains is the count. This also
      // makes the later dereference of errors_24h valid.
      if (!health.errors_24h) {
        while (!s.error_times.empty() && now - s.error_times.front() > 86'400)
          s.error_times.pop_front();
        health.errors_24h = s.error_times.size();
      }
      // This copy decides which ids are cleared after a successful reply, so it must match what
      // the body reports.
      done = s.identity.pending_done;
      seq = s.identity.seq;
      secret_key = s.identity.secret_key;
      install_id = s.identity.install_id;
    }
    json hb = json::object();
    // A measurement the host does not have is left out of the heartbeat rather than sent as null.
    if (health.db_bytes) hb["db_bytes"] = *health.db_bytes;
    if (health.devices_today) hb["devices_today"] = *health.devices_today;
    if (health.disk_free_bytes) hb["disk_free_bytes"] = *health.disk_free_bytes;
    if (health.last_backup_at) hb["last_backup_at"] = *health.last_backup_at;
    hb["errors_24h"] = *health.errors_24h;
    json jitems = json::array();
    for (const auto& it : items)
      jitems.push_back({{"at", it.at}, {"data", parse_or_null(it.data)}, {"kind", it.kind}});
    if (a.config.on_building) a.config.on_building();
    json j = {{"done", done},
              {"heartbeat", std::move(hb)},
              {"items", std::move(jitems)},
              {"seq", seq},
              {"version", core::clip_text(a.config.version, 32)}};
    // Makes sure that "done" is an array even when there is nothing to report.
    if (done.empty()) j["done"] = json::array();
    // Written out once: the same string is signed and posted. Building it a second time, or
    // changing it after signing, would break the match between body and signature.
    const std::string body = j.dump();
    std::optional<SigningKey> key = load_signing_key(secret_key);
    std::fill(secret_key.begin(), secret_key.end(), '\0');
    if (!key) std::abort();  // checked when loaded
    std::string signature = sign_body(*key, body);
    auto result = post_json(a.client, base + "/v1/checkin", body,
                            {{"X-Install", install_id}, {"X-Signature", signature}});
    // A string means that no reply came; a PostReply carries whatever status the service answered
    // with.
    if (auto* err = std::get_if<std::string>(&result)) {
      record_check_in_failure(a, *err);
      return;
    }
    const auto& reply = std::get<PostReply>(result);
    json rj = parse_or_null(reply.body);
    if (reply.status == 200 || reply.status == 201) {
      auto instructions = read_instructions(rj);
      // Removes just the items that were sent; those added during the request wait for the next
      // check-in. If the removal fails, the items stay in the outbox and can be sent again.
      std::vector<int64_t> ids;
      for (const auto& it : items) ids.push_back(it.id);
      if (!ids.empty()) {
        if (auto r = a.outbox->remove(ids); !r)
          agent_warning("orrinde agent: sent items not removed: " + describe(r.error()));
      }
      {
        std::lock_guard lock(a.lock);
        auto& s = a.state;
        auto& pd = s.identity.pending_done;
        // Clears only the ids this body reported. An id added while the request was under way
        // stays for the next check-in.
        pd.erase(std::remove_if(pd.begin(), pd.end(),
                                [&](const std::string& id) {
                                  return std::find(done.begin(), done.end(), id) != done.end();
                                }),
                 pd.end());
        s.identity.last_checkin = rfc3339_z(a.unix_now());
        s.connection = ConnectionState{ConnectionState::Kind::Connected, {}, {}};
        s.failures = 0;
        s.last_error.reset();
      }
      save_identity_now(a);
      apply_instructions(a, instructions);
      // Set after the instructions are applied, so an interval they changed already counts for the
      // coming wait.
      std::lock_guard lock(a.lock);
      a.state.next_check_in =
          a.steady_now() + schedule::interval(a.config, a.state.identity.interval_secs);
      return;
    }
    // A 409 without a usable last_seq falls through to the ordinary failure at the end.
    if (reply.status == 409 && rj.is_object() && rj.contains("last_seq") &&
        rj["last_seq"].is_number_unsigned()) {
      if (attempt == 0) {
        std::lock_guard lock(a.lock);
        // Only raises the number, never lowers it. With 5 here and 9 at the service it becomes 9,
        // and the next round takes, saves and sends 10.
        a.state.identity.seq = std::max(a.state.identity.seq, rj["last_seq"].get<uint64_t>());
        continue;
      }
      record_check_in_failure(a, "the post office keeps refusing the check-in number");
      return;
    }
    // Being told to slow down is not a failure: the failure count, the connection and last_error
    // stay as they were, and only the next time moves.
    if (reply.status == 429) {
      std::lock_guard lock(a.lock);
      a.state.next_check_in = a.steady_now() + schedule::after_busy(rj);
      return;
    }
    if (reply.status == 401) {
      mark_disconnected(a, reply_error_text(reply.status, rj));
      return;
    }
    record_check_in_failure(a, reply_error_text(reply.status, rj));
    return;
  }
}

// Each way out of a pass, including those inside check_in, sets next_check_in. A new early return
// must do so too, or the loop would find the pass still due and run it again at once.
void run_pass_on(AgentCore& a) {
  if (!a.host->enabled()) {
    std::lock_guard lock(a.lock);
    a.state.next_check_in =
        a.steady_now() + schedule::interval(a.config, a.state.identity.interval_secs);
    return;
  }
  {
    std::lock_guard lock(a.lock);
    // Checked before anything is read or sent, so crash records and outbox items stay where they
    // are while disconnected.
    if (a.state.identity.disconnected) {
      a.state.next_check_in = a.steady_now() + schedule::DISCONNECTED;
      return;
    }
  }
  auto base = check_post_office_url(a.host->post_office_base());
  if (!base) {
    record_check_in_failure(a, "the post office address is not valid");
    return;
  }
  if (a.config.take_crash_file) take_crash_file(a);
  // Runs ahead of the requests, so the outbox keeps to its limits even while none of them gets
  // through.
  prune_outbox(a);
  bool registered;
  {
    std::lock_guard lock(a.lock);
    // No stored address compares unequal, so a new identity registers first. A changed service
    // address does the same, since registration belongs to one address.
    registered = a.state.identity.registered_at_url == *base;
  }
  if (!registered) {
    // The site name is read before the state lock: the host takes the database lock for it,
    // and an error logged under the database lock takes the state lock.
    std::string site = core::clip_text(a.host->shop_identity(), 110);
    std::string body;
    {
      std::lock_guard lock(a.lock);
      json j = {{"install_id", a.state.identity.install_id},
                {"product", a.config.product},
                {"public_key", a.state.identity.public_key},
                {"site_name", site},
                {"version", core::clip_text(a.config.version, 32)}};
      body = j.dump();
    }
    auto result = post_json(a.client, *base + "/v1/register", body, {});
    if (auto* err = std::get_if<std::string>(&result)) {
      record_check_in_failure(a, *err);
      return;
    }
    const auto& reply = std::get<PostReply>(result);
    if (reply.status == 200 || reply.status == 201) {
      {
        std::lock_guard lock(a.lock);
        a.state.identity.registered_at_url = *base;
      }
      // Saved before the check-in so that a restart does not register again; the pass then goes
      // straight on to check_in.
      save_identity_now(a);
    } else {
      json rj = parse_or_null(reply.body);
      // At registration a 409 is final and disconnects the agent, unlike the 409 of a check-in,
      // which can be about the number.
      if (reply.status == 409) {
        mark_disconnected(a, reply_error_text(reply.status, rj));
      } else if (reply.status == 429) {
        std::lock_guard lock(a.lock);
        a.state.last_error = "too many registrations from this address: trying again later";
        a.state.next_check_in = a.steady_now() + schedule::REGISTRATION_BUSY;
      } else {
        record_check_in_failure(a, reply_error_text(reply.status, rj));
      }
      return;
    }
  }
  check_in(a, *base);
}

// Holds the state lock except while waiting and during a pass. The shared pointer keeps the core
// alive for as long as the thread runs.
void check_in_loop(std::shared_ptr<AgentCore> a) {
  std::unique_lock lock(a->lock);
  for (;;) {
    if (a->state.stop) return;
    bool due = a->state.wake || a->steady_now() >= a->state.next_check_in;
    if (!due) {
      // The agent's clock may be a test's: wait by the real clock for the time it says is left.
      auto left = a->state.next_check_in - a->steady_now();
      // Gives up the lock while waiting. It may return early, on a signal or for no reason, so the
      // loop goes round and checks stop, wake and the time again.
      a->wake_signal.wait_for(lock, left);
      continue;
    }
    // Cleared before the pass, not after it: a wake asked for during the pass stays set and brings
    // another pass straight away.
    a->state.wake = false;
    lock.unlock();
    run_pass_on(*a);
    lock.lock();
  }
}

}  // namespace

std::string_view ConnectionState::name() const {
  switch (kind) {
  case Kind::Off:
    return "off";
  case Kind::NeverConnected:
    return "never_connected";
  case Kind::Connected:
    return "connected";
  case Kind::Offline:
    return "offline";
  case Kind::Disconnected:
    return "disconnected";
  }
  return "";
}

namespace schedule {

// The service's value is capped before it becomes signed, so a huge number can't turn negative.
// With the default gap, a request for 60 seconds gives 300.
Seconds interval(const AgentConfig& config, std::optional<uint64_t> interval_secs) {
  Seconds base = interval_secs ? Seconds(static_cast<int64_t>(std::min<uint64_t>(
                                     *interval_secs, std::numeric_limits<int32_t>::max())))
                               : config.check_in_interval;
  return std::max(base, config.min_check_in_gap);
}

// With the defaults, failures 1, 2 and 3 wait 900, 1800 and 3600 seconds, and the fourth and later
// ones 7200.
Seconds after_failures(const AgentConfig& config, uint32_t failures) {
  size_t i = std::min<size_t>(failures == 0 ? 0 : failures - 1, 3);
  return config.check_in_retry[i];
}

Seconds after_busy(const json& reply) {
  uint64_t retry = 300;
  if (reply.is_object()) {
    auto it = reply.find("retry_after");
    // A negative number, a fraction or a string counts as missing, so the wait is 301 seconds. A
    // retry_after of 0 gives 2 seconds, and 10,000 gives 3601.
    if (it != reply.end() && it->is_number_unsigned()) retry = it->get<uint64_t>();
  }
  retry = std::clamp<uint64_t>(retry, 1, 3600);
  return Seconds(static_cast<int64_t>(retry) + 1);
}

std::chrono::nanoseconds check_in_wait(const AgentConfig& config,
                                       const std::optional<std::string>& last_checkin,
                                       std::chrono::system_clock::time_point now) {
  // With no check-in yet, or a time that can't be read, nothing holds the request back.
  if (!last_checkin) return {};
  auto t = parse_rfc3339(*last_checkin);
  if (!t) return {};
  // A clock set back makes the last check-in lie in the future; treating that as zero elapsed
  // keeps the wait at one gap at most. With a gap of 300 seconds, a check-in 100 seconds ago
  // leaves 200.
  auto elapsed = std::max(std::chrono::nanoseconds(now - *t), std::chrono::nanoseconds(0));
  auto gap = std::chrono::nanoseconds(config.min_check_in_gap);
  return elapsed < gap ? gap - elapsed : std::chrono::nanoseconds(0);
}

}  // namespace schedule

std::string rfc3339_z(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) {
  // Reads exactly n digits and checks the length itself, so it can be called near the end of the
  // text.
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The length test comes before the fixed positions are read. Twenty characters is the shortest
  // valid text: nineteen up to the seconds, then "Z".
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, sec))
    return std::nullopt;
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Each digit is worth a tenth of the one before: ".25" gives 200,000,000 + 50,000,000
    // nanoseconds. After nine digits the scale is 0, so further digits are read but add nothing.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om))
      return std::nullopt;
    // Subtracted below, because a positive offset is ahead of UTC: 12:00+02:00 is 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '+' ? 1 : -1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text after the zone makes the whole time invalid.
  if (pos != s.size()) return std::nullopt;
  // By hand: timegm takes the time zone lock, and pruning reads every item's time.
  int64_t secs =
      core::days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86'400 +
      h * 3600 + mi * 60 + sec - offset;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          Seconds(secs) + std::chrono::nanoseconds(nanos)));
}

core::Result<Agent> Agent::start(AgentConfig config, std::shared_ptr<AgentHost> host,
                                 std::shared_ptr<AgentOutbox> outbox) {
  auto loaded = VANTOLO_TRY(load_or_create_identity(config.data_dir, config.version));
  // Items queued under an earlier identity must not go out under the new one.
  if (loaded.is_new) (void)outbox->clear();
  Identity& id = loaded.identity;
  std::error_code ec;
  const bool installing = fs::exists(config.data_dir / "updates" / "installing.json", ec);
  const int64_t now = config.clock.unix_seconds();
  // Must run before last_version is overwritten below, as the old value is the item's "from". A
  // first start has no old version and queues nothing, nor does a start that finds
  // installing.json.
  if (id.last_version && *id.last_version != config.version && !installing) {
    json data = {{"from", *id.last_version}, {"stage", "installed"}, {"version", config.version}};
    (void)outbox->append("update_result", data.dump(), rfc3339_z(now));
  }
  if (!id.last_version || *id.last_version != config.version) {
    id.last_version = config.version;
    (void)id.save(config.data_dir);
  }
  if (!config.crash_gate) config.crash_gate = std::make_shared<CrashFileGate>();
  // The config is moved here; from now on it is read through core->config.
  auto core = std::make_shared<AgentCore>(std::move(config), std::move(host), std::move(outbox));
  auto& s = core->state;
  s.identity = std::move(id);
  // The saved identity gives the state shown until the first pass: a registered agent starts as
  // connected before any request has been made.
  if (s.identity.disconnected)
    s.connection = {ConnectionState::Kind::Disconnected, {}, *s.identity.disconnected};
  else if (s.identity.registered_at_url)
    s.connection = {ConnectionState::Kind::Connected, {}, {}};
  else
    s.connection = {ConnectionState::Kind::NeverConnected, {}, {}};
  s.next_check_in = core->steady_now() + core->config.first_check_in;
  if (core->config.update_key && !core->config.update_key->empty()) {
    std::error_code made;
    fs::create_directories(core->config.data_dir / "updates", made);
    core->updates = std::make_shared<UpdateWorker>(*core->config.update_key, core->config,
                                                   core->host, core->outbox);
    // Done before the update thread starts, so that the thread finds the restored state.
    restore_update_state(*core->updates);
  }
  Agent agent(core);
  if (core->config.reports) core->config.reports->attach(agent);
  if (core->config.start_thread) {
    try {
      std::lock_guard lock(core->thread_lock);
      core->thread = platform::spawn_named_thread("orrinde-agent", [core] { check_in_loop(core); });
      if (auto w = core->updates) {
        std::lock_guard wl(w->thread_lock);
        w->thread = platform::spawn_named_thread("orrinde-updates", [w] { update_loop(*w); });
      }
    } catch (const std::system_error& e) {
      return core::fail(AppError::io(e.what()));
    }
  }
  return agent;
}

void Agent::stop() {
  {
    std::lock_guard lock(core_->lock);
    // Set under the lock so the loop can't check the flag, miss the signal and then sleep through
    // it.
    core_->state.stop = true;
    core_->wake_signal.notify_all();
  }
  if (auto w = core_->updates) {
    // A download in progress sees the flag before its next piece.
    {
      std::lock_guard lock(w->lock);
      w->state.stop = true;
      w->wake.notify_all();
    }
    std::thread t;
    {
      std::lock_guard lock(w->thread_lock);
      // The handle is moved out so that the join happens without thread_lock held, and a second
      // stop() finds nothing left to join.
      t = std::move(w->thread);
    }
    if (t.joinable()) t.join();
  }
  // A check-in in flight ends now rather than at its time limit: stopping (at shutdown, or when
  // the device stops talking to the service) never waits out a request. Its number was saved
  // before it went, so the next agent's check-in takes a new one.
  core_->client.stop();
  std::thread t;
  {
    std::lock_guard lock(core_->thread_lock);
    t = std::move(core_->thread);
  }
  if (t.joinable()) t.join();
  bool unsaved = false;
  {
    std::lock_guard lock(core_->lock);
    unsaved = core_->state.unsaved;
  }
  // Comes after both joins, when neither thread can change the identity any more, so this save
  // holds their last changes.
  if (unsaved) save_identity_now(*core_);
  // Left until last so that errors logged while stopping still reach this agent.
  if (core_->config.reports) core_->config.reports->detach(*this);
}

AgentStatus Agent::status() {
  // The outbox and the host are asked before the state lock is taken, since the host may take the
  // database lock, which comes first. An outbox that can't be counted shows as 0 waiting.
  auto count = core_->outbox->count();
  bool enabled = core_->host->enabled();
  AgentStatus st;
  st.waiting = count ? *count : 0;
  std::lock_guard lock(core_->lock);
  const auto& s = core_->state;
  // Off is only shown, never stored here: switching back on shows the kept connection again.
  st.connection = enabled ? s.connection : ConnectionState{ConnectionState::Kind::Off, {}, {}};
  st.install_id = s.identity.install_id;
  st.last_checkin = s.identity.last_checkin;
  st.last_error = s.last_error;
  auto wait =
      schedule::check_in_wait(core_->config, s.identity.last_checkin,
                              std::chrono::system_clock::time_point(Seconds(core_->unix_now())));
  st.check_in_now_in = static_cast<uint64_t>(std::chrono::duration_cast<Seconds>(wait).count());
  return st;
}

std::string describe(const OutboxError& error) {
  switch (error.kind) {
  case OutboxError::Kind::Closing:
    return "the till is closing";
  case OutboxError::Kind::Database:
    break;
  }
  return error.detail;
}

std::string describe(const CheckInRefusal& refusal) {
  switch (refusal.kind) {
  case CheckInRefusal::Kind::SwitchedOff:
    return "Connect to Orrinde is switched off";
  case CheckInRefusal::Kind::Disconnected:
    return "press Reconnect first";
  case CheckInRefusal::Kind::TooSoon:
    break;
  }
  // Reached only for TooSoon: 1 gives "1 minute", 3 gives "3 minutes".
  const int64_t n = refusal.minutes;
  return "the last check-in was moments ago: try again in " + std::to_string(n) + " minute" +
         (n == 1 ? "" : "s");
}

std::string describe(const InstallRefusal& refusal) {
  switch (refusal.kind) {
  case InstallRefusal::Kind::NoUpdates:
    return "this app doesn't take updates through the hub";
  case InstallRefusal::Kind::NotNoted:
    return "can't note the install: " + refusal.detail;
  case InstallRefusal::Kind::NotStarted:
    break;
  }
  return refusal.detail;
}

// Only asks for a pass; the check-in thread runs it later and its result shows in the status. The
// gap counts from the last successful check-in, so failed ones don't make the user wait.
std::expected<void, CheckInRefusal> Agent::check_in_now() {
  using K = CheckInRefusal::Kind;
  if (!core_->host->enabled()) return std::unexpected(CheckInRefusal{K::SwitchedOff});
  std::lock_guard lock(core_->lock);
  auto& s = core_->state;
  if (s.identity.disconnected) return std::unexpected(CheckInRefusal{K::Disconnected});
  auto wait =
      schedule::check_in_wait(core_->config, s.identity.last_checkin,
                              std::chrono::system_clock::time_point(Seconds(core_->unix_now())));
  if (wait == std::chrono::nanoseconds(0)) {
    s.wake = true;
    core_->wake_signal.notify_all();
    return {};
  }
  int64_t secs = std::chrono::duration_cast<Seconds>(wait).count();
  // Rounds up so that the user isn't sent back too early: 60 seconds is 1 minute, 61 seconds is 2.
  return std::unexpected(CheckInRefusal{K::TooSoon, secs / 60 + (secs % 60 ? 1 : 0)});
}

// Wakes both threads without the gap check, so a new address or switch is read from the host at
// once. The two locks are taken in turn, never one inside the other.
void Agent::settings_changed() {
  {
    std::lock_guard lock(core_->lock);
    core_->state.wake = true;
    core_->wake_signal.notify_all();
  }
  if (auto w = core_->updates) {
    std::lock_guard lock(w->lock);
    w->state.try_now = true;
    w->wake.notify_all();
  }
}

std::shared_ptr<UpdateWorker> Agent::update_worker() const { return core_->updates; }

UpdateStage Agent::update_status() const {
  if (!core_->updates) return {};
  return update_stage(*core_->updates);
}

std::expected<void, InstallRefusal> Agent::install_update(const std::string& version,
                                                          const std::filesystem::path& installer) {
  if (!core_->updates) return std::unexpected(InstallRefusal{InstallRefusal::Kind::NoUpdates, {}});
  return install_with_marker(*core_->updates, version, installer);
}

// Clearing registered_at_url as well as the reason makes the next pass register again before it
// checks in.
void Agent::reconnect() {
  {
    std::lock_guard lock(core_->lock);
    auto& s = core_->state;
    s.identity.disconnected.reset();
    s.identity.registered_at_url.reset();
    s.failures = 0;
    s.connection = {ConnectionState::Kind::NeverConnected, {}, {}};
  }
  // Called between the two locked blocks because saving takes the state lock itself. The wake
  // comes after it, so the cleared state is written, if it can be, before the thread is roused.
  save_identity_now(*core_);
  std::lock_guard lock(core_->lock);
  core_->state.wake = true;
  core_->wake_signal.notify_all();
}

void Agent::run_pass() {
  {
    std::lock_guard lock(core_->lock);
    // Uses up a waiting wake as the loop does, so one request does not lead to two passes.
    core_->state.wake = false;
  }
  run_pass_on(*core_);
}

std::vector<std::string> Agent::recent_errors() const {
  std::lock_guard lock(core_->lock);
  return {core_->state.recent_errors.begin(), core_->state.recent_errors.end()};
}
Identity Agent::identity() const {
  std::lock_guard lock(core_->lock);
  return core_->state.identity;
}
std::optional<std::string> Agent::last_error() const {
  std::lock_guard lock(core_->lock);
  return core_->state.last_error;
}
ConnectionState Agent::connection() const {
  std::lock_guard lock(core_->lock);
  return core_->state.connection;
}
// Negative when the pass is already overdue.
std::chrono::nanoseconds Agent::next_check_in_in() const {
  std::lock_guard lock(core_->lock);
  return core_->state.next_check_in - core_->steady_now();
}

}  // namespace vantolo::agent
