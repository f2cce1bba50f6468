// The maker's service as the agent's tests see it: a small HTTP server on 127.0.0.1 that checks
// "X-Signature" on the raw body with the registered key, tracks each installation's check-in
// number, answers from a script and keeps every request; and the program's side in memory (a
// host with a notice list and an outbox).
#pragma once

#include <sodium.h>

#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "agent/identity.hpp"
#include "net/http_server.hpp"

namespace vantolo::testing {

// Plays both ends that the agent talks to in tests. Posts reach handlers that record them before
// choosing an answer, so a test can inspect a refused request as well. Registration stores a
// public key per installation, and check-ins are verified against it, so an installation has to
// register with the same object before its check-ins can pass. Scripted replies come ahead of
// those rules. The host and the outbox keep the program's side in memory, each behind its own
// mutex, for the test to read back.
struct SeenPost {
  std::string path;
  std::vector<std::pair<std::string, std::string>> fields;  // names lower-cased, in order
  std::string body;
  bool signature_ok = false;  // check-ins: the signature checks with the registered key
};

struct Scripted {
  int status = 200;
  std::string body;
};

class FakePostOffice {
 public:
  FakePostOffice() {
    net::Router router;
    router.add("POST", "/v1/register",
               [this](net::Request r, net::Responder done) { done(on_register(r)); });
    router.add(
        "POST", "/v1/checkin", [this](net::Request r, net::Responder done) { done(on_checkin(r)); },
        std::size_t{64} * 1024 * 1024);
    server_ = std::make_unique<net::HttpServer>(std::move(router), net::ServerOptions{});
    auto port = server_->start();
    if (!port) throw std::runtime_error("fake post office did not start");
    port_ = *port;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replies for the next check-ins, in order; after them, 200 with the queued instructions.
  void script_checkin(Scripted reply) {
    std::lock_guard lock(m_);
    checkin_script_.push_back(std::move(reply));
  }
  void script_register(Scripted reply) {
    std::lock_guard lock(m_);
    register_script_.push_back(std::move(reply));
  }
  // Queued instructions leave together with the next accepted check-in; a 401, 409, 429 or
  // scripted reply keeps them queued.
  void give_instruction(nlohmann::json instruction) {
    std::lock_guard lock(m_);
    instructions_.push_back(std::move(instruction));
  }
  // Takes every check-in number (a bench posting the same bytes again).
  void accept_any_seq() {
    std::lock_guard lock(m_);
    any_seq_ = true;
  }
  // While held, every check-in is answered 429 with a retry after one second, so the agent
  // comes back at once when released.
  void hold_checkins(bool held) {
    std::lock_guard lock(m_);
    held_ = held;
  }
  void forget_requests() {
    std::lock_guard lock(m_);
    seen_.clear();
  }
  std::vector<SeenPost> seen() const {
    std::lock_guard lock(m_);
    return seen_;
  }
  std::vector<SeenPost> seen(std::string_view path) const {
    std::vector<SeenPost> out;
    for (auto& p : seen())
      if (p.path == path) out.push_back(p);
    return out;
  }

 private:
  net::Response on_register(const net::Request& r) {
    std::lock_guard lock(m_);
    seen_.push_back({r.path, r.fields, r.body, false});
    // A scripted reply returns before the key is stored, so after even a scripted 201 a new
    // installation's check-ins fail the signature check.
    if (!register_script_.empty()) {
      auto s = register_script_.front();
      register_script_.pop_front();
      return net::Response::bytes(s.status, "application/json", s.body);
    }
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object()) return net::Response::text(400, "{}");
    auto pk = agent::base64url_decode(j.value("public_key", ""));
    if (!pk || pk->size() != 32) return net::Response::text(400, "{}");
    keys_[j.value("install_id", "")] = *pk;
    return net::Response::bytes(201, "application/json", "{}");
  }

