// The rows of the backup commands: the drive list, the last backup, making, finding, checking
// and restoring backups. Window only: phones never reach them. The four that work on backup
// files read or write a whole database's worth of a drive: they are answered in the backups'
// lane, one at a time, beside the command thread.
#include "app/backup/backup.hpp"
#include "commands/binder.hpp"
#include "commands/table.hpp"

namespace vantolo::commands {

namespace {

// A restore refuses every write from the moment it is sent, not only once its turn on the lane
// comes and its file has been checked: a sale sent meanwhile is never answered as saved and then
// set aside at the restart. A restore that fails lets writes through again.
CommandRow restore_row() {
  using std::string;
  CommandRow row = command<app::restore_backup>("restore_backup", Kind::Backup, Reach::WindowOnly,
                                                arg<string>("path"), arg<string>("password"));
  row.hold = &app::hold_writes_for_restore;
  return row;
}

}  // namespace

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
          restore_row(),
      });
}

}  // namespace vantolo::commands
