// The instructions a check-in's reply carries: reading them and following each once.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "agent/agent.hpp"
#include "agent/agent_core.hpp"
#include "agent/updates.hpp"
#include "core/text.hpp"

namespace vantolo::agent {

using json = nlohmann::json;

namespace {

// Turns the instruction list of a check-in's reply into actions, skipping ids already recorded as
// done. read_instructions picks the well-formed entries out of the JSON, and apply_instructions
// routes each by its kind to the interval setting, the update worker or the host. Whatever the
// outcome, the id then joins the identity's pending_done, and a refusal is also queued in the
// outbox as an error item. The state lock is taken for short reads and writes only, and is free
// while the host, the worker or the outbox is called.
constexpr std::string_view KNOWN_KINDS[] = {"checkin.interval", "update.available",
                                            "update.rollback",  "feature.set",
                                            "notice.show",      "support.request_bundle"};

}  // namespace

namespace detail {

// The identity is saved once for the whole batch: a crash part-way through handles the
// unrecorded instructions again, which each kind takes as the same instruction.
void apply_instructions(AgentCore& a, const std::vector<Instruction>& list) {
  bool handled = false;
  for (const auto& ins : list) {
    {
      // The list is searched afresh for each entry, so a second entry with the same id in one
      // reply is skipped too.
      std::lock_guard lock(a.lock);
      const auto& pd = a.state.identity.pending_done;
      if (std::find(pd.begin(), pd.end(), ins.id) != pd.end()) continue;
    }
    // Stays in place for an unknown kind and for an update without a key; both are still recorded
    // as done below.
    InstructionOutcome outcome = InstructionOutcome::ignored();
    bool known = std::find(std::begin(KNOWN_KINDS), std::end(KNOWN_KINDS), ins.kind) !=
                 std::end(KNOWN_KINDS);
    if (ins.kind == "checkin.interval") {
      if (auto secs = interval_from_data(ins.data)) {
        std::lock_guard lock(a.lock);
        a.state.identity.interval_secs = *secs;
        outcome = InstructionOutcome::done();
      } else {
        outcome = InstructionOutcome::refused("no interval given");
      }
    } else if (ins.kind == "update.available" || ins.kind == "update.rollback") {
      // Without an update key no update instruction is taken.
      if (a.updates) outcome = receive_offer(*a.updates, ins.data, ins.kind == "update.rollback");
    } else if (known) {
      outcome = a.host->apply_instruction(ins);
    } else {
      agent_warning("orrinde agent: ignored an instruction of unknown kind " +
                    core::clip_text(ins.kind, 40));
    }
    if (outcome.kind == InstructionOutcome::Kind::Refused) {
      std::string text = ins.kind + " refused: " + outcome.reason;
      // The report layer takes only error-level events, so this warning makes no report by itself;
      // the item queued below does.
      agent_warning("orrinde agent: " + text);
      nlohmann::ordered_json item;
      item["message"] = core::clip_text(text, 300);
      item["target"] = "orrinde_agent";
      item["version"] = a.config.version;
      // Members already in name order.
      queue_item(*a.outbox, false, json::parse(item.dump()), a.unix_now());
    }
    std::lock_guard lock(a.lock);
    a.state.identity.pending_done.push_back(ins.id);
    a.state.unsaved = true;
    handled = true;
  }
  // An empty list, or one whose ids were all done before, costs no file write.
  if (!handled) return;
  save_identity_now(a);
}

}  // namespace detail

std::vector<Instruction> read_instructions(const json& reply) {
  std::vector<Instruction> out;
  if (!reply.is_object()) return out;
  auto it = reply.find("instructions");
  if (it == reply.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    auto id = e.find("id");
    auto kind = e.find("kind");
    if (id == e.end() || kind == e.end() || !id->is_string() || !kind->is_string()) continue;
    Instruction ins{id->get<std::string>(), kind->get<std::string>(), nullptr, std::nullopt};
    if (auto d = e.find("data"); d != e.end()) ins.data = *d;
    if (auto x = e.find("expires_at"); x != e.end() && !x->is_null()) {
      // The parser stores a non-negative integer as unsigned, so one above the int64 range must be
      // caught before the cast. A fraction, a text or such an oversized number drops the whole
      // instruction, not just its expiry.
      if (x->is_number_unsigned() &&
          x->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        ins.expires_at = static_cast<int64_t>(x->get<uint64_t>());
      else if (x->is_number_integer() && !x->is_number_unsigned())
        ins.expires_at = x->get<int64_t>();
      else
        continue;
    }
    out.push_back(std::move(ins));
  }
  return out;
}

// A bare number means minutes, and "minutes" wins over "seconds" when both are numbers. The result
// is held between 300 and 86400 seconds: 10 gives 600, 2 gives 120 and so 300, and {"seconds":
// 100000} gives 86400.
std::optional<uint64_t> interval_from_data(const json& data) {
  double secs;
  if (data.is_number()) {
    secs = data.get<double>() * 60;
  } else if (data.is_object() && data.contains("minutes") && data["minutes"].is_number()) {
    secs = data["minutes"].get<double>() * 60;
  } else if (data.is_object() && data.contains("seconds") && data["seconds"].is_number()) {
    secs = data["seconds"].get<double>();
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(secs) || secs <= 0) return std::nullopt;
  double r = std::round(secs);
  // Casting a double of 2^64 or more to uint64_t is undefined, so it is capped first.
  uint64_t v =
      r >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(r);
  if (v < 301) return 300;
  if (v >= 86'400) return 86'400;
  return v;
}

}  // namespace vantolo::agent