  net::Response on_checkin(const net::Request& r) {
    std::lock_guard lock(m_);
    SeenPost post{r.path, r.fields, r.body, false};
    std::string install(r.header("x-install"));
    auto sig = agent::base64url_decode(r.header("x-signature"));
    auto key = keys_.find(install);
    // libsodium reads a fixed `crypto_sign_BYTES` from the pointer, so the length is checked
    // first. The signature covers the body exactly as received; parsing and dumping it again could
    // change the bytes.
    if (key != keys_.end() && sig && sig->size() == crypto_sign_BYTES)
      post.signature_ok =
          crypto_sign_verify_detached(sig->data(), reinterpret_cast<const uint8_t*>(r.body.data()),
                                      r.body.size(), key->second.data()) == 0;
    seen_.push_back(post);
    // A scripted reply is given whatever the signature or number, and it leaves the last number
    // and the queued instructions as they were.
    if (!checkin_script_.empty()) {
      auto s = checkin_script_.front();
      checkin_script_.pop_front();
      return net::Response::bytes(s.status, "application/json", s.body);
    }
    // Comes before the number is looked at, so a body turned away while held can be accepted later
    // with the same number.
    if (held_) return net::Response::bytes(429, "application/json", R"({"retry_after":1})");
    if (!post.signature_ok)
      return net::Response::bytes(401, "application/json", R"({"error":"bad signature"})");
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    // A missing or unusable number counts as 0. Unless any number is taken, 0 is refused, because
    // a new installation's last number also starts at 0 and the next one has to be higher.
    uint64_t seq = j.is_object() && j["seq"].is_number_unsigned() ? j["seq"].get<uint64_t>() : 0;
    uint64_t& last = last_seq_[install];
    // With `last` at 4, a check-in numbered 4 gets 409 with last_seq 4, while 5 is accepted, and
    // so is 9, since gaps are allowed. When any number is taken, `last` can also go down.
    if (seq <= last && !any_seq_)
      return net::Response::bytes(409, "application/json",
                                  nlohmann::json{{"last_seq", last}}.dump());
    last = seq;
    nlohmann::json reply = {{"instructions", instructions_}};
    instructions_.clear();
    return net::Response::bytes(200, "application/json", reply.dump());
  }

  // Guards the fields below except `server_` and `port_`, which are set in the constructor. It is
  // mutable because seen() is const and still locks.
  mutable std::mutex m_;
  std::unique_ptr<net::HttpServer> server_;
  uint16_t port_ = 0;
  std::map<std::string, std::vector<uint8_t>> keys_;
  std::map<std::string, uint64_t> last_seq_;
  std::deque<Scripted> checkin_script_;
  std::deque<Scripted> register_script_;
  // Starts as an array because a default json is null; clear() keeps the type, so a reply with
  // nothing queued carries [] and not null.
  nlohmann::json instructions_ = nlohmann::json::array();
  std::vector<SeenPost> seen_;
  bool held_ = false;
  bool any_seq_ = false;
};

class FakeHost : public agent::AgentHost {
 public:
  agent::HealthSnapshot health_snapshot() override { return {}; }
  std::string shop_identity() override {
    // Runs without `m_` held, so the hook may lock it, and a name it puts in `site_name` is the
    // one returned.
    if (on_shop_identity) on_shop_identity();
    return site_name;
  }
  agent::InstructionOutcome apply_instruction(const agent::Instruction& ins) override {
    std::lock_guard lock(m_);
    applied.push_back(ins);
    return agent::InstructionOutcome::done();
  }
  bool enabled() override { return on; }
  std::string post_office_base() override {
    std::lock_guard lock(m_);
    return base;
  }

  std::mutex m_;
  std::atomic<bool> on{true};
  std::string base;
  std::string site_name = "Corner Pharmacy";
  std::vector<agent::Instruction> applied;
  std::function<void()> on_shop_identity;
};

class MemoryOutbox : public agent::AgentOutbox {
 public:
  agent::OutboxResult<> append(const std::string& kind, const std::string& data,
                               const std::string& at) override {
    std::lock_guard lock(m_);
    rows_.push_back({next_++, kind, data, at});
    return {};
  }
  agent::OutboxResult<std::vector<agent::OutboxRow>> oldest(size_t n) override {
    std::lock_guard lock(m_);
    return std::vector<agent::OutboxRow>(rows_.begin(), rows_.begin() + std::min(n, rows_.size()));
  }
  agent::OutboxResult<> remove(const std::vector<int64_t>& ids) override {
    std::lock_guard lock(m_);
    std::erase_if(rows_, [&](const agent::OutboxRow& r) {
      return std::find(ids.begin(), ids.end(), r.id) != ids.end();
    });
    return {};
  }
  agent::OutboxResult<std::vector<agent::OutboxSize>> sizes() override {
    std::lock_guard lock(m_);
    std::vector<agent::OutboxSize> out;
    // Counts the bytes of the three texts and not the id: a kind of 4, data of 10 and an `at` of
    // 20 give 34.
    for (auto& r : rows_) out.push_back({r.id, r.at, r.kind.size() + r.data.size() + r.at.size()});
    return out;
  }
  agent::OutboxResult<uint64_t> count() override {
    std::lock_guard lock(m_);
    return rows_.size();
  }
  agent::OutboxResult<> clear() override {
    std::lock_guard lock(m_);
    rows_.clear();
    return {};
  }
  std::vector<agent::OutboxRow> rows() {
    std::lock_guard lock(m_);
    return rows_;
  }

 private:
  std::mutex m_;
  // Never set back, even by clear(), so an id is not used twice in one outbox.
  int64_t next_ = 1;
  std::vector<agent::OutboxRow> rows_;
};

// A fresh folder under the system's temporary folder, removed afterwards. Suites that link the
// shared test support (include it first) use its TempDir instead.
#ifndef VANTOLO_TEST_SUPPORT_TEMP_DIR
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantolo-agent-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form doesn't throw on a file-system error, which in a destructor would end
    // the test program.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
#endif

}  // namespace vantolo::testing
