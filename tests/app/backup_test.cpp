// Backups over real encrypted databases: the password and folder rules, the file's name,
// encryption and modes, the disk syncs of a backup, the last-backup record, finding, checking
// and the refusals of opening a backup, a damaged one included.
#include "app/backup/backup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/setup.hpp"
#include "app_fixture.hpp"
#include "db/keystore.hpp"
#include "db/migrations.hpp"
#include "db/query.hpp"
#include "db/restore_swap.hpp"
#include "support/file_modes.hpp"

// Every sync of the process goes through these while the test binary runs, the engine's
// included, so a test can count the syncs of one operation, and change a file on its way to
// the disk.
namespace {
std::atomic<int> g_syncs{0};
// When set, the next sync of a file whose name ends ".part" first flips one bit in the middle
// of it, as a faulty drive or file layer would, and clears this.
std::atomic<bool> g_flip_part_on_sync{false};

void flip_if_part(int fd) {
  char name[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), name, sizeof name - 1);
  if (n <= 5 || std::string_view(name, static_cast<size_t>(n)).substr(n - 5) != ".part") return;
  name[n] = '\0';
  if (!g_flip_part_on_sync.exchange(false)) return;
  const int rw = ::open(name, O_RDWR | O_CLOEXEC);
  struct stat st {};
  if (rw < 0 || ::fstat(rw, &st) != 0) std::abort();
  const off_t at = st.st_size / 2 + 1000;
  unsigned char b = 0;
  if (::pread(rw, &b, 1, at) != 1) std::abort();
  b ^= 0x10;
  if (::pwrite(rw, &b, 1, at) != 1) std::abort();
  ::close(rw);
}
}  // namespace
extern "C" int fsync(int fd) {
  g_syncs.fetch_add(1);
  if (g_flip_part_on_sync) flip_if_part(fd);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
  g_syncs.fetch_add(1);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace vantolo::app::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoFolder = "that drive or folder can't be found: is the flash drive in?";
constexpr const char* kWrongPassword =
    "the password is wrong, or this file is not a Vantolo backup";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string read_bytes(const fs::path& p, size_t n = std::string::npos) {
  std::string s = testing::read_file(p);
  return n == std::string::npos ? s : s.substr(0, n);
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

using testing::mode_of;
using testing::OpenUmask;

class BackupTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    app->with_data_dir(dir.path());
  }

  // A few rows a backup must carry: two items (one archived) and two sales (one deleted).
  void add_records() {
    auto g = shared->lock();
    auto shop = read_device_shop_id(g.conn());
    ASSERT_TRUE(shop && *shop);
    const std::string sql = fmt::format(
        "INSERT INTO items (id, shop_id, name, sell_price, created_at, updated_at, deleted_at) "
        "VALUES"
        " ('i1', '{0}', 'Rice', 500, 't', 't', NULL), ('i2', '{0}', 'Oil', 900, 't', 't', 'x');"
        "INSERT INTO sales (id, shop_id, receipt_no, user_id, device_id, business_date, subtotal,"
        " total, created_at, updated_at, deleted_at) VALUES"
        " ('s1', '{0}', 'A-1', '{1}', '{2}', '2027-01-15', 500, 500, '2027-01-15T10:00:00.000Z', "
        "'t', NULL),"
        " ('s2', '{0}', 'A-2', '{1}', '{2}', '2027-01-15', 900, 900, '2027-01-15T11:00:00.000Z', "
        "'t', 'x');",
        **shop, owner_id, shared->device_id());
    auto ran = g.conn().exec(sql);
    ASSERT_TRUE(ran) << ran.error().debug();
  }

  fs::path make(const std::string& password) {
    auto path = make_backup(*app, out.path().string(), password);
    EXPECT_TRUE(path) << (path ? "" : path.error().debug());
    return path ? fs::path(*path) : fs::path();
  }

  // Exports the live database straight to a file with the given user_version, as another
  // program version would have written it.
  fs::path export_with_version(int64_t version, const std::string& password) {
    fs::path p = out.path() / fmt::format("v{}.vantolobackup", version);
    auto g = shared->lock();
    auto s = export_encrypted_copy(g.conn(), p, password, version);
    EXPECT_TRUE(s) << (s ? "" : s.error().debug());
    return p;
  }

  vantolo::testing::TempDir out;
};

