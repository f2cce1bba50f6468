// Free space of the volume that holds a folder, as the calling user may use it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vantolo::platform {

// Bytes available to this user (not to the superuser's reserve); none when the system can't say.
std::optional<uint64_t> free_bytes_available(const std::filesystem::path& folder);

}  // namespace vantolo::platform
