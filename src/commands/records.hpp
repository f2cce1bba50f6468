// JSON readers of the application core's argument records, in declaration order.
#pragma once

#include "app/people/session.hpp"
#include "app/people/staff.hpp"
#include "app/setup.hpp"
#include "core/json.hpp"

namespace vantolo::core {

// Each entry pairs a JSON key with a pointer to the member it belongs to, so the member's type
// comes from the struct and is not repeated here.
template <> struct JsonRecord<app::SetupInput> {
  static constexpr std::string_view name = "SetupInput";
  static auto fields() {
    using R = app::SetupInput;
    // The quoted keys are separate from the C++ names: renaming a member leaves the JSON
    // unchanged, renaming a key changes it.
    return std::tuple{field("shop_name", &R::shop_name), field("address", &R::address),
                      field("phone", &R::phone),         field("owner_name", &R::owner_name),
                      field("owner_pin", &R::owner_pin), field("pharmacy_mode", &R::pharmacy_mode)};
  }
};

template <> struct JsonRecord<app::NewPerson> {
  static constexpr std::string_view name = "NewPerson";
  static auto fields() {
    using R = app::NewPerson;
    return std::tuple{field("name", &R::name), field("role", &R::role), field("pin", &R::pin)};
  }
};

template <> struct JsonRecord<app::PersonUpdate> {
  static constexpr std::string_view name = "PersonUpdate";
  static auto fields() {
    using R = app::PersonUpdate;
    // Unlike NewPerson, this lists an id and no pin, so a PIN has no key in an update.
    return std::tuple{field("id", &R::id), field("name", &R::name), field("role", &R::role),
                      field("active", &R::active)};
  }
};

}  // namespace vantolo::core
