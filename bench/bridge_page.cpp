/*
 * Drives a till's loopback bridge over real HTTP as a page would, and supplies the server's side
 * of the same exchange. BridgePage posts a command with the launch token; hand_over turns the
 * received call into a dispatcher command and its answer back into an HTTP reply. The stocked
 * items and cash sale bodies give such calls something to sell. A page reuses one curl handle and
 * one reply buffer, so its calls must not overlap.
 */
#include "bridge_page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "app/stock/stock.hpp"
#include "core/json.hpp"
#include "support/sale_body.hpp"

namespace vantolo::bench {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The third figure is the largest sample, not a percentile. With an even count the median is the
// upper middle: 1, 2, 3, 9 gives 3.
Figures figures(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  return Figures{ms.front(), ms[ms.size() / 2], ms.back()};
}

namespace {

// curl may deliver a body in several pieces, hence the append; returning any other count would
// abort the transfer.
size_t keep_reply(char* data, size_t size, size_t n, void* to) {
  static_cast<std::string*>(to)->append(data, size * n);
  return size * n;
}

}  // namespace

BridgePage::BridgePage(const shell::ServeServer& server)
    : base_(fmt::format("http://127.0.0.1:{}/ipc/", server.port())),
      token_(fmt::format("{}: {}", shell::LAUNCH_HEADER, server.token())) {
  curl_ = curl_easy_init();
}

BridgePage::~BridgePage() { curl_easy_cleanup(curl_); }

// The returned reference is to the page's own buffer, which the next call clears, so copy it to
// keep it.
const std::string& BridgePage::call(const std::string& name, const std::string& body,
                                    const std::string& file_name) {
  reply_.clear();
  curl_slist* headers = curl_slist_append(nullptr, token_.c_str());
  if (file_name.empty()) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
  } else {
    headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    headers = curl_slist_append(headers, ("x-file-name: " + file_name).c_str());
  }
  const std::string url = base_ + name;
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
  // curl keeps only the pointer, so body must live until the transfer ends. The explicit size lets
  // file bytes contain zeros.
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, keep_reply);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply_);
  const CURLcode done = curl_easy_perform(curl_);
  // Freed before the checks below, which can throw.
  curl_slist_free_all(headers);
  if (done != CURLE_OK) throw std::runtime_error(name + ": the bridge did not answer");
  long code = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200)
    throw std::runtime_error(fmt::format("{} answered {}: {}", name, code, reply_.substr(0, 300)));
  return reply_;
}

void hand_over(commands::Dispatcher& dispatcher, shell::BridgeCall call, shell::ReplyFn reply) {
  commands::Call c;
  c.name = call.name;
  c.headers = std::move(call.headers);
  // This header marks an upload, whose body passes through as raw bytes; other bodies are parsed
  // as JSON, with an empty one read as {}.
  if (c.headers.contains("x-file-name")) {
    c.body = std::move(call.body);
  } else {
    auto args =
        core::parse_json(call.body.empty() ? "{}" : call.body, core::RepeatedKeys::KeepLast);
    if (!args) {
      reply(shell::refusal_reply(args.error()));
      return;
    }
    c.body = std::move(*args);
  }
  // Copied because c is moved away before the not-found reply needs the name.
  const std::string name = c.name;
  const bool handled = dispatcher.dispatch_command(std::move(c), [reply](commands::Answer a) {
    shell::BridgeReply r;
    r.status = a.ok ? 200 : 400;
    if (a.raw) {
      r.content_type = std::move(a.raw->content_type);
      r.body = std::move(a.raw->bytes);
      r.shared_body = std::move(a.raw->shared);
    } else {
      r.body = core::dump(a.value);
    }
    reply(std::move(r));
  });
  if (!handled) reply(shell::command_not_found(name));
}

Stocked stocked_items(app::App& till) {
  auto items = app::list_items(till);
  if (!items) throw std::runtime_error(items.error().message());
  Stocked stocked;
  for (const auto& v : *items)
    if (v.active && !v.rx_only && v.on_hand >= 50) stocked.emplace_back(v.id, v.sell_price);
  if (stocked.size() < 100) throw std::runtime_error("too few stocked items");
  return stocked;
}

std::string cash_sale_body(const Stocked& stocked, size_t n) {
  core::Json lines = core::Json::array();
  for (size_t j = 0; j < 3; ++j) {
    // Spreads sales over the stock: with 1,000 items, n = 1 picks indexes 37, 536 and 35.
    const auto& [id, price] = stocked[(n * 37 + j * 499) % stocked.size()];
    lines.push_back(testing::sale_line<core::Json>(id, price));
  }
  return core::dump(testing::cash_sale_of_lines<core::Json>(
      fmt::format("5a1e0000-0000-4000-9000-{:012}", n), std::move(lines)));
}

}  // namespace vantolo::bench