TEST(BackupRules, PasswordLengthIsCountedInCharacters) {
  const std::string too_short = "the backup password needs at least 8 characters";
  const std::string too_long = "the backup password is too long (100 characters at most)";
  struct Case {
    std::string password;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"", too_short},
      {"abcdefg", too_short},
      {"abcdefgh", ""},
      {repeat("a", 100), ""},
      {repeat("a", 101), too_long},
      {repeat("é", 7), too_short},  // 14 bytes, still 7 characters
      {repeat("é", 8), ""},
      {repeat("é", 100), ""},
      {repeat("é", 101), too_long},
      {"        ", ""},  // not trimmed
  };
  for (const auto& c : cases) {
    auto s = check_backup_password(c.password);
    if (c.refusal.empty()) {
      EXPECT_TRUE(s) << c.password;
    } else {
      ASSERT_FALSE(s) << c.password;
      EXPECT_EQ(s.error().kind(), core::AppError::Kind::Invalid);
      EXPECT_EQ(s.error().message(), c.refusal) << c.password;
    }
  }
}

TEST(BackupRules, FolderMustBeAnExistingDirectoryAfterTrimming) {
  vantolo::testing::TempDir tmp;
  const fs::path file = tmp.path() / "note.txt";
  write_text(file, "x");
  fs::create_symlink(tmp.path(), tmp.path() / "link");
  struct Case {
    std::string folder;
    bool ok;
  } cases[] = {
      {" \t" + tmp.path().string() + "\u00a0\n", true},
      {(tmp.path() / "link").string(), true},
      {"", false},
      {"   ", false},
      {(tmp.path() / "missing").string(), false},
      {file.string(), false},
  };
  for (const auto& c : cases) {
    auto r = check_backup_folder(c.folder);
    if (c.ok) {
      ASSERT_TRUE(r) << c.folder;
      EXPECT_EQ(fs::canonical(*r), fs::canonical(tmp.path()));
    } else {
      ASSERT_FALSE(r) << c.folder;
      EXPECT_EQ(r.error().message(), kNoFolder) << c.folder;
    }
  }
}

TEST(BackupRules, ShopNameIsCleanedForTheFileName) {
  struct Case {
    std::string name, cleaned;
  } cases[] = {
      {"Mama's Shop: 24/7", "Mamas Shop 247"},
      {"?!*/\\:", "Shop"},
      {"", "Shop"},
      {"J.K. Stores...", "J.K. Stores"},
      {"  Ñandú & Sons_-  ", "Ñandú & Sons_-"},
      {"محل العائلة", "محل العائلة"},
      {repeat("a", 50), repeat("a", 40)},
      {repeat("é", 50), repeat("é", 40)},
      {repeat("a", 39) + " bcd", repeat("a", 39) + " "},  // the cut keeps a space at its end
  };
  for (const auto& c : cases) EXPECT_EQ(clean_shop_name(c.name), c.cleaned) << c.name;

  std::tm local{};
  local.tm_year = 126, local.tm_mon = 2, local.tm_mday = 4, local.tm_hour = 15, local.tm_min = 30;
  EXPECT_EQ(backup_file_name("Kings", local), "Vantolo Kings 2026-03-04 1530.vantolobackup");
}

TEST_F(BackupTest, AuthorizeBackupAllowsANewComputerThenOnlyASignedInOwner) {
  EXPECT_TRUE(authorize_backup(*app));  // no shop yet, nobody signed in
  set_up_shop();
  EXPECT_TRUE(authorize_backup(*app));
  const std::string cashier = add("Sia", Role::Cashier, "5678");
  auto till = phone();
  EXPECT_EQ(authorize_backup(*till).error().code(), "signed_out");
  ASSERT_TRUE(sign_in(*till, cashier, "5678"));
  EXPECT_EQ(authorize_backup(*till).error().code(), "forbidden");
  sign_out(*app);
  EXPECT_EQ(authorize_backup(*app).error().code(), "signed_out");
}

