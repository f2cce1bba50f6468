// The phone command router: the rows that phones may reach, their arguments read the way a
// phone sends them, run against the phone session's own App; every other name gets one sentence.
#include <fmt/format.h>

#include <map>

#include "app/app.hpp"
#include "commands/dispatcher.hpp"
#include "exec/heap.hpp"

namespace vantolo::commands {

namespace {

constexpr std::string_view TILL_ONLY = "that works on a till, not in a phone's browser";
constexpr std::string_view NOT_UNDERSTOOD = "the request wasn't understood: {}";

core::AppError not_understood(std::string_view reader_text) {
  return core::AppError::invalid(fmt::format(fmt::runtime(NOT_UNDERSTOOD), reader_text));
}

// The rows whose `phones` flag is set, by exact name: the table is the one list.
const std::map<std::string, const CommandRow*, std::less<>>& phone_rows() {
  static const auto rows = [] {
    std::map<std::string, const CommandRow*, std::less<>> out;
    for (const auto& row : command_table()) {
      if (row.phones) out.emplace(std::string(row.name), &row);
    }
    return out;
  }();
  return rows;
}

// The shape of the argument record as a whole, before any key is read: an object, or an array
// of exactly one element per key (optional keys included).
std::optional<std::string> argument_shape_refusal(const CommandRow& row, const json& args) {
  if (args.is_object()) return std::nullopt;
  if (!args.is_array()) return core::invalid_type_text(args, "struct A");
  if (args.size() > row.args.size())
    return core::invalid_length_text(args.size(), "fewer elements in array");
  if (args.size() < row.args.size()) {
    return core::invalid_length_text(args.size(),
                                     fmt::format("struct A with {} elements", row.args.size()));
  }
  return std::nullopt;
}

}  // namespace

Outcome Context::refused(Refusal refusal) const {
  if (reading_ == Reading::Phone) return not_understood(refusal.text);
  return refusal;
}

namespace {

// A row's answer for a phone: a value, or JSON text already written with its keys sorted.
using PhoneAnswer = std::variant<json, std::shared_ptr<const std::string>>;

core::Result<PhoneAnswer> run_phone_row(const std::shared_ptr<app::App>& app, std::string_view name,
                                        json args) {
  const auto& rows = phone_rows();
  auto it = rows.find(name);
  if (it == rows.end()) return core::fail(core::AppError::invalid(std::string(TILL_ONLY)));
  const CommandRow& row = *it->second;

  // A row without arguments never looks at the value, whatever it is.
  if (!row.args.empty()) {
    if (auto refusal = argument_shape_refusal(row, args))
      return core::fail(not_understood(*refusal));
  }

  AppState state;
  state.manage(app);
  static const std::function<void()> no_restart;
  Call call{std::string(name), std::move(args), {}};
  Context ctx(row, call, state, no_restart, Reading::Phone);
  auto out = row.run(ctx);
  if (!out) return core::fail(core::AppError::internal());  // no phone row restarts the program
  if (auto* v = std::get_if<ojson>(&*out)) return PhoneAnswer(core::sorted(*v));
  if (auto* e = std::get_if<core::AppError>(&*out)) return core::fail(std::move(*e));
  if (auto* r = std::get_if<Refusal>(&*out)) return core::fail(not_understood(r->text));
  // The item list is answered as JSON text written straight from its views, for a phone with
  // its keys already in order.
  if (auto* r = std::get_if<RawReply>(&*out); r && r->content_type == JSON_CONTENT_TYPE)
    return PhoneAnswer(r->shared ? std::move(r->shared)
                                 : std::make_shared<const std::string>(std::move(r->bytes)));
  // Any other raw reply (the workbook) belongs to a row that phones never reach.
  return core::fail(core::AppError::invalid(std::string(TILL_ONLY)));
}

}  // namespace

core::Result<json> dispatch_phone_command(const std::shared_ptr<app::App>& app,
                                          std::string_view name, json args) {
  auto answer = VANTOLO_TRY(run_phone_row(app, name, std::move(args)));
  if (auto* v = std::get_if<json>(&answer)) return std::move(*v);
  auto parsed = core::parse_json(*std::get<std::shared_ptr<const std::string>>(answer));
  if (!parsed) return core::fail(core::AppError::internal());
  return std::move(*parsed);
}

core::Result<std::shared_ptr<const std::string>>
dispatch_phone_command_text(const std::shared_ptr<app::App>& app, std::string_view name,
                            json args) {
  auto answer = VANTOLO_TRY(run_phone_row(app, name, std::move(args)));
  if (auto* v = std::get_if<json>(&answer)) {
    auto text = std::make_shared<const std::string>(core::dump(*v));
    answer = json();
    // A long read's tree is free once written: given back, as the window's lane gives it back,
    // so each phone worker that once wrote a year's report does not keep its size.
    if (auto it = phone_rows().find(name);
        it != phone_rows().end() && it->second->kind == Kind::LongRead)
      exec::give_back_heap();
    return text;
  }
  return std::move(std::get<std::shared_ptr<const std::string>>(answer));
}

}  // namespace vantolo::commands
