// The product's name, version and application identifier (the identifier names the data
// folder, so it must never change).
#pragma once

#include <string_view>

namespace vantolo::core {

inline constexpr std::string_view PRODUCT_NAME = "Vantolo";
inline constexpr std::string_view PRODUCT_VERSION = "1.1.0";
inline constexpr std::string_view APP_IDENTIFIER = "com.vantolo.pos";

}  // namespace vantolo::core
