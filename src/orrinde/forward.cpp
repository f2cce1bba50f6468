// The forwarding request.
#include "orrinde/forward.hpp"

#include "agent/crash_file.hpp"
#include "app/link/report_item.hpp"
#include "app/sync_state.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "orrinde/reports.hpp"
#include "orrinde/running_agent.hpp"

namespace vantolo::orrinde {

using json = nlohmann::json;

// A read that fails and a value that is not stored are treated alike: no link. The database lock
// covers only these two reads and is released on return, so it is not held during the later
// request.
std::optional<ForwardLink> main_computer_link(app::AppShared& shared) {
  auto g = shared.lock();
  auto url = app::get_sync_state(g.conn(), "server_url");
  auto token = app::get_sync_state(g.conn(), "token");
  if (!url || !*url || !token || !*token) return std::nullopt;
  if (!(**url).starts_with("http://")) return std::nullopt;
  return ForwardLink{**url, **token};
}

void forward_reports_to_main_computer(app::App& app, const ForwardLink& link) {
  // The reports are copied, not taken, so a failed request needs no putting back. Their ids are
  // noted because more reports may join the queue during the send, and those must survive the
  // removal at the end.
  auto pending = pending_reports(app);
  auto queued = pending->copy(MAX_PENDING_REPORTS);
  json items = json::array();
  std::vector<uint64_t> sent_ids;
  for (auto& q : queued) {
    items.push_back(q.report);
    sent_ids.push_back(q.id);
  }
  // While an agent still runs here its supervisor owns the crash file.
  std::optional<agent::TakenCrashFile> crash;
  if (app.data_dir() && !agent_handle(app))
    crash = agent::TakenCrashFile::take(*agent_slot(app).crash_gate, *app.data_dir());
  std::vector<std::string> unsent_lines;
  bool carried_crash = false;
  if (crash) {
    for (const auto& line : crash->lines()) {
      auto value = json::parse(line, nullptr, false);
      // A line that is not a record is not sent.
      if (value.is_discarded()) continue;
      auto report = app::report_item("crash", value);
      if (!report) continue;
      // Queued reports have already used part of the limit. With 48 of them and 5 usable crash
      // lines, two lines go now and three wait in `unsent_lines`.
      if (items.size() >= MAX_PENDING_REPORTS) {
        unsent_lines.push_back(line);
        continue;
      }
      items.push_back(std::move(*report));
      carried_crash = true;
    }
  }
  // A file with no usable line sends nothing and stays, under its own name, for the lines the
  // crash handler adds to it.
  if (crash && !carried_crash && unsent_lines.empty()) {
    crash->give_back();
    crash.reset();
  }
  // No crash file is held here: lines are left over only when `items` is full, and a file without
  // usable lines was given back above.
  if (items.empty()) return;

  std::string url = link.server_url;
  while (url.ends_with('/')) url.pop_back();
  net::ClientRequest request;
  request.method = "POST";
  request.url = url + "/orrinde/report";
  request.headers = {{"Authorization", "Bearer " + link.token},
                     {"Content-Type", "application/json"}};
  request.body = json{{"items", std::move(items)}}.dump();
  net::HttpClient client(net::ClientOptions{std::chrono::milliseconds(5'000)});
  auto reply = client.send(request, [](const net::ReplyHead&) { return false; });
  // No reply at all and a status of 400 or more both count as failure; any lower status counts as
  // accepted.
  std::string failure;
  if (!reply)
    failure = reply.error().description;
  else if (reply->head.status >= 400)
    failure = "HTTP " + std::to_string(reply->head.status);
  if (!failure.empty()) {
    core::log_for("vantolo_lib::orrinde::connection")
        .info("errors for Orrinde wait for the main computer: {}", failure);
    return;
  }
  pending->remove(sent_ids);
  // Rewrites the file with just the lines that found no room, dropping sent and unusable ones. If
  // all lines were left over, nothing changed and no rewrite is needed.
  if (crash && (carried_crash || unsent_lines.size() != crash->lines().size()))
    crash->keep(unsent_lines);
}

}  // namespace vantolo::orrinde
