// The relay routes: reports passed on to this computer's log and agent, the kept update offered
// only for the version this computer runs, and its installer streamed from the file.
#include "hub/relay_routes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "app/link/agent_slot.hpp"
#include "app/link/offer.hpp"
#include "app/link/report_item.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/product.hpp"
#include "core/text.hpp"
#include "net/request.hpp"
#include "server/service.hpp"

namespace vantolo::hub {

namespace {

using Call = net::Call<server::Device>;

net::Response bare(int status) {
  net::Response r;
  r.status = status;
  return r;
}

bool visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// A line in this computer's log for each report of another till. Its texts come from the till
// and are escaped, so that none can start a line of its own. Written below the error level: the
// report itself goes to the maker's service as the till wrote it, not again as this computer's.
void log_other_till_report(const server::Device& till, std::string_view kind,
                           const core::Json& report) {
  auto text = [&](const char* name, std::string_view none) {
    const core::Json& v = report.at(name);
    return core::escape_for_log(v.is_string() ? v.get<std::string>() : std::string(none));
  };
  core::log_for("vantolo::other_till")
      .info("till {} ({}){}: {}", core::escape_for_log(till.receipt_prefix), text("version", "?"),
            kind == "crash" ? " crashed" : "", text("message", ""));
}

void post_orrinde_report(const RelayState& state, const server::Device& till,
                         const core::Json& value) {
  if (!value.is_object()) return;
  auto list = value.find("items");
  if (list == value.end() || !list->is_array()) return;
  std::size_t count = std::min(list->size(), REPORT_BATCH_ITEMS);
  for (std::size_t i = 0; i < count; ++i) {
    const core::Json& item = (*list)[i];
    std::string kind;
    if (item.is_object()) {
      auto k = item.find("kind");
      if (k != item.end() && k->is_string()) kind = k->get<std::string>();
    }
    auto report = app::report_item(kind, item);
    if (!report) continue;
    log_other_till_report(till, kind, *report);
    // The slot's lock is held only for the copy; queueing runs without it.
    auto agent = state.agent_reports ? state.agent_reports->get() : nullptr;
    if (agent) agent->queue_item(kind, std::move(*report));
  }
}

net::Response get_orrinde_update(const RelayState& state) {
  auto kept = app::read_kept_offer(state.data_dir);
  // Until this computer runs the kept version itself, the tills are told there is none.
  if (!kept || kept->offer.version != core::product_version()) return bare(204);
  return net::Response::bytes(200, "application/json", core::dump(app::write_offer(kept->offer)));
}

net::Response update_file_response(const RelayState& state, app::UpdateFileReply file) {
  net::Response r = bare(file.status);
  if (!file.body) return r;
  r.headers.emplace_back("Content-Type", std::string(app::INSTALLER_CONTENT_TYPE));
  if (file.content_range) r.headers.emplace_back("Content-Range", *file.content_range);
  auto stream = std::make_shared<net::StreamBody>();
  stream->length = file.length;
  stream->read = [reader = std::move(file.body)](std::span<char> into) {
    return reader->read(into);
  };
  stream->run = state.blocking;
  r.stream = std::move(stream);
  return r;
}

// Answers once: the worker's reply, or a bare 500 when the work ends without one (it threw, or
// the pool dropped it unrun at shutdown).
class WorkerReply {
 public:
  explicit WorkerReply(net::Reply reply) : reply_(std::move(reply)) {}
  ~WorkerReply() {
    if (!sent_) reply_(bare(500));
  }
  WorkerReply(const WorkerReply&) = delete;
  WorkerReply& operator=(const WorkerReply&) = delete;
  void send(net::Response r) {
    sent_ = true;
    reply_(std::move(r));
  }

 private:
  net::Reply reply_;
  bool sent_ = false;
};

void get_orrinde_update_file(const std::shared_ptr<const RelayState>& state, const Call& call,
                             const net::Reply& reply) {
  std::optional<std::string> range;
  if (auto h = call.request.first_header("range"); h && visible_ascii(*h)) range = std::string(*h);
  auto answer = std::make_shared<WorkerReply>(reply);
  // Only the data folder and the range travel to the worker: no path comes from the request.
  state->blocking([state, range = std::move(range), answer] {
    try {
      answer->send(
          update_file_response(*state, app::read_update_file_range(state->data_dir, range)));
    } catch (const std::exception&) {
      // The destructor answers 500.
    }
  });
}

}  // namespace

std::optional<server::Device> authorize_till(const RelayState& state, const net::Request& req) {
  auto token = net::bearer_token(req);
  if (!token) return std::nullopt;
  auto device = server::authenticate_device(*state.store, *token, state.clock());
  if (!device) return std::nullopt;
  return std::move(*device);
}

net::RouteSet<server::Device> relay_route_set(std::shared_ptr<const RelayState> state) {
  net::RouteSet<server::Device> set;
  set.authenticate =
      [state](const net::Request& req) -> std::expected<server::Device, net::Failure> {
    auto till = authorize_till(*state, req);
    if (!till) return std::unexpected(net::Failure{401, {}, {}});
    return std::move(*till);
  };
  set.write_failure = [](const net::Failure& f) { return bare(f.status); };
  set.pool = state->tasks;
  set.internal = net::Failure{500, {}, {}};
  return set;
}

std::vector<net::Route<server::Device>> relay_routes(std::shared_ptr<const RelayState> state) {
  std::vector<net::Route<server::Device>> routes;
  net::Route<server::Device> report;
  report.method = "POST";
  report.path = "/orrinde/report";
  report.auth = net::Auth::Bearer;
  report.body = net::BodyType::Bytes;
  report.body_limit = HUB_BODY_LIMIT;
  report.handler = [state](Call call, net::Reply reply) {
    // Nothing of a batch that does not read is recorded: the till keeps it and sends it again.
    auto batch = core::parse_json(call.request.body);
    if (!batch) return reply(bare(400));
    post_orrinde_report(*state, *call.principal, *batch);
    reply(bare(204));
  };
  routes.push_back(std::move(report));

  net::Route<server::Device> offer;
  offer.method = "GET";
  offer.path = "/orrinde/update";
  offer.auth = net::Auth::Bearer;
  offer.body_limit = HUB_BODY_LIMIT;
  offer.handler = [state](Call, net::Reply reply) { reply(get_orrinde_update(*state)); };
  routes.push_back(std::move(offer));

  net::Route<server::Device> file;
  file.method = "GET";
  file.path = "/orrinde/update/file";
  file.auth = net::Auth::Bearer;
  file.body_limit = HUB_BODY_LIMIT;
  file.handler = [state](Call call, net::Reply reply) {
    get_orrinde_update_file(state, call, reply);
  };
  routes.push_back(std::move(file));
  return routes;
}

net::Router relay_router(std::shared_ptr<const RelayState> state) {
  return net::bind_routes(relay_route_set(state), relay_routes(state));
}

void add_relay_routes(net::Router& table, std::shared_ptr<const RelayState> state) {
  table.merge(relay_router(std::move(state)), {}, HUB_BODY_LIMIT);
}

}  // namespace vantolo::hub
