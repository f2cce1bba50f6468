// The contract of the command table, as `vantolo --list-commands` prints it.
#include "commands/contract.hpp"

#include <algorithm>

namespace vantolo::commands {

namespace {

// The codes an error body can hold, one error of each kind asked for its own.
ojson error_codes() {
  using core::AppError;
  // Only code() is read from these, so the arguments are fillers. The list is kept by hand: a new
  // kind of error adds its code to the contract only once it is named here.
  const AppError kinds[] = {
      AppError::internal(),       AppError::invalid(""),   AppError::not_found("x"),
      AppError::signed_out(),     AppError::forbidden(),   AppError::needs_owner_pin(),
      AppError::wrong_pin(0),     AppError::pin_locked(0), AppError::offline(""),
      AppError::disconnected(""), AppError::db(0, ""),     AppError::io(""),
      AppError::key(""),
  };
  ojson codes = ojson::array();
  // Kinds may share a code; each code is listed once, where it is first met.
  for (const auto& e : kinds) {
    const std::string code(e.code());
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  }
  return codes;
}

ojson error_reasons() {
  ojson reasons = ojson::array();
  for (auto r : core::all_reasons())
    reasons.push_back(ojson{{"name", core::reason_name(r)}, {"code", core::reason_code(r)}});
  return reasons;
}

}  // namespace

ojson contract_json(std::span<const CommandRow> rows) {
  // Shared by all rows, so a record that several commands use is described once.
  ContractTypes types;
  ojson commands = ojson::array();
  for (const auto& row : rows) {
    // A row without a describe function still gets an entry, its arguments and result typed
    // "json".
    ojson described = row.describe ? row.describe(types) : ojson{{"args", ojson::array()}};
    ojson args = ojson::array();
    for (size_t i = 0; i < row.args.size(); ++i) {
      // Types pair with keys by position: for explain_close, ["text", "text"] goes to "id" and
      // "text". An argument with no described type falls back to "json".
      ojson type = i < described["args"].size() ? described["args"][i] : ojson("json");
      args.push_back(ojson{{"key", row.args[i].key}, {"type", std::move(type)}});
    }
    commands.push_back(ojson{{"name", row.name},
                             {"kind", contract_kind(row.kind)},
                             {"phones", row.phones},
                             {"args", std::move(args)},
                             {"upload", described.value("upload", false)},
                             {"result", described.value("result", ojson("json"))}});
  }
  // The types are moved out only here, after the loop, because each row may still add to them.
  return ojson{{"commands", std::move(commands)}, {"records", std::move(types.records)},
               {"enums", std::move(types.enums)}, {"unions", std::move(types.unions)},
               {"codes", error_codes()},          {"reasons", error_reasons()}};
}

}  // namespace vantolo::commands
