// Matching, argument reading, the command thread and the task workers.
#include "commands/dispatcher.hpp"

#include <condition_variable>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "app/app.hpp"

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
    return Refusal{fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
        "app", args_.command())};
  }
  return a;
}

Answer to_answer(Outcome outcome) {
  if (auto* v = std::get_if<ojson>(&outcome)) return Answer{true, std::move(*v)};
  if (auto* e = std::get_if<core::AppError>(&outcome)) {
    const core::AppError& err = *e;
    ojson body = ojson::object();
    body["code"] = std::string(err.code());
    body["message"] = err.message();
    if (err.kind() == core::AppError::Kind::WrongPin) body["tries_left"] = err.tries_left();
    if (err.kind() == core::AppError::Kind::PinLocked) body["seconds_left"] = err.seconds_left();
    return Answer{false, std::move(body)};
  }
  return Answer{false, ojson(std::get<Refusal>(outcome).text)};
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

struct Dispatcher::Impl {
  explicit Impl(unsigned task_threads) : pool(task_threads) {}
  ~Impl() { pool.join(); }

  std::mutex mu;
  std::condition_variable idle_cv;
  int tasks = 0;
  boost::asio::thread_pool pool;
};

Dispatcher::Dispatcher(std::span<const CommandRow> rows, unsigned task_threads)
    : impl_(std::make_unique<Impl>(task_threads)) {
  for (const auto& row : rows) by_name_.emplace(std::string(row.name), &row);
}

Dispatcher::~Dispatcher() = default;

bool Dispatcher::dispatch_command(Call call, Responder respond) {
  // The whole name, byte for byte: no trimming, no case folding, no prefixes.
  auto it = by_name_.find(call.name);
  if (it == by_name_.end()) return false;
  const CommandRow* row = it->second;

  auto job = [this, row, call = std::move(call), respond = std::move(respond)]() {
    Context ctx(row->name, call, state_, restart_);
    std::optional<Outcome> out;
    try {
      out = row->run(ctx);
    } catch (const std::exception& e) {
      out = core::AppError::invalid(std::string("something went wrong: ") + e.what());
    }
    if (out) respond(to_answer(std::move(*out)));
  };

  if (row->kind == Kind::Task) {
    {
      std::lock_guard lock(impl_->mu);
      ++impl_->tasks;
    }
    boost::asio::post(impl_->pool, [this, job = std::move(job)]() mutable {
      job();
      {
        std::lock_guard lock(impl_->mu);
        --impl_->tasks;
      }
      impl_->idle_cv.notify_all();
    });
  } else {
    // Immediate: answered before this returns, on the shell's command thread, which hands
    // calls over one at a time in the order they came.
    job();
  }
  return true;
}

void Dispatcher::drain() {
  std::unique_lock lock(impl_->mu);
  impl_->idle_cv.wait(lock, [this] { return impl_->tasks == 0; });
}

}  // namespace vantolo::commands
