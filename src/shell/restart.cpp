// Restart on request: end the running loop, then exec the program again with its arguments.
#include "shell/restart.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "shell/window.hpp"

namespace vantolo::shell {

namespace {
std::mutex quit_mu;
std::function<void()> quitter;  // guarded by quit_mu
std::atomic<bool> requested{false};
}  // namespace

void detail::set_loop_quitter(std::function<void()> quit) {
  std::lock_guard lock(quit_mu);
  quitter = std::move(quit);
}

bool detail::restart_requested() { return requested.load(); }

void detail::exec_self() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) args.push_back(std::move(cur));
  if (args.empty()) args.emplace_back("vantolo");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  execv("/proc/self/exe", argv.data());
  std::perror("vantolo: restart failed");
}

void restart_app() {
  requested = true;
  std::function<void()> quit;
  {
    std::lock_guard lock(quit_mu);
    quit = quitter;
  }
  if (quit) {
    quit();
  } else {
    detail::exec_self();
  }
}

}  // namespace vantolo::shell
