// The backup commands: the drive list, the last backup, making, finding, checking and
// restoring backups. Window only: phones never reach them.
#include <memory>
#include <string>

#include "app/backup.hpp"
#include "commands/dispatcher.hpp"
#include "commands/reply.hpp"
#include "commands/table.hpp"

namespace vantolo::commands {

void add_backup_commands(std::vector<CommandRow>& rows) {
  using K = Kind;
  rows.push_back({"backup_drives", K::Immediate, false, [](const Context& ctx) -> std::optional<Outcome> {
    VANTOLO_APP(a);
    return reply_list(app::backup_drives(a));
  }});
  rows.push_back({"last_backup", K::Immediate, false, [](const Context& ctx) -> std::optional<Outcome> {
    VANTOLO_APP(a);
    return reply_json(app::last_backup(a));
  }});
  rows.push_back({"make_backup", K::Immediate, false, [](const Context& ctx) -> std::optional<Outcome> {
    VANTOLO_APP(a);
    VANTOLO_ARG(folder, ctx.args().get<std::string>("folder"));
    VANTOLO_ARG(password, ctx.args().get<std::string>("password"));
    auto path = app::make_backup(a, folder, password);
    if (!path) return Outcome(path.error());
    return Outcome(ojson(*path));
  }});
  rows.push_back({"find_backups", K::Immediate, false, [](const Context& ctx) -> std::optional<Outcome> {
    VANTOLO_APP(a);
    VANTOLO_ARG(folder, ctx.args().get<std::string>("folder"));
    return reply_list(app::find_backups(a, folder));
  }});
  rows.push_back({"check_backup", K::Immediate, false, [](const Context& ctx) -> std::optional<Outcome> {
    VANTOLO_APP(a);
    VANTOLO_ARG(path, ctx.args().get<std::string>("path"));
    VANTOLO_ARG(password, ctx.args().get<std::string>("password"));
    return reply_json(app::check_backup(a, path, password));
  }});
  rows.push_back({"restore_backup", K::Immediate, false, [](const Context& ctx) -> std::optional<Outcome> {
    VANTOLO_APP(a);
    VANTOLO_ARG(path, ctx.args().get<std::string>("path"));
    VANTOLO_ARG(password, ctx.args().get<std::string>("password"));
    return reply_json(app::restore_backup(a, path, password));
  }});
}

}  // namespace vantolo::commands
