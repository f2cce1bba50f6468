// Opening passphrase files read-only, proving their pages, and the one export that writes
// every encrypted copy (backups and restores).
#include "db/passphrase.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

// sqlite3_key_v2 is declared only for builds with the codec (SQLITE_HAS_CODEC, set for the
// whole module so that every file sees the same declarations).
#include <sqlcipher/sqlite3.h>

#include "core/hex.hpp"
#include "db/sealed_pages.hpp"
#include "platform/threads.hpp"

namespace vantolo::db {

namespace fs = std::filesystem;

namespace {

AppError errno_error(int err) { return AppError::io(std::strerror(err)); }

// A "file:" name for `p` with `query` ("mode=ro", "vfs=…") after it.
std::string file_uri(const fs::path& p, std::string_view query) {
  std::error_code ec;
  fs::path full = fs::absolute(p, ec);
  if (ec) full = p;
  std::string out = "file:";
  for (unsigned char c : full.string()) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return fmt::format("{}?{}", out, query);
}

// Damage shows as these codes while the pages are read; anything else is a failure to read.
bool is_damage(const AppError& e) {
  if (e.kind() != AppError::Kind::Db) return false;
  switch (e.db_failure().code & 0xff) {
  case SQLITE_IOERR:
  case SQLITE_NOMEM:
  case SQLITE_FULL:
  case SQLITE_CANTOPEN:
  case SQLITE_BUSY:
    return false;
  default:
    return true;
  }
}

AppError current_error(sqlite3* h) {
  return core::error_from_db(sqlite3_extended_errcode(h), sqlite3_errmsg(h));
}

// Runs a pragma and collects its rows' first column; the pragma's own failure is answered.
Result<std::vector<std::string>> pragma_rows(Db& conn, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(conn.raw(), sql, -1, &st, nullptr) != SQLITE_OK) {
    AppError e = current_error(conn.raw());
    sqlite3_finalize(st);
    return core::fail(std::move(e));
  }
  std::vector<std::string> rows;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    rows.emplace_back(text ? text : "");
  }
  AppError e = current_error(conn.raw());
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return core::fail(std::move(e));
  return rows;
}

// An empty file of mode 0600 for the engine to fill: the engine would make it 0644 less the
// umask, and its journal takes the same mode. A drive without modes refuses the chmod: that
// is no failure.
Status make_private_file(const fs::path& target) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(errno_error(errno));
  (void)::fchmod(fd, 0600);
  if (::close(fd) != 0) return core::fail(errno_error(errno));
  return {};
}

Status sync_path(const fs::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return core::fail(errno_error(errno));
  Status s;
  if (::fsync(fd) != 0) s = core::fail(errno_error(errno));
  ::close(fd);
  return s;
}

// Syncs a finished copy and drops its pages from the page cache: the read-back that follows
// must read what the drive holds, so that a drive that loses or changes what it was given (a
// failing or fake-capacity stick) fails it. Pages the drive has are clean after the sync, so
// the cache lets them all go.
Status sync_and_uncache(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::fail(errno_error(errno));
  Status s;
  if (::fsync(fd) != 0) s = core::fail(errno_error(errno));
  if (s) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  return s;
}

// Attaches `name` (a file's absolute name, or a "file:" name) as "backup", keyed with `key`
// (no key: a file the engine writes in the clear).
Status attach_target(Db& conn, const std::string& name, std::string_view key) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(conn.raw(), "ATTACH DATABASE ?1 AS backup KEY ?2", -1, &st, nullptr) !=
      SQLITE_OK) {
    AppError e = current_error(conn.raw());
    sqlite3_finalize(st);
    return core::fail(std::move(e));
  }
  sqlite3_bind_text64(st, 1, name.data(), name.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  sqlite3_bind_text64(st, 2, key.data(), key.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  const int rc = sqlite3_step(st);
  AppError e = current_error(conn.raw());
  sqlite3_clear_bindings(st);  // drop the bound key
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return core::fail(std::move(e));
  return {};
}

// Fills the attached "backup" with everything the main database holds and detaches it.
Status export_into_attached(Db& conn, int64_t version, std::string_view on_copy) {
  // No journal and no syncs while the copy is written: a copy cut off by a crash is thrown
  // away anyway, and one transaction spares a commit per copied table. The caller syncs the
  // file once, before it gives it its name.
  Status copied = conn.exec("PRAGMA backup.journal_mode = OFF;"
                            "PRAGMA backup.synchronous = OFF;"
                            "BEGIN;"
                            "SELECT sqlcipher_export('backup');");
  if (copied) copied = conn.exec(fmt::format("PRAGMA backup.user_version = {};", version));
  if (copied && !on_copy.empty()) copied = conn.exec(on_copy);
  if (copied) copied = conn.exec("COMMIT;");
  if (!copied && conn.in_transaction()) (void)conn.exec("ROLLBACK;");
  Status detached = conn.exec("DETACH DATABASE backup;");
  if (!copied) return copied;
  return detached;
}

}  // namespace

