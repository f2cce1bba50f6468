#include "agent/crash_file.hpp"

namespace vantolo::agent {

std::vector<nlohmann::json> read_crash_records(std::string_view text) {
  std::vector<nlohmann::json> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace vantolo::agent
