// The rows of the backup commands: the drive list, the last backup, making, finding, checking
// and restoring backups. Window only: phones never reach them. The four that work on backup
// files read or write a whole database's worth of a drive: they are answered in the backups'
// lane, one at a time, beside the command thread.
#include "app/backup/backup.hpp"
#include "commands/binder.hpp"
#include "commands/table.hpp"

namespace vantolo::commands {

void add_backup_commands(std::vector<CommandRow>& rows) {
  using enum Kind;
  using enum Reach;
  using std::string;
  rows.insert(
      rows.end(),
      {
          command<app::backup_drives>("backup_drives", Immediate, WindowOnly),
          command<app::last_backup>("last_backup", Immediate, WindowOnly),
          command<app::make_backup>("make_backup", Backup, WindowOnly, arg<string>("folder"),
                                    arg<string>("password")),
          command<app::find_backups>("find_backups", Backup, WindowOnly, arg<string>("folder")),
          command<app::check_backup>("check_backup", Backup, WindowOnly, arg<string>("path"),
                                     arg<string>("password")),
          command<app::restore_backup>("restore_backup", Backup, WindowOnly, arg<string>("path"),
                                       arg<string>("password")),
      });
}

}  // namespace vantolo::commands
