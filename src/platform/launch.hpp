// Starting a downloaded installer: a program of its own, in a session of its own, so it
// outlives this program, which ends shortly after to let the installer replace it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantolo::platform {

// The installer's arguments: a quiet update that starts the program again when done.
inline const std::vector<std::string> INSTALLER_ARGS{"/P", "/UPDATE", "/R"};

// Marks the file executable for its owner and starts it with INSTALLER_ARGS, without waiting.
// The error is the sentence for the user.
std::expected<void, std::string> launch_installer(const std::filesystem::path& installer);

// The sentence for an error number from starting the installer.
std::string launch_error_text(int error);

}  // namespace vantolo::platform
