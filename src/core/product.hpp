// The product's name, version and application identifier (the identifier names the data
// folder, so it must never change).
#pragma once

#include <string_view>

namespace vantolo::core {

inline constexpr std::string_view PRODUCT_NAME = "Vantolo";
inline constexpr std::string_view APP_IDENTIFIER = "com.vantolo.pos";

// The version this program runs. It is made per program from the build's settings
// (cmake/embedded_config.cmake), so a second program at another version compiles that one small
// file and links, rather than rebuilding every file that names the version.
std::string_view product_version();

}  // namespace vantolo::core
