// The main computer's routes for the shop's other tills: their error and crash reports, the
// update it runs itself, and that update's installer with resume. Each answers a bare status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/link/agent_slot.hpp"
#include "net/routes.hpp"
#include "server/store.hpp"

namespace vantolo::hub {

// The body limit of every main-computer route but the sync routes.
inline constexpr std::size_t HUB_BODY_LIMIT = std::size_t{2} * 1024 * 1024;
// Items of one report batch that are read; the rest are ignored.
inline constexpr std::size_t REPORT_BATCH_ITEMS = 50;

using Runner = std::function<void(std::function<void()>)>;

struct RelayState {
  std::shared_ptr<server::Store> store;
  std::filesystem::path data_dir;
  std::function<int64_t()> clock;
  // Runs the routes' work, which waits on the store (the task pool).
  Runner tasks;
  // Runs installer opens and reads, which block on the disk: never an I/O thread.
  Runner blocking;
  // The agent running on this computer, which the other tills' reports go to; none: they are
  // let go once read.
  std::shared_ptr<app::AgentReportSlot> agent_reports;
};

// The device of the shop whose token the request's "authorization" carries ("Bearer " and the
// token exactly), when it has not been removed; none for anything else, a store failure included.
std::optional<server::Device> authorize_till(const RelayState& state, const net::Request& req);

// POST "/orrinde/report", GET "/orrinde/update" and GET "/orrinde/update/file".
std::vector<net::Route<server::Device>> relay_routes(std::shared_ptr<const RelayState> state);
// The routes' set: bearer authentication by authorize_till, failures as bare statuses.
net::RouteSet<server::Device> relay_route_set(std::shared_ptr<const RelayState> state);
// The three routes bound on their own.
net::Router relay_router(std::shared_ptr<const RelayState> state);
// The three routes as a group of the main computer's one table, each body capped at
// HUB_BODY_LIMIT and no header of another group on their answers.
void add_relay_routes(net::Router& table, std::shared_ptr<const RelayState> state);

}  // namespace vantolo::hub
