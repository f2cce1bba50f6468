// Matching, the answers, running a row on the caller's thread or as a task on the runtime, and
// the listing of the table.
#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <condition_variable>

#include "app/app.hpp"
#include "app/people/session.hpp"
#include "core/log.hpp"
#include "exec/heap.hpp"

namespace vantolo::commands {

void AppState::manage(std::shared_ptr<app::App> app) {
  std::lock_guard lock(mu_);
  app_ = std::move(app);
}

std::shared_ptr<app::App> AppState::get() const {
  std::lock_guard lock(mu_);
  return app_;
}

std::variant<std::shared_ptr<app::App>, Refusal> Context::app() const {
  auto a = state_.get();
  if (!a) {
    return Refusal{fmt::format(fmt::runtime(core::refusal_text::MISSING_STATE), "app", row_.name)};
  }
  return a;
}

Answer to_answer(Outcome outcome) {
  if (auto* v = std::get_if<ojson>(&outcome)) return Answer{true, std::move(*v)};
  if (auto* e = std::get_if<core::AppError>(&outcome)) return Answer{false, core::error_body(*e)};
  if (auto* raw = std::get_if<RawReply>(&outcome)) return Answer{true, ojson(), std::move(*raw)};
  return Answer{false, ojson(std::get<Refusal>(outcome).text)};
}

std::string not_found_text(std::string_view name) { return core::command_not_found_text(name); }

SigningIn::SigningIn(std::shared_ptr<app::App> app, std::string person)
    : app_(std::move(app)), person_(std::move(person)) {
  app_->session_slot().begin_sign_in(person_);
}

SigningIn& SigningIn::operator=(SigningIn&& other) noexcept {
  if (this != &other) {
    end();
    app_ = std::move(other.app_);
    person_ = std::move(other.person_);
  }
  return *this;
}

void SigningIn::end() {
  if (app_) app_->session_slot().end_sign_in(person_);
  app_.reset();
}

ojson command_table_json(std::span<const CommandRow> rows) {
  ojson out = ojson::array();
  for (const auto& row : rows) {
    ojson args = ojson::array();
    for (const auto& a : row.args) args.push_back(ojson{{"key", a.key}, {"type", a.type}});
    out.push_back(ojson{{"name", row.name},
                        {"kind", contract_kind(row.kind)},
                        {"phones", row.phones},
                        {"args", std::move(args)}});
  }
  return out;
}

// The dispatcher's tasks, shared with the handlers on the runtime so that a handler the runtime
// drops (or starts after the dispatcher has closed) touches only this, never the dispatcher.
// The commands module's two locks, this and the registered App's, are leaves: each is taken with
// the other not held, and no command body runs under either; a sign-in's count on the App's
// session (SigningIn) is taken and given up with neither held. The calls a sign-in held back are
// handed over with the App's session lock held, which this lock may then be taken inside.
struct Dispatcher::Tasks {
  std::mutex mu;
  std::condition_variable cv;
  int pending = 0;  // handed to the runtime, not yet run or dropped
  int running = 0;  // inside a command body
  bool closed = false;
  bool stopping = false;  // the program stops: nothing more begins
  // The answers of the calls handed on and not yet begun, by the order they were handed on: a
  // stop answers them where they wait.
  std::map<uint64_t, std::pair<std::string_view, Responder>> unbegun;  // with the row's name
  uint64_t handed_on = 0;
};

namespace {

Answer closing_answer() {
  return to_answer(Refusal{std::string(core::refusal_text::TILL_CLOSING)});
}

// An answer given outside the dispatcher's locks; one that throws takes no thread down.
void answer_closing(const Responder& respond, std::string_view name) {
  try {
    respond(closing_answer());
  } catch (...) {
    core::log_for("vantolo_lib::commands").error("command {} could not be answered", name);
  }
}

}  // namespace

// A call handed on: counted as pending from then until its handler is destroyed, run or not, its
// answer kept with the dispatcher's tasks until it begins, so a stop finds it there. One the
// runtime drops unrun at shutdown goes unanswered, its answer destroyed with it.
class Dispatcher::Queued {
 public:
  Queued(std::shared_ptr<Tasks> tasks, std::string_view name, Responder respond)
      : tasks_(std::move(tasks)) {
    {
      std::lock_guard lock(tasks_->mu);
      ++tasks_->pending;
      if (!tasks_->stopping) {
        id_ = ++tasks_->handed_on;
        tasks_->unbegun.emplace(id_, std::pair(name, std::move(respond)));
        return;
      }
    }
    // Handed on as the stop began: answered now, never begun.
    answer_closing(respond, name);
  }
  Queued(Queued&& other) noexcept
      : tasks_(std::move(other.tasks_)), id_(std::exchange(other.id_, 0)) {}
  Queued& operator=(Queued&&) = delete;
  ~Queued() {
    if (!tasks_) return;
    Responder dropped;
    {
      std::lock_guard lock(tasks_->mu);
      if (auto it = tasks_->unbegun.find(id_); it != tasks_->unbegun.end()) {
        dropped = std::move(it->second.second);
        tasks_->unbegun.erase(it);
      }
      --tasks_->pending;
    }
    tasks_->cv.notify_all();
  }

