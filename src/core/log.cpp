// Target loggers sharing one set of outputs.
#include "core/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vantolo::core {

namespace {
struct Registry {
  std::mutex mu;
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stderr_color_sink_mt>()};
  spdlog::level::level_enum level = spdlog::level::info;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

spdlog::logger& log_for(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    auto l = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
    l->set_level(r.level);
    // Every record reaches its outputs as it is logged: few are written, and the last ones
    // before a crash or a kill are the ones that matter.
    l->flush_on(spdlog::level::trace);
    it = r.loggers.emplace(std::string(target), std::move(l)).first;
  }
  return *it->second;
}

void set_log_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.sinks = std::move(sinks);
  r.level = level;
  for (auto& [name, l] : r.loggers) {
    l->sinks() = r.sinks;
    l->set_level(level);
  }
}

}  // namespace vantolo::core