TEST_F(BackupTest, MakeBackupRefusalsComeInOrderAndWriteNothing) {
  set_up_shop();
  write_text(out.path() / "file", "x");
  vantolo::testing::TempDir blocked;
  write_text(blocked.path() / "Vantolo backups", "a file in the folder's place");
  auto no_data_dir = phone();
  ASSERT_TRUE(sign_in(*no_data_dir, owner_id, "1234"));
  struct Case {
    App* through;
    std::string folder, password, code, message;
  } cases[] = {
      {app.get(), out.path().string(), "short", "invalid",
       "the backup password needs at least 8 characters"},
      {app.get(), "   ", "short", "invalid", "the backup password needs at least 8 characters"},
      {app.get(), out.path().string(), repeat("p", 101), "invalid",
       "the backup password is too long (100 characters at most)"},
      {no_data_dir.get(), out.path().string(), "password1", "invalid",
       "backups work on the computer, not on a phone"},
      {app.get(), "", "password1", "invalid", kNoFolder},
      {app.get(), (out.path() / "missing").string(), "password1", "invalid", kNoFolder},
      {app.get(), (out.path() / "file").string(), "password1", "invalid", kNoFolder},
      {app.get(), blocked.path().string(), "password1", "invalid",
       "couldn't write to that drive: is it full, or locked?"},
  };
  for (const auto& c : cases) {
    auto r = make_backup(*c.through, c.folder, c.password);
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error().code(), c.code) << c.folder;
    EXPECT_EQ(r.error().message(), c.message) << c.folder;
  }
  EXPECT_FALSE(fs::exists(out.path() / "Vantolo backups"));
  EXPECT_EQ(audit_count("backup.made"), 0);
  sign_out(*app);
  EXPECT_EQ(make_backup(*app, out.path().string(), "password1").error().code(), "signed_out");
}

TEST_F(BackupTest, BackupIsEncryptedAndOpensOnlyWithItsPasswordWhateverItsCharacters) {
  set_up_shop();
  add_records();
  // Each opening derives a key: one right and one wrong try per password, the wrong one the
  // near miss that the password's characters invite.
  struct Case {
    std::string password, near_miss;
  } cases[] = {
      {"it's a \"quote\"", "it's a \"quote\" "},  // not trimmed
      {"back\\slash\\'; DROP TABLE shops; --", "back\\slash\\'; DROP TABLE shops; -"},
      {"Ñandú ñoño 日本語 ✓", "Ñandú ñoño 日本語 "},  // one character less, of three bytes
      {std::string("nul\0inside", 10) + "!", "nul"},  // the password does not end at its NUL
  };
  for (const auto& c : cases) {
    const fs::path file = make(c.password);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.parent_path().filename(), "Vantolo backups");
    EXPECT_EQ(file.extension(), ".vantolobackup");
    EXPECT_NE(read_bytes(file, 16), std::string("SQLite format 3\0", 16));
    EXPECT_FALSE(fs::exists(fs::path(file).replace_extension("part")));

    // What check_backup runs, on one opening.
    auto opened = check_backup_file(file.string(), c.password);
    ASSERT_TRUE(opened) << opened.error().debug();
    EXPECT_EQ(db::schema_version(*opened).value(), db::SCHEMA_VERSION);
    auto summary = summarize_backup(*opened);
    ASSERT_TRUE(summary) << summary.error().debug();
    EXPECT_EQ(summary->shop_name, "Kings");
    EXPECT_EQ(summary->sales, 1);
    EXPECT_EQ(summary->items, 1);
    EXPECT_EQ(summary->last_sale, "2027-01-15T11:00:00.000Z");  // deleted sales count here

    for (const std::string& wrong : {std::string(""), c.near_miss}) {
      auto r = check_backup(*app, file.string(), wrong);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), kWrongPassword);
    }
  }
  EXPECT_EQ(audit_count("backup.made"), 4);
  EXPECT_NE(last_detail("backup.made").find("Vantolo backups"), std::string::npos);
}

