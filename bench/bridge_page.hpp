// What the benches through the loopback bridge share: a page's connection to the bridge, the
// program's hand-over of a bridge call to the dispatcher, and the figures of timed samples.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "commands/dispatcher.hpp"
#include "shell/bridge.hpp"
#include "shell/serve.hpp"

namespace vantolo::bench {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t);

struct Figures {
  double min = 0, median = 0, max = 0;
};

// The min, median and max of `ms`; all zero when it is empty.
Figures figures(std::vector<double> ms);

// One page's connection to the bridge: POST /ipc/<name> with the launch token.
class BridgePage {
 public:
  explicit BridgePage(const shell::ServeServer& server);
  ~BridgePage();
  BridgePage(const BridgePage&) = delete;
  BridgePage& operator=(const BridgePage&) = delete;

  // The body of a 200 answer; throws on any other. An upload names its file.
  const std::string& call(const std::string& name, const std::string& body,
                          const std::string& file_name = {});

 private:
  std::string base_, token_, reply_;
  CURL* curl_ = nullptr;
};

// The program's hand-over of a bridge call (src/main/vantolo.cpp): JSON text becomes the argument
// object, an upload stays raw bytes; a raw answer is sent as its bytes.
void hand_over(commands::Dispatcher& dispatcher, shell::BridgeCall call, shell::ReplyFn reply);

// Items a plain sale may take, with their prices: active, no prescription needed, stock enough
// for every round. Throws when the till has fewer than 100.
using Stocked = std::vector<std::pair<std::string, int64_t>>;
Stocked stocked_items(app::App& till);

// A 3-line cash sale of stocked items as the window sends it to complete_sale, its id made from
// `n`.
std::string cash_sale_body(const Stocked& stocked, size_t n);

}  // namespace vantolo::bench
