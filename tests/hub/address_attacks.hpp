// What a device at one address can do to the phone port without any phone's own TLS session, each
// run on threads of its own until stopped: shared by the suite that proves known phones behind
// that address connect whatever it does and by the bench that measures them beside it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "curl_call.hpp"
#include "h2_client.hpp"

namespace vantolo::testing::attacks {

using namespace std::chrono_literals;

// TLS connections made and dropped as fast as they go.
inline void churn(const std::atomic<bool>& stop, uint16_t port, const char* from) {
  while (!stop) H2Client c(port, "", true, from);
}

// One HTTP/2 connection cut for abuse every 2 s: streams begun and reset at once, on session
// `idle`.
inline void cut_every_two_seconds(const std::atomic<bool>& stop, uint16_t port, const char* from,
                                  const std::string& idle) {
  const std::string block = h2::command_block("app_status", idle);
  while (!stop) {
    const auto began = std::chrono::steady_clock::now();
    {
      H2Client c(port, "", true, from);
      for (uint32_t id = 1; c.ok() && !c.closed() && !stop && id < 100'000;) {
        std::string batch;
        for (int k = 0; k < 50; ++k, id += 2) {
          batch += h2::frame(h2::HEADERS, h2::END_HEADERS, id, block);
          batch += h2::frame(h2::DATA, h2::END_STREAM, id, "{}");
          batch += h2::frame(h2::RST_STREAM, 0, id, std::string("\0\0\0\x08", 4));
        }
        if (!c.send(batch)) break;
        while (c.read_frame(0ms)) {
        }
      }
    }
    while (!stop && std::chrono::steady_clock::now() - began < 2s)
      std::this_thread::sleep_for(20ms);
  }
}

// A connection held 2.5 s, opened again as soon as it closes.
inline void hold(const std::atomic<bool>& stop, uint16_t port, const char* from) {
  while (!stop) {
    H2Client c(port, "", true, from);
    for (auto until = std::chrono::steady_clock::now() + 2500ms;
         !stop && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(50ms);
  }
}

// A sign-in's head on session `token` for a body of `length` bytes.
inline std::string sign_in_block(const std::string& token, std::size_t length) {
  return h2::integer(0x20, 5, 0) + h2::request_block("POST", "/app/call/sign_in") +
         h2::literal("content-type", "application/json") +
         h2::literal("content-length", std::to_string(length)) +
         h2::literal("x-vantolo-session", token);
}

// One HTTP/2 connection keeping `n` calls of head `block` and body `body` always in flight: each
// answered call is followed by another at once. A connection the server ends is opened again.
inline void keep_in_flight(const std::atomic<bool>& stop, uint16_t port, const char* from,
                           const std::string& block, const std::string& body, int n) {
  while (!stop) {
    H2Client c(port, h2::setting(h2::SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffff), true, from);
    if (!c.ok()) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    c.send(h2::frame(h2::WINDOW_UPDATE, 0, 0, std::string("\x7f\xff\x00\x00", 4)));
    uint32_t next = 1;
    auto begin = [&](int k) {
      std::string batch;
      for (; k > 0; --k, next += 2) {
        batch += h2::frame(h2::HEADERS, h2::END_HEADERS, next, block);
        batch += h2::frame(h2::DATA, h2::END_STREAM, next, body);
      }
      return c.send(batch);
    };
    if (!begin(n)) continue;
    while (!stop && !c.closed() && next < 200'000) {
      int done = 0;
      while (!stop) {
        auto f = c.read_frame(10ms);
        if (!f) break;
        if (((f->type == h2::HEADERS || f->type == h2::DATA) && (f->flags & h2::END_STREAM)) ||
            f->type == h2::RST_STREAM)
          ++done;
      }
      if (done > 0 && !begin(done)) break;
    }
  }
}

// A sign-in's body `guess` on session `token` sent a byte every 200 ms, on a connection of its
// own, again and again.
inline void slow_sign_in_body(const std::atomic<bool>& stop, uint16_t port, const char* from,
                              const std::string& token, const std::string& guess) {
  while (!stop) {
    H2Client c(port, "", true, from);
    if (!c.ok() || !c.headers(1, sign_in_block(token, guess.size()), false)) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    for (std::size_t i = 0; i < guess.size() && !stop && !c.closed(); ++i) {
      c.data(1, guess.substr(i, 1), i + 1 == guess.size());
      for (auto until = std::chrono::steady_clock::now() + 200ms;
           !stop && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    }
  }
}

// Sessions taken one after another, each making its first call at once, with the `cookie` header
// line a browser would send (empty: none; a copied pass: a known phone's cookies).
inline void sessions_that_call(const std::atomic<bool>& stop, uint16_t port, const char* from,
                               const std::string& ca, const std::string& cookie = {}) {
  CurlClient c;
  auto post = [&](const std::string& path, const std::string& token) {
    CurlCall call{.method = "POST",
                  .url = "https://localhost:" + std::to_string(port) + path,
                  .body = path == "/app/session" ? "" : "{}",
                  .ca_pem = ca};
    call.http2 = true;
    call.timeout_ms = 10'000;
    call.from = from;
    call.headers = {"content-type: application/json", "x-vantolo-session: " + token};
    if (!cookie.empty()) call.headers.push_back(cookie);
    return c.send(call);
  };
  while (!stop) {
    auto made = post("/app/session", "");
    auto json = nlohmann::json::parse(made.body, nullptr, false);
    const std::string token = json.is_object() ? json.value("token", "") : "";
    if (!token.empty()) post("/app/call/app_status", token);
  }
}

}  // namespace vantolo::testing::attacks