TEST_F(BackupTest, BackupWithOneFlippedBitAnywhereIsRefusedByCheckAndRestore) {
  set_up_shop();
  add_records();
  const fs::path good = make("password1");
  const std::string bytes = read_bytes(good);
  constexpr size_t kPage = 4096;
  ASSERT_EQ(bytes.size() % kPage, 0u);
  ASSERT_GE(bytes.size(), 8 * kPage);
  const size_t pages = bytes.size() / kPage;
  struct Case {
    const char* where;
    size_t offset;
  } cases[] = {
      {"the salt", 3},
      {"the first page", 100},
      {"a middle page", (pages / 2) * kPage + 1000},
      {"the page before the last", (pages - 2) * kPage + 17},
      {"the last page's records", (pages - 1) * kPage + 200},
      {"the last page's code", bytes.size() - 10},
  };
  const fs::path damaged = out.path() / "damaged.vantolobackup";
  for (const auto& c : cases) {
    std::string flipped = bytes;
    flipped[c.offset] = static_cast<char>(flipped[c.offset] ^ 0x10);
    write_text(damaged, flipped);
    auto r = check_backup(*app, damaged.string(), "password1");
    ASSERT_FALSE(r) << c.where;
    EXPECT_EQ(r.error().message(), kWrongPassword) << c.where;
  }

  // Cut short by its last page: every page left is sound, but the records are not whole.
  write_text(damaged, bytes.substr(0, bytes.size() - kPage));
  auto cut = check_backup(*app, damaged.string(), "password1");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), kWrongPassword);

  // A restore refuses the damaged file before it writes anything.
  std::string flipped = bytes;
  flipped[(pages / 2) * kPage + 1000] ^= 0x10;
  write_text(damaged, flipped);
  auto restored = restore_backup(*app, damaged.string(), "password1");
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(), kWrongPassword);
  EXPECT_FALSE(fs::exists(dir.path() / "vantolo.restored.db"));
  EXPECT_FALSE(fs::exists(dir.path() / "vantolo.restored.part"));
  EXPECT_EQ(audit_count("backup.restored"), 0);

  EXPECT_TRUE(check_backup(*app, good.string(), "password1"));
}

TEST_F(BackupTest, BackupChangedOnItsWayToTheDiskIsRemovedAndTheOwnerToldWhy) {
  set_up_shop();
  add_records();
  g_flip_part_on_sync = true;
  auto refused = make_backup(*app, out.path().string(), "password1");
  ASSERT_FALSE(g_flip_part_on_sync) << "the copy was never synced under its partial name";
  ASSERT_FALSE(refused) << "a changed copy was kept as " << *refused;
  EXPECT_EQ(refused.error().kind(), core::AppError::Kind::Invalid);
  EXPECT_EQ(refused.error().message(),
            "the backup could not be read back correctly, so it was removed: try again, or "
            "choose another drive or folder");
  // Neither the partial copy nor a backup under its final name is left, and nothing says
  // a backup was made.
  EXPECT_TRUE(fs::is_empty(out.path() / "Vantolo backups"));
  EXPECT_FALSE(fs::exists(dir.path() / "last-backup.json"));
  EXPECT_EQ(audit_count("backup.made"), 0);

  // The next backup, untouched, is kept and restores.
  const fs::path good = make("password1");
  EXPECT_TRUE(fs::exists(good));
  EXPECT_EQ(audit_count("backup.made"), 1);
  auto restored = restore_backup(*app, good.string(), "password1");
  ASSERT_TRUE(restored) << restored.error().debug();
  EXPECT_EQ(restored->sales, 1);
  EXPECT_EQ(restored->items, 1);
  EXPECT_TRUE(fs::exists(dir.path() / "vantolo.restored.db"));
}

TEST_F(BackupTest, BackupAndRestoreSyncTheDiskAFewTimesAndWriteFilesForThisUserAlone) {
  OpenUmask umask;
  set_up_shop();
  add_records();
  g_syncs = 0;
  const fs::path file = make("password1");
  // The copy and its folder, the last-backup record and its folder, the audit entry's commit:
  // never one commit per copied table.
  EXPECT_LE(g_syncs.load(), 8);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "last-backup.json"), 0600u);

  g_syncs = 0;
  auto restored = restore_backup(*app, file.string(), "password1");
  ASSERT_TRUE(restored) << restored.error().debug();
  EXPECT_LE(g_syncs.load(), 8);
  EXPECT_EQ(mode_of(dir.path() / "vantolo.restored.db"), 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "vantolo.restored.part"));
}

