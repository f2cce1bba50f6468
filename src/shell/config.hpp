// The program's embedded configuration: its name, identifier, the one window and the
// content-security policy of every page that window (or the loopback bridge) shows.
#pragma once

#include <string_view>

#include "core/product.hpp"

namespace vantolo::shell {

inline constexpr std::string_view productName = core::PRODUCT_NAME;
// Names the data folder and the per-user log folder: it must never change once released.
inline constexpr std::string_view identifier = core::APP_IDENTIFIER;

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  int width;
  int height;
  int minWidth;
  int minHeight;
  std::string_view backgroundColor;
};

inline constexpr WindowConfig mainWindow{
    .label = "main",
    .title = "Vantolo",
    .width = 1200,
    .height = 800,
    .minWidth = 360,
    .minHeight = 560,
    .backgroundColor = "#0D1411",
};

// The bridge's origins: the window's own scheme, and the loopback server of `--serve`, whose
// port changes with every launch.
inline constexpr std::string_view BRIDGE_SCHEME = "vantolo";
inline constexpr std::string_view BRIDGE_ORIGIN = "vantolo://localhost";

inline constexpr std::string_view csp = "default-src 'self'; "
                                        "connect-src 'self' vantolo: http://127.0.0.1:*; "
                                        "style-src 'self' 'unsafe-inline'; "
                                        "img-src 'self' data: blob:; "
                                        "font-src 'self' data:";

}  // namespace vantolo::shell
