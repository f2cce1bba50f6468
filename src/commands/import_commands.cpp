// The two rows of the item import. They take the uploaded file itself, not JSON arguments, so
// their handler reads the raw body and the "x-file-name" header before the operation runs; both
// run as tasks and only on the till's own window.
#include "app/stock/import.hpp"
#include "commands/binder.hpp"
#include "commands/table.hpp"

namespace vantolo::commands {

namespace {

// The upload is read before anything else: a JSON body is refused even when nobody is signed in.
template <auto Op> std::optional<Outcome> run_upload(const Context& ctx) {
  auto a = ctx.app();
  if (auto* r = std::get_if<Refusal>(&a)) return Outcome(std::move(*r));
  const Call& call = ctx.call();
  const auto* raw = std::get_if<std::string>(&call.body);
  auto header = call.headers.find("x-file-name");
  auto file =
      app::read_uploaded_file(raw, header == call.headers.end() ? nullptr : &header->second);
  if (!file) return Outcome(std::move(file.error()));
  return detail::reply(Op(*std::get<0>(a), *file));
}

// The file is the call's body, so the row has no arguments; the contract says so.
template <auto Op> ojson describe_upload(ContractTypes& out) {
  return ojson{{"args", ojson::array()},
               {"upload", true},
               {"result", detail::describe_result<typename detail::Operation<Op>::Result>(out)}};
}

template <auto Op> CommandRow upload_row(std::string_view name) {
  return CommandRow{name, Kind::Task, false, {}, &run_upload<Op>, &describe_upload<Op>};
}

}  // namespace

void add_import_commands(std::vector<CommandRow>& rows) {
  rows.push_back(upload_row<app::import_preview>("import_preview"));
  rows.push_back(upload_row<app::import_commit>("import_commit"));
}

}  // namespace vantolo::commands