// Restored records count the item list's stamps on from the backup's, past the numbers pages
// took from the records they replace: they start a generation of their own at their first start,
// a new one at each restore of the same backup, and a plain start keeps it.
TEST_F(BackupTest, RestoredRecordsStartAListGenerationOfTheirOwnThatAPlainStartKeeps) {
  set_up_shop();
  const fs::path file = make("password1");
  int starts = 0;
  // The program ends and starts again over its data folder, a waiting restore swapped in first.
  const auto start_again = [&]() -> std::string {
    app.reset();
    shared.reset();
    auto swapped = db::swap_in_restore(dir.path(), kStart + ++starts);
    EXPECT_TRUE(swapped) << swapped.error().debug();
    auto opened = AppShared::open(testing::make_test_db(dir.path()), clock);
    EXPECT_TRUE(opened) << opened.error().debug();
    if (!opened) return "";
    shared = *opened;
    app = App::for_till(shared);
    app->with_data_dir(dir.path());
    EXPECT_TRUE(sign_in(*app, owner_id, "1234"));
    return shared->list_generation();
  };
  std::vector<std::string> seen = {shared->list_generation()};
  ASSERT_EQ(seen[0].size(), 32u);
  EXPECT_EQ(start_again(), seen[0]) << "a plain start drew another generation";
  for (int restore = 1; restore <= 2; ++restore) {
    SCOPED_TRACE(restore);
    auto restored = restore_backup(*app, file.string(), "password1");
    ASSERT_TRUE(restored) << restored.error().debug();
    // The running program keeps its records, and their generation, until it starts again.
    EXPECT_EQ(shared->list_generation(), seen.back());
    const std::string now = start_again();
    ASSERT_EQ(now.size(), 32u);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), now), 0) << now << " came before";
    seen.push_back(now);
    EXPECT_EQ(start_again(), now) << "a plain start drew another generation";
  }
}

// A restore brings back the unseen record as these records last knew it for every sale they
// hold: a receipt seen or shown since the backup is never named again as never reached, one never
// shown stays named, and a sale these records do not hold keeps the backup's word.
TEST_F(BackupTest, ARestoreNamesAsUnseenWhatTheseRecordsLastKnewOfEachSale) {
  set_up_shop();
  add_records();
  const auto exec_live = [&](const std::string& sql) {
    auto g = shared->lock();
    auto ran = g.conn().exec(sql);
    ASSERT_TRUE(ran) << ran.error().debug();
  };
  const auto unseen_rows = [&] {
    auto g = shared->lock();
    auto rows = db::query_all<std::string>(
        g.conn(), "SELECT sale_id || ' ' || shown FROM unseen_sales ORDER BY sale_id");
    EXPECT_TRUE(rows) << rows.error().debug();
    return rows ? *rows : std::vector<std::string>{};
  };
  std::string sales;
  for (int i = 3; i <= 6; ++i) {
    sales += fmt::format(
        "INSERT INTO sales (id, shop_id, receipt_no, user_id, device_id, business_date, "
        "subtotal, total, created_at, updated_at) SELECT 's{0}', shop_id, 'A-{0}', user_id, "
        "device_id, business_date, 500, 500, created_at, updated_at FROM sales WHERE id = 's1';",
        i);
  }
  exec_live(sales);
  // At the backup s1 to s5 are unseen, s4 shown already; s6 has no row.
  exec_live("INSERT INTO unseen_sales (sale_id, user_id, business_date, shown) SELECT id, "
            "user_id, business_date, id = 's4' FROM sales WHERE id IN ('s1', 's2', 's3', 's4', "
            "'s5')");
  const fs::path file = make("password1");
  // After it: s1 seen, s2 shown, s3 and s4 as they were; s5 gone from these records, which then
  // know nothing of it; s6 named here by an earlier version's list of sales cut off.
  exec_live(
      "DELETE FROM unseen_sales WHERE sale_id = 's1'; UPDATE unseen_sales SET shown = 1 "
      "WHERE sale_id = 's2'; DROP TRIGGER sales_no_delete; DELETE FROM sales WHERE id = 's5'; "
      "INSERT INTO unseen_sales (sale_id, user_id, "
      "business_date) SELECT id, user_id, business_date FROM sales WHERE id = 's6'");
  ASSERT_EQ(unseen_rows(), (std::vector<std::string>{"s2 1", "s3 0", "s4 1", "s6 0"}));

  auto restored = restore_backup(*app, file.string(), "password1");
  ASSERT_TRUE(restored) << restored.error().debug();
  app.reset();
  shared.reset();
  auto swapped = db::swap_in_restore(dir.path(), kStart + 1);
  ASSERT_TRUE(swapped) << swapped.error().debug();
  auto opened = AppShared::open(testing::make_test_db(dir.path()), clock);
  ASSERT_TRUE(opened) << opened.error().debug();
  shared = *opened;
  app = App::for_till(shared);
  EXPECT_EQ(unseen_rows(), (std::vector<std::string>{"s2 1", "s3 0", "s4 1", "s5 0", "s6 0"}));
}

