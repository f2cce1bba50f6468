// Thread names kept whole, per-thread alternate signal stacks, and the panic wrapper.
#include "platform/threads.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "core/log.hpp"
#include "platform/crash.hpp"

namespace vantolo::platform {

namespace {

// Read by the signal handler: a plain buffer with the initial-exec model.
__attribute__((tls_model("initial-exec"))) thread_local char t_name[128];

// What escaped a named thread's body: logged, and only that thread ends.
void log_escape(const std::string& thread, const char* what) {
  try {
    core::log_for("vantolo_lib").error("thread {} ended on an error: {}", thread, what);
  } catch (...) {
  }
}

}  // namespace

void name_this_thread(std::string_view name) {
  size_t n = std::min(name.size(), sizeof t_name - 1);
  std::memcpy(t_name, name.data(), n);
  t_name[n] = '\0';
  char sys[16];
  size_t k = std::min<size_t>(n, 15);
  std::memcpy(sys, name.data(), k);
  sys[k] = '\0';
  pthread_setname_np(pthread_self(), sys);
}

const char* this_thread_name() { return t_name; }

std::thread spawn_named_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    name_this_thread(name);
    auto stack = std::make_unique<char[]>(kCrashAltStackSize);
    stack_t ss{};
    ss.ss_sp = stack.get();
    ss.ss_size = kCrashAltStackSize;
    ::sigaltstack(&ss, nullptr);
    try {
      body();
    } catch (const ThreadPanic&) {
      // Reported when raised; only this thread ends.
    } catch (const std::exception& e) {
      log_escape(name, e.what());
    } catch (...) {
      log_escape(name, "not a standard exception");
    }
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
  });
}

void panic(std::string_view message, std::source_location where) {
  std::string text(message);
  write_crash_report(text.c_str(), where.file_name(), where.line());
  throw ThreadPanic{std::move(text)};
}

}  // namespace vantolo::platform