  // Begins the call, counted as running: its answer, or none when a stop answered it first or
  // the dispatcher has closed.
  std::optional<Responder> begin() {
    std::lock_guard lock(tasks_->mu);
    if (tasks_->closed || tasks_->stopping) return std::nullopt;
    auto it = tasks_->unbegun.find(id_);
    if (it == tasks_->unbegun.end()) return std::nullopt;
    Responder respond = std::move(it->second.second);
    tasks_->unbegun.erase(it);
    id_ = 0;
    ++tasks_->running;
    return respond;
  }
  Tasks& tasks() const { return *tasks_; }

 private:
  std::shared_ptr<Tasks> tasks_;
  uint64_t id_ = 0;  // 0: none kept
};

// The session a call beside the command thread is checked as: the one current when it was
// sent, in the order sent.
struct Dispatcher::Sender {
  std::shared_ptr<app::App> app;
  std::optional<app::Session> session;
  int64_t sent_at = 0;
  // Sent from a page in a sign-in that was no longer the till's: answered as a signed-out call
  // in its turn, never run.
  bool ended = false;
};

namespace {

// The sign-in a call's page says it acts in, when it names one and the row cares.
std::optional<std::string> claimed_sign_in(const Call& call, const CommandRow& row) {
  if (row.any_sign_in) return std::nullopt;
  auto it = call.headers.find(std::string(SIGN_IN_HEADER));
  if (it == call.headers.end()) return std::nullopt;
  return it->second;
}

}  // namespace

Dispatcher::Dispatcher(std::span<const CommandRow> rows, Runtime& runtime)
    : Dispatcher(rows, nullptr, &runtime) {}

Dispatcher::Dispatcher(std::span<const CommandRow> rows, unsigned task_threads)
    : Dispatcher(rows, std::make_unique<Runtime>(task_threads), nullptr) {}

Dispatcher::Dispatcher(std::span<const CommandRow> rows, std::unique_ptr<Runtime> own,
                       Runtime* runtime)
    : own_runtime_(std::move(own)), runtime_(runtime ? *runtime : *own_runtime_),
      tasks_(std::make_shared<Tasks>()),
      long_reads_(runtime_.blocking_pool("vantolo-reads", 1).executor()),
      item_list_(runtime_.blocking_pool("vantolo-items", 1).executor()),
      backups_(runtime_.blocking_pool("vantolo-backups", 1).executor()),
      network_(runtime_.blocking_pool("vantolo-network", NETWORK_THREADS).executor()),
      links_(runtime_.blocking_pool("vantolo-links", 1).executor()),
      sign_ins_(runtime_.blocking_pool("vantolo-sign-in", 1).executor()) {
  for (const auto& row : rows) by_name_.emplace(std::string(row.name), &row);
}

Dispatcher::~Dispatcher() {
  std::unique_lock lock(tasks_->mu);
  tasks_->closed = true;
  tasks_->cv.wait(lock, [this] { return tasks_->running == 0; });
}

void Dispatcher::run(const CommandRow& row, const Call& call, const Responder& respond,
                     const Sender* sender, std::shared_ptr<void> hold) const {
  Context ctx(row, call, state_, restart_);
  std::optional<Outcome> out;
  std::optional<app::SentAs> as;
  if (sender) as.emplace(*sender->app, sender->session, sender->sent_at);
  if (sender && sender->ended) {
    hold.reset();
    respond(to_answer(core::AppError::signed_out()));
    return;
  }
  const app::SentOrder order(call.sent_order);
  try {
    out = row.run(ctx);
  } catch (const std::exception& e) {
    // A fault of ours, not of the user's input: the user sees "internal", the log gets the
    // command's name and what was thrown, never the arguments (they carry PINs).
    core::log_for("vantolo_lib::commands").error("command {} failed: {}", row.name, e.what());
    out = core::AppError::internal();
  } catch (...) {
    core::log_for("vantolo_lib::commands").error("command {} failed", row.name);
    out = core::AppError::internal();
  }
  hold.reset();
  if (out) respond(to_answer(std::move(*out)));
}

bool Dispatcher::dispatch_command(Call call, Responder respond) {
  // The whole name, byte for byte: no trimming, no case folding, no prefixes.
  auto it = by_name_.find(call.name);
  if (it == by_name_.end()) return false;
  const CommandRow* row = it->second;

  {
    std::lock_guard lock(tasks_->mu);
    if (tasks_->stopping) {
      respond(closing_answer());
      return true;
    }
    // An immediate call is counted as running from here until it has answered, taken under the
    // same lock as the stop: a stop's drain waits for every one begun before it, and none begins
    // after.
    if (row->kind == Kind::Immediate) ++tasks_->running;
  }
  struct ImmediateEnds {
    Tasks* tasks;
    ~ImmediateEnds() {
      if (!tasks) return;
      {
        std::lock_guard lock(tasks->mu);
        --tasks->running;
      }
      tasks->cv.notify_all();
    }
  } immediate_ends{row->kind == Kind::Immediate ? tasks_.get() : nullptr};
  call.sent_order = ++sent_;
  auto app = state_.get();
  const std::optional<std::string> claimed = app ? claimed_sign_in(call, *row) : std::nullopt;
  if (claimed && row->kind == Kind::Immediate) {
    // Runs here, after every call sent before it: the till's session is the one a sign-in sent
    // before it leaves.
    app::SessionSlot& slot = app->session_slot();
    bool ended = false;
    {
      auto lock = slot.session_lock(app->clock().now_unix());
      ended = !app::acts_in(slot.value, *claimed);
    }
    if (ended) {
      respond(to_answer(core::AppError::signed_out()));
      return true;
    }
  }
  // Taken here, on the command thread, in the order sent: every call sent after this one finds
  // it, wherever this one waits for its turn.
  std::shared_ptr<void> hold = row->hold && app ? row->hold(*app, call.sent_order) : nullptr;
  if (row->kind == Kind::Immediate) {
    // Answered before this returns, on the shell's command thread, which hands calls over one
    // at a time in the order they came.
    run(*row, call, respond, nullptr, std::move(hold));
    return true;
  }

  if (row->kind == Kind::SignIn) {
    // Counted here, on the command thread, before any later call is handed over: that call then
    // finds the sign-in under way and runs as the session it leaves.
    SigningIn signing_in;
    auto person = Context(*row, call, state_, restart_).arg<std::string>(0);
    if (app && std::holds_alternative<std::string>(person))
      signing_in = SigningIn(std::move(app), std::get<std::string>(std::move(person)));
    Queued queued(tasks_, row->name, std::move(respond));
    post(*row, std::move(call), std::move(queued), std::move(signing_in), nullptr);
    return true;
  }
  if (!app) {
    post(*row, std::move(call), Queued(tasks_, row->name, std::move(respond)), {}, nullptr);
    return true;
  }
  // The session the call is checked as is the one current now, after every call sent before
  // it: known at once unless a sign-in under way can change it, then handed over when that
  // sign-in ends. Until then the call waits here, counted but holding no worker, so a worker
  // never waits for a sign-in queued behind it.
  const int64_t sent_at = app->clock().now_unix();
  Queued counted(tasks_, row->name, std::move(respond));
  app->session_slot().when_sent(sent_at, [this, row, app, sent_at, claimed, call = std::move(call),
                                          counted = std::move(counted), hold = std::move(hold)](
                                             std::optional<app::Session> session) mutable {
    // Handed over from the thread that ended the sign-in, maybe after the dispatcher has
    // closed: counted as running while it reaches the dispatcher's lanes, or dropped
    // unanswered.
    Tasks& t = counted.tasks();
    {
      std::lock_guard lock(t.mu);
      if (t.closed) return;
      ++t.running;
    }
    const bool ended = claimed && !app::acts_in(session, *claimed);
    auto sender = std::make_shared<const Sender>(Sender{app, std::move(session), sent_at, ended});
    post(*row, std::move(call), std::move(counted), {}, std::move(sender), std::move(hold));
    {
      std::lock_guard lock(t.mu);
      --t.running;
    }
    t.cv.notify_all();
  });
  return true;
}

void Dispatcher::post(const CommandRow& row, Call call, Queued queued, SigningIn sign_in,
                      std::shared_ptr<const Sender> sender, std::shared_ptr<void> hold) {
  auto job = [this, row = &row, call = std::move(call), queued = std::move(queued),
              sign_in = std::move(sign_in), sender = std::move(sender),
              hold = std::move(hold)]() mutable {
    Tasks& t = queued.tasks();
    // The dispatcher is going (the task is cancelled unanswered) or the program stops (a stop
    // answered it): never begun.
    auto respond = queued.begin();
    if (!respond) return;
    try {
      run(*row, call, *respond, sender.get(), std::move(hold));
    } catch (...) {
      // A responder that throws must not take a worker of the runtime down with it.
      core::log_for("vantolo_lib::commands").error("command {} could not be answered", row->name);
    }
    // A sign-in ends once it has answered, before the next one starts: the calls sent after it
    // are handed on with the session it left.
    sign_in = SigningIn();
    // A long read's or a backup's blocks are free once it has answered (the answer holds its own
    // text): given back, so a worker that once built a year's report does not keep its size.
    if (row->kind == Kind::LongRead || row->kind == Kind::Backup) exec::give_back_heap();
    {
      std::lock_guard lock(t.mu);
      --t.running;
    }
    t.cv.notify_all();
  };
  if (row.kind == Kind::LongRead) {
    boost::asio::post(long_reads_, std::move(job));
  } else if (row.kind == Kind::ItemList) {
    boost::asio::post(item_list_, std::move(job));
  } else if (row.kind == Kind::Backup) {
    boost::asio::post(backups_, std::move(job));
  } else if (row.kind == Kind::SignIn) {
    boost::asio::post(sign_ins_, std::move(job));
  } else if (row.kind == Kind::Network) {
    boost::asio::post(network_, std::move(job));
  } else if (row.kind == Kind::Link) {
    boost::asio::post(links_, std::move(job));
  } else {
    boost::asio::post(runtime_.executor(), std::move(job));
  }
}

void Dispatcher::stop(bool answer) {
  std::map<uint64_t, std::pair<std::string_view, Responder>> unbegun;
  {
    std::lock_guard lock(tasks_->mu);
    tasks_->stopping = true;
    unbegun.swap(tasks_->unbegun);
  }
  // Answered in the order they were handed on, outside the lock; their tasks, when their turn
  // comes, find nothing to begin.
  if (answer) {
    for (const auto& [order, call] : unbegun) answer_closing(call.second, call.first);
  }
}

void Dispatcher::drain() {
  std::unique_lock lock(tasks_->mu);
  tasks_->cv.wait(lock, [this] { return tasks_->pending == 0 && tasks_->running == 0; });
}

}  // namespace vantolo::commands