// Records without a generation (as a restore leaves them) that refuse its row still start, each
// run on a generation of its own that no earlier mark holds; the next start that can store one
// keeps it.
TEST_F(BackupTest, AListGenerationThatCannotBeStoredIsDrawnForTheRunAlone) {
  std::vector<std::string> seen = {shared->list_generation()};
  app.reset();
  shared.reset();
  {
    auto db = testing::make_test_db(dir.path());
    ASSERT_TRUE(db.exec("DELETE FROM item_list_generation"));
  }
  const auto start = [&](bool writable) -> std::string {
    auto db = testing::make_test_db(dir.path());
    if (!writable) EXPECT_TRUE(db.exec("PRAGMA query_only = 1"));
    auto opened = AppShared::open(std::move(db), clock);
    EXPECT_TRUE(opened) << opened.error().debug();
    return opened ? (*opened)->list_generation() : "";
  };
  for (const bool writable : {false, false, true}) {
    const std::string now = start(writable);
    EXPECT_EQ(now.size(), 32u);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), now), 0) << now << " came before";
    seen.push_back(now);
  }
  EXPECT_EQ(start(true), seen.back());
}

TEST_F(BackupTest, SecondBackupInTheSameMinuteKeepsTheFirstAndLeftoverPartsOfAnyMinuteGo) {
  set_up_shop();
  const fs::path first = make("password1");
  const fs::path backups = first.parent_path();
  // Left by backups cut off in other minutes (one of a shop name since changed), and the
  // user's own files that only look alike.
  const std::vector<fs::path> leftovers = {
      backups / "Vantolo Kings 2020-01-01 0900.part",
      backups / "Vantolo Old Name 2026-12-31 2359 (3).part",
      fs::path(first).replace_extension("part"),
  };
  const std::vector<fs::path> others = {
      backups / "notes.part",
      backups / "Vantolo Kings.part",
      backups / "vantolo kings 2020-01-01 0900.part",
      backups / "Vantolo Kings 2020-01-01 0900.part.txt",
      backups / "Vantolo Kings 2020-01-01 09000.part",
      out.path() / "Vantolo Kings 2020-01-01 0900.part",
  };
  for (const auto& p : leftovers) write_text(p, "left by a backup that was cut off");
  for (const auto& p : others) write_text(p, "the user's own");
  clock->advance(20);
  const fs::path second = make("password2");
  clock->advance(20);
  const fs::path third = make("password3");
  EXPECT_EQ(second, backups / (first.stem().string() + " (2).vantolobackup"));
  EXPECT_EQ(third, backups / (first.stem().string() + " (3).vantolobackup"));
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : others) EXPECT_TRUE(fs::exists(p)) << p;
  // Each answer named a backup that is still there, under its own password.
  EXPECT_TRUE(check_backup(*app, first.string(), "password1"));
  EXPECT_TRUE(check_backup(*app, second.string(), "password2"));
  EXPECT_TRUE(check_backup(*app, third.string(), "password3"));
  auto found = find_backups(*app, out.path().string());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 3u);
  const fs::path latest = third;

  auto last = last_backup(*app);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->path, latest.string());
  EXPECT_EQ(last->at, clock->now_iso());
  EXPECT_EQ(read_bytes(dir.path() / "last-backup.json"),
            fmt::format(R"({{"at":"{}","path":"{}"}})", clock->now_iso(), latest.string()));
}

