// A till linked to the shop's main computer sends its problem reports and crash records there;
// the main computer's agent takes them on to the maker's service.
#pragma once

#include <string>

#include "app/app.hpp"

namespace vantolo::orrinde {

// The link a till forwards over: the main computer's address and this device's token.
struct ForwardLink {
  std::string server_url;
  std::string token;
};

// The sync link when it is stored and its address begins "http://" (a main computer on the
// shop's network); none otherwise.
std::optional<ForwardLink> main_computer_link(app::AppShared& shared);

// Sends up to 50 waiting reports (queued ones first, then the crash file's records) in one
// request with a 5 s limit. Only what the main computer accepted leaves: the queued reports by
// their numbers, the crash records by their lines. A failure is logged and everything stays.
void forward_reports_to_main_computer(app::App& app, const ForwardLink& link);

}  // namespace vantolo::orrinde
