// The table of interface files that the build embeds (generated from the Vite output).
#pragma once

#include <span>
#include <string_view>

namespace vantolo::shell::detail {

struct EmbeddedFile {
  std::string_view path;   // "/index.html", "/assets/index-….js"
  std::string_view bytes;  // the file as the interface build wrote it
};

// Sorted by path; always holds "/index.html".
std::span<const EmbeddedFile> embedded_files();

}  // namespace vantolo::shell::detail
