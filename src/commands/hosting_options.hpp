// How the program starts the main computer: with the phone command router handed to it.
#pragma once

#include "hub/hosting.hpp"

namespace vantolo::commands {

hub::HostingOptions hosting_options();

}  // namespace vantolo::commands
