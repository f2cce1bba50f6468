// An HTTP proxy on loopback between a till and its sync service that does to each request what
// a bad network does: passes it, drops it before the service sees it, drops the service's reply
// after the service acted, sends it twice, holds it a moment, or sends a copy again later behind
// newer requests, or cuts the reply's body short and closes the connection. A test picks the fault
// per request (a rule, or a seeded random mix) and may rewrite a reply's body.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "net/http_client.hpp"
#include "support/scripted_server.hpp"

namespace vantolo::testing {

enum class Fault { Pass, DropRequest, DropReply, Duplicate, Delay, ReplayLater, CutBody };

class FaultProxy {
 public:
  using Rule = std::function<Fault(const SeenRequest&)>;
  // Sees the service's reply body and may change it.
  using Rewrite = std::function<void(const SeenRequest&, std::string& body)>;

  explicit FaultProxy(std::string upstream)
      : upstream_(std::move(upstream)), server_([this](const SeenRequest& r) { return on(r); }) {}

  std::string base() const { return server_.base(); }

  void set_rule(Rule rule) {
    std::lock_guard lk(mu_);
    rule_ = std::move(rule);
  }
  void set_rewrite(Rewrite rewrite) {
    std::lock_guard lk(mu_);
    rewrite_ = std::move(rewrite);
  }
  // Every request passes, and copies held for later are sent now.
  void calm() {
    set_rule({});
    flush_replays();
  }
  // A seeded mix: about one request in three meets a fault.
  void random_faults(uint64_t seed) {
    auto rng = std::make_shared<std::mt19937_64>(seed);
    set_rule([rng](const SeenRequest&) {
      switch ((*rng)() % 18) {
      case 0:
        return Fault::DropRequest;
      case 1:
        return Fault::DropReply;
      case 2:
        return Fault::Duplicate;
      case 3:
        return Fault::Delay;
      case 4:
        return Fault::ReplayLater;
      case 5:
        return Fault::DropReply;
      default:
        return Fault::Pass;
      }
    });
  }
  int forwarded() const { return forwarded_.load(); }
  // Requests that met a fault.
  int faults() const { return faults_.load(); }

  // Sends the held copies to the service now, oldest first, their replies thrown away.
  void flush_replays() {
    std::deque<SeenRequest> held;
    {
      std::lock_guard lk(mu_);
      held.swap(replays_);
    }
    for (const auto& r : held) (void)forward(r);
  }

 private:
  ScriptedReply on(const SeenRequest& request) {
    Fault fault = Fault::Pass;
    Rewrite rewrite;
    {
      std::lock_guard lk(mu_);
      if (rule_) fault = rule_(request);
      rewrite = rewrite_;
    }
    if (fault != Fault::Pass) ++faults_;
    if (fault == Fault::DropRequest) return ScriptedReply{"", {}, std::string::npos, {}, true};
    auto reply = forward(request);
    if (fault == Fault::Duplicate) reply = forward(request);
    // A copy held back earlier reaches the service behind this newer request.
    flush_replays();
    if (fault == Fault::ReplayLater) {
      std::lock_guard lk(mu_);
      replays_.push_back(request);
    }
    if (!reply || fault == Fault::DropReply)
      return ScriptedReply{"", {}, std::string::npos, {}, true};
    if (rewrite) rewrite(request, reply->body);
    std::vector<std::pair<std::string, std::string>> headers;
    for (const char* name : {"x-vantolo-sync-format", "content-type", "content-range"})
      if (auto v = reply->head.first_header(name)) headers.emplace_back(name, std::string(*v));
    ScriptedReply out{http_reply(static_cast<int>(reply->head.status), reply->body, headers)};
    if (fault == Fault::Delay) out.pause = std::chrono::milliseconds(150);
    if (fault == Fault::CutBody) {
      // The whole length promised, half the body sent, then the connection goes.
      out.bytes.resize(out.bytes.size() - reply->body.size() + reply->body.size() / 2);
      out.close = true;
    }
    return out;
  }

  std::optional<net::ClientReply> forward(const SeenRequest& request) {
    net::ClientRequest out;
    out.method = request.method;
    out.url = upstream_ + request.target;
    for (const auto& [name, value] : request.headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "authorization" || lower == "x-vantolo-sync-format" || lower == "content-type" ||
          lower == "range")
        out.headers.emplace_back(name, value);
    }
    out.body = request.body;
    auto reply = client_.send(out);
    if (!reply) return std::nullopt;
    ++forwarded_;
    return std::move(*reply);
  }

  std::string upstream_;
  net::HttpClient client_{net::ClientOptions{std::chrono::milliseconds(20'000)}};
  std::mutex mu_;
  Rule rule_;
  Rewrite rewrite_;
  std::deque<SeenRequest> replays_;
  std::atomic<int> forwarded_{0};
  std::atomic<int> faults_{0};
  ScriptedServer server_;  // last: it stops before the members its script uses go
};

}  // namespace vantolo::testing