Result<std::optional<Db>> open_with_passphrase(const fs::path& file, std::string_view passphrase) {
  // Read-only main file on a connection that may still create other files: restoring
  // attaches its new database to this connection.
  auto opened = VANTOLO_TRY(Db::open(file_uri(file, "mode=ro")));
  Db conn = std::move(opened);
  (void)conn.exec("PRAGMA cipher_log_source = NONE;");
  // The passphrase goes to the engine as bytes, never spliced into SQL: any character works.
  const int n = static_cast<int>(std::min<size_t>(passphrase.size(), INT_MAX));
  // The engine refuses only an empty key, which opens nothing of ours.
  if (sqlite3_key_v2(conn.raw(), "main", passphrase.data(), n) != SQLITE_OK)
    return std::optional<Db>();
  if (!conn.query_int("SELECT count(*) FROM sqlite_master")) return std::optional<Db>();
  return std::optional<Db>(std::move(conn));
}

namespace {

// Each page's code: a flipped bit anywhere fails it.
Result<bool> page_codes_sound(Db& conn) {
  auto codes = pragma_rows(conn, "PRAGMA cipher_integrity_check");
  if (!codes) return is_damage(codes.error()) ? Result<bool>(false) : core::fail(codes.error());
  return codes->empty();
}

// Whether walking the tree reads every page of the file: true when no page is free, since then
// each page is a page of a table or an index, an overflow page or the first page. The engine
// proves each page's code as it reads the page in, so then one walk proves both the codes and
// the tree, reading each page once. A new copy (made by the export) has no free page.
Result<bool> tree_reads_every_page(Db& conn) {
  auto free_pages = conn.query_int("PRAGMA freelist_count");
  if (!free_pages)
    return is_damage(free_pages.error()) ? Result<bool>(false) : core::fail(free_pages.error());
  return free_pages->value_or(0) == 0;
}

// The tree: what the codes cannot find, such as a file cut short at a page boundary.
Result<bool> tree_sound(Db& conn) {
  auto tree = pragma_rows(conn, "PRAGMA quick_check");
  if (!tree) return is_damage(tree.error()) ? Result<bool>(false) : core::fail(tree.error());
  return tree->size() == 1 && tree->front() == "ok";
}

// Reads `file` from its start to its end in large pieces, until the end or `stop`, to fill the
// page cache ahead of a tree walk beside it. The walk reads one page at a time in the trees'
// order, which a drive serves several times slower than one pass from start to end; so the
// drive is read once, in order, and the walk finds its pages in memory. Whatever fails here
// the walk meets again on its own reads.
void read_through(const fs::path& file, const std::atomic<bool>& stop) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  constexpr size_t kPiece = size_t{1} << 20;
  std::vector<char> piece(kPiece);
  off_t at = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    const ssize_t n = ::pread(fd, piece.data(), kPiece, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
  }
  ::close(fd);
}

// Runs `walk` while another thread reads `file` through (no thread to be had: the walk alone).
template <typename F> std::invoke_result_t<F&> walk_reading_through(const fs::path& file, F walk) {
  std::atomic<bool> stop{false};
  // The reader reads `stop`: it is joined before it goes, whichever way this is left.
  struct Joined {
    std::atomic<bool>& stop;
    std::thread t;
    ~Joined() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } reader{stop, {}};
  try {
    reader.t = platform::spawn_named_thread("vantolo-read-through",
                                            [&file, &stop] { read_through(file, stop); });
  } catch (const std::system_error&) {
  }
  return walk();
}

}  // namespace

Result<bool> every_page_sound(Db& conn) {
  auto one_pass = VANTOLO_TRY(tree_reads_every_page(conn));
  if (!one_pass) {
    auto codes = VANTOLO_TRY(page_codes_sound(conn));
    if (!codes) return false;
  }
  return tree_sound(conn);
}

