-- 0024 Item list generation
-- A page keeps the item list with the stamps it has taken in, and asks only for the items stamped
-- above them. Stamps count on from the highest in the database, so after a backup is restored
-- they count on from the backup's and pass again numbers a page took from the records replaced:
-- its mark would look current and miss what the restore changed. The generation names the run of
-- stamps a mark belongs to. It is drawn at random when the program first opens a database with
-- none, and the copy a restore writes leaves it out, so the restored records start a generation of
-- their own; a mark of another generation is answered with the whole list. Kept by this till
-- alone, never synced; the row is made at start-up, so this step leaves the table empty.
CREATE TABLE item_list_generation (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  generation TEXT NOT NULL
);
