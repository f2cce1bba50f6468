// Shared helpers of the command bodies: the registered App or its refusal, and replies made
// from an operation's result (null, one record, or a list of records).
#pragma once

#include <memory>
#include <vector>

#include "commands/dispatcher.hpp"

namespace vantolo::commands {

inline Outcome reply_null(core::Status s) {
  if (!s) return s.error();
  return ojson(nullptr);
}

// The app headers of the records written must come before this header: the writers are
// found by qualified name where this template is defined.
template <typename T>
ojson as_json(const T& v) {
  return app::to_json(v);
}

template <typename T>
Outcome reply_json(core::Result<T> r) {
  if (!r) return r.error();
  return as_json(*r);
}

template <typename T>
Outcome reply_list(core::Result<std::vector<T>> r) {
  if (!r) return r.error();
  ojson out = ojson::array();
  for (const auto& e : *r) out.push_back(as_json(e));
  return out;
}

}  // namespace vantolo::commands

// Binds `var` to the registered App, or returns the dispatcher's missing-state refusal.
#define VANTOLO_APP(var)                                                                        \
  auto var##_state = ctx.app();                                                                 \
  if (auto* var##_refusal = std::get_if<::vantolo::commands::Refusal>(&var##_state))            \
    return ::vantolo::commands::Outcome(*var##_refusal);                                        \
  ::vantolo::app::App& var = *std::get<std::shared_ptr<::vantolo::app::App>>(var##_state)