Result<bool> every_page_sound(Db& conn, const fs::path& file, std::string_view passphrase) {
  auto one_pass = VANTOLO_TRY(tree_reads_every_page(conn));
  if (one_pass) {
    return walk_reading_through(file, [&]() -> Result<bool> {
      try {
        return tree_sound(conn);
      } catch (const std::exception& e) {
        return core::fail(AppError::io(e.what()));
      }
    });
  }
  // Free pages hold nothing the tree reaches: their codes are read on a second connection, on
  // a thread of its own, while this one walks the tree.
  Result<bool> codes = false;
  auto read_codes = [&] {
    try {
      auto other = open_with_passphrase(file, passphrase);
      if (!other)
        codes = core::fail(other.error());
      else if (!*other)
        codes = false;  // the file changed since it was first opened
      else
        codes = page_codes_sound(**other);
    } catch (const std::exception& e) {
      codes = core::fail(AppError::io(e.what()));
    }
  };
  // The reader reads `codes` and the file: it is joined before either goes, whichever way this
  // function is left.
  struct Joined {
    std::thread t;
    ~Joined() {
      if (t.joinable()) t.join();
    }
  } reader;
  try {
    reader.t = platform::spawn_named_thread("vantolo-page-codes", read_codes);
  } catch (const std::system_error&) {
    return every_page_sound(conn);  // no thread to be had: one read after the other
  }
  Result<bool> tree = false;
  try {
    tree = tree_sound(conn);
  } catch (const std::exception& e) {
    tree = core::fail(AppError::io(e.what()));
  }
  reader.t.join();
  // Answered as the reads one after the other answer: the codes first.
  if (!codes || !*codes) return codes;
  return tree;
}

Status export_encrypted_copy(Db& conn, const fs::path& target, std::string_view key,
                             int64_t version, std::string_view on_copy) {
  VANTOLO_TRY(make_private_file(target));
  std::error_code ec;
  fs::path full = fs::absolute(target, ec);
  // An absolute name: a relative one beginning "file:" would be read as a URI.
  VANTOLO_TRY(attach_target(conn, ec ? target.string() : full.string(), key));
  VANTOLO_TRY(export_into_attached(conn, version, on_copy));
  return sync_and_uncache(target);
}

Status copy_under_passphrase(Db& conn, const fs::path& target, std::string_view passphrase,
                             int64_t version) {
  auto alike = VANTOLO_TRY(engine_seals_pages_alike(conn));
  if (!alike) return export_encrypted_copy(conn, target, passphrase, version);
  VANTOLO_TRY(make_private_file(target));
  // The copy is attached in the clear through the sealing layer, which encrypts each page on
  // its way to the file; its pages are laid out as the passphrase file's, room for the IV and
  // code at each page's end.
  VANTOLO_TRY(with_sealed_file(passphrase, [&](const char* vfs) -> Status {
    VANTOLO_TRY(attach_target(conn, file_uri(target, fmt::format("vfs={}", vfs)), ""));
    if (Status laid_out = lay_out_for_sealing(conn, "backup"); !laid_out) {
      (void)conn.exec("DETACH DATABASE backup;");
      return laid_out;
    }
    return export_into_attached(conn, version, {});
  }));
  return sync_and_uncache(target);
}

Status copy_under_own_key(Db& conn, const fs::path& target) {
  const auto& kept = conn.kept_key();
  if (kept.empty())
    return core::fail(AppError::db(SQLITE_MISUSE, "the database has no key to copy it under"));
  VANTOLO_TRY(make_private_file(target));
  auto opened = Db::open(target);
  if (!opened) return core::fail(opened.error());
  Db copy = std::move(*opened);
  std::string key = "x'" + core::hex_encode(kept) + "'";
  const int keyed = sqlite3_key_v2(copy.raw(), "main", key.data(), static_cast<int>(key.size()));
  std::fill(key.begin(), key.end(), '\0');
  if (keyed != SQLITE_OK) return core::fail(current_error(copy.raw()));
  // No journal and no syncs while the pages go in: a copy cut off is thrown away unnamed, and
  // the file is synced once when whole.
  VANTOLO_TRY(copy.exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"));
  // The engine's online copy reads the source in one read transaction of its own: it sees what
  // the connection sees, the log's pages included, and waits for no other reader, as a
  // checkpoint would.
  sqlite3_backup* b = sqlite3_backup_init(copy.raw(), "main", conn.raw(), "main");
  if (!b) return core::fail(current_error(copy.raw()));
  const int stepped = sqlite3_backup_step(b, -1);
  const int finished = sqlite3_backup_finish(b);
  if (stepped != SQLITE_DONE || finished != SQLITE_OK) {
    AppError e = current_error(copy.raw());
    return core::fail(std::move(e));
  }
  copy.close();
  return sync_path(target, O_RDONLY);
}

Status sync_file(const fs::path& path) { return sync_path(path, O_RDONLY); }

Status rename_file(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return core::fail(errno_error(errno));
  return {};
}

void sync_folder_of(const fs::path& file) {
  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  (void)sync_path(dir, O_RDONLY | O_DIRECTORY);
}

Status rename_durably(const fs::path& from, const fs::path& to) {
  VANTOLO_TRY(rename_file(from, to));
  // The name is in place; a folder that cannot be synced (some drives) leaves it as durable
  // as the drive allows.
  sync_folder_of(to);
  return {};
}

}  // namespace vantolo::db
