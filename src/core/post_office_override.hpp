// Whether this program takes the maker's address from the environment: read from its embedded
// configuration (cmake/embedded_config.cmake).
#pragma once

namespace vantolo::core {

// True when the embedded configuration's "/post_office_override" is true: only the test
// programs are built so; the release program reads no environment variable for its
// configuration.
bool takes_post_office_override();

}  // namespace vantolo::core