TEST_F(BackupTest, LastBackupAnswersNullsForAMissingOrUnusableFile) {
  set_up_shop();
  const fs::path file = dir.path() / "last-backup.json";
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    std::optional<std::string> at, path;
  } cases[] = {
      {std::nullopt, {}, {}},
      {"", {}, {}},
      {"[]", {}, {}},
      {"{not json", {}, {}},
      {R"({"at":5})", {}, {}},
      {R"({"path":"/x/y.vantolobackup","extra":1})", {}, "/x/y.vantolobackup"},
      {R"({"at":"2027-01-15T00:00:00.000Z","path":null})", "2027-01-15T00:00:00.000Z", {}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(file, ec);
    if (c.content) write_text(file, *c.content);
    auto r = last_backup(*app);
    ASSERT_TRUE(r) << c.content.value_or("(none)");
    EXPECT_EQ(r->at, c.at) << c.content.value_or("(none)");
    EXPECT_EQ(r->path, c.path) << c.content.value_or("(none)");
    EXPECT_EQ(to_json(*r).dump().substr(0, 5), R"({"at")");
  }
}

TEST_F(BackupTest, OpeningABackupRefusesWhatIsNotAUsableBackup) {
  // Made before set-up: a database with no shop in it.
  const fs::path no_shop = export_with_version(db::SCHEMA_VERSION, "password1");
  set_up_shop();
  const fs::path newer = export_with_version(db::SCHEMA_VERSION + 1, "password1");
  const fs::path unversioned = export_with_version(0, "password1");
  const fs::path older = export_with_version(7, "password1");
  const fs::path plain = out.path() / "plain.vantolobackup";
  write_text(plain, "just some text, not a database");
  struct Case {
    fs::path path;
    std::string message;  // empty: accepted
  } cases[] = {
      {newer,
       "this backup was made by a newer version of Vantolo: install the latest version first"},
      {unversioned, kWrongPassword},
      {plain, kWrongPassword},
      {dir.path() / "vantolo.db", kWrongPassword},  // the till's own database, another key
      {no_shop, "this backup has no shop in it"},
      {out.path(), "that backup file is not there any more (was the drive taken out?)"},
      {out.path() / "gone.vantolobackup",
       "that backup file is not there any more (was the drive taken out?)"},
      {older, ""},
  };
  for (const auto& c : cases) {
    auto r = check_backup(*app, c.path.string(), "password1");
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.message) << c.path;
    }
  }
}

TEST_F(BackupTest, FindBackupsListsBothFoldersNewestFirstByExactExtension) {
  set_up_shop();
  const fs::path sub = out.path() / "Vantolo backups";
  fs::create_directories(sub);
  const auto base = fs::file_time_type::clock::now();
  struct File {
    fs::path path;
    int age_seconds;
  } files[] = {
      {out.path() / "old.vantolobackup", 300},
      {sub / "newest.vantolobackup", 10},
      {sub / "middle.vantolobackup", 100},
      {sub / "upper.VANTOLOBACKUP", 5},
      {sub / "cut.part", 5},
      {out.path() / ".vantolobackup", 5},
      {out.path() / "other.txt", 5},
  };
  for (const auto& f : files) {
    write_text(f.path, "12345");
    fs::last_write_time(f.path, base - std::chrono::seconds(f.age_seconds));
  }
  auto found = find_backups(*app, "  " + out.path().string() + " ");
  ASSERT_TRUE(found) << found.error().debug();
  std::vector<std::string> names;
  for (const auto& f : *found) names.push_back(f.file_name);
  EXPECT_EQ(names, (std::vector<std::string>{"newest.vantolobackup", "middle.vantolobackup",
                                             "old.vantolobackup"}));
  EXPECT_EQ((*found)[0].path, (sub / "newest.vantolobackup").string());
  EXPECT_EQ((*found)[0].size, 5u);
  EXPECT_GT((*found)[0].modified, (*found)[2].modified);
  EXPECT_EQ(find_backups(*app, (out.path() / "nope").string()).error().message(), kNoFolder);
}

// A stop while a backup or a restore still copies (a slow stick) gives it up between the pages
// it writes: its partial file goes, its caller is told it was not finished, and nothing of it
// takes a name.
TEST_F(BackupTest, ACopyUnderWayAtAStopIsGivenUpBetweenItsPagesAndNamesNothing) {
  set_up_shop();
  {
    // Enough pages that the copy is still being written when the stop comes.
    auto g = shared->lock();
    auto ran = g.conn().exec(
        "CREATE TABLE filler (b BLOB);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
        "INSERT INTO filler SELECT randomblob(4000) FROM n;");
    ASSERT_TRUE(ran) << ran.error().debug();
  }
  const fs::path whole = make("password1");
  const auto whole_size = fs::file_size(whole);
  ASSERT_GT(whole_size, 40u << 20);
  fs::remove(whole);
  const fs::path backups = whole.parent_path();
  const auto size_of = [](const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
  };
  const auto part_in = [&](const fs::path& folder) {
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(folder, ec))
      if (f.path().extension() == ".part") return f.path();
    return fs::path();
  };
  // Stops once the copy under way has written its first megabyte, holding the copy open to see
  // how much more it writes after the stop.
  struct Seen {
    fs::path part;
    int fd = -1;
  };
  const auto stop_when_copying = [&](const fs::path& folder) {
    Seen seen;
    for (int i = 0; i < 20000; ++i) {
      seen.part = part_in(folder);
      if (!seen.part.empty() && size_of(seen.part) > (1u << 20)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!seen.part.empty()) seen.fd = ::open(seen.part.c_str(), O_RDONLY | O_CLOEXEC);
    stop_copies_under_way();
    return seen;
  };

  struct Case {
    const char* what;
    bool restore;
  };
  for (const Case c : {Case{"backup", false}, Case{"restore", true}}) {
    SCOPED_TRACE(c.what);
    const fs::path source = c.restore ? make("password1") : fs::path();
    clock->advance(60);
    std::optional<core::AppError> answer;
    std::thread copying([&] {
      if (c.restore) {
        auto r = restore_backup(*app, source.string(), "password1");
        if (!r) answer = r.error();
      } else {
        auto r = make_backup(*app, out.path().string(), "password1");
        if (!r) answer = r.error();
      }
    });
    const Seen seen = stop_when_copying(c.restore ? dir.path() : backups);
    const fs::path& part = seen.part;
    copying.join();
    let_copies_begin_again();
    ASSERT_GE(seen.fd, 0) << "no copy was seen under way";
    struct stat written {};
    ASSERT_EQ(::fstat(seen.fd, &written), 0);
    ::close(seen.fd);
    EXPECT_LT(static_cast<uintmax_t>(written.st_size), whole_size / 2)
        << "the copy was written on to its end after the stop";
    ASSERT_TRUE(answer) << "the copy went on to its end";
    EXPECT_EQ(answer->message(), not_finished_at_stop(c.restore).message());
    EXPECT_FALSE(fs::exists(part)) << part;
    if (c.restore) {
      EXPECT_FALSE(fs::exists(dir.path() / db::RESTORED_FILE));
      EXPECT_FALSE(fs::exists(dir.path() / db::RESTORED_PART_FILE));
    } else {
      EXPECT_EQ(part_in(backups), fs::path());
      std::error_code ec;
      int named = 0;
      for (const auto& f : fs::directory_iterator(backups, ec))
        named += f.path().extension() == ".vantolobackup";
      EXPECT_EQ(named, 0);
    }
    if (!source.empty()) fs::remove(source);
  }
  // Copies begin again once the stop is called off.
  EXPECT_TRUE(fs::exists(make("password1")));
}

}  // namespace
}  // namespace vantolo::app::test
