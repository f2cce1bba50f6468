// The sealing file layer ("vantolo-sealed"). A database without a key whose file is opened
// through it is filled as any other (an export attaches it and copies into it); the layer
// encrypts each page the engine writes, on worker threads, the way the engine itself encrypts
// a page of a passphrase file, and decrypts what the engine reads back. No page reaches the
// disk in the clear, and the layer opens no other file (a journal would hold clear pages).
//
// A page of a passphrase file: AES-256-CBC of the page's first 4016 bytes (of bytes 16 to 4016
// on the first page, whose first 16 bytes hold the file's salt), then the 16-byte IV, then the
// HMAC-SHA512 of the encrypted bytes, the IV and the page number (4 bytes, little-endian).
// The encryption key is PBKDF2-HMAC-SHA512 of the passphrase and the salt, 256,000 rounds; the
// HMAC key, PBKDF2-HMAC-SHA512 of the encryption key and the salt with each byte XOR 0x3a,
// 2 rounds.
#include "db/sealed_pages.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sched.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads.hpp"

namespace vantolo::db {

namespace fs = std::filesystem;

namespace {

constexpr int kSealedPage = 4096;
constexpr int kSealedReserve = 80;  // IV and HMAC
constexpr int kSealedIv = 16;
constexpr int kSealedMac = 64;
constexpr int kSealedSalt = 16;
constexpr int kSealedKey = 32;
constexpr int kSealedKdfRounds = 256'000;  // as "cipher_default_kdf_iter" below
constexpr int kSealedMacKdfRounds = 2;
constexpr unsigned char kSealedMacSaltMask = 0x3a;
constexpr int kSealedEnd = kSealedPage - kSealedReserve;  // where the IV starts
constexpr size_t kSealedBatchPages = 32;
constexpr size_t kSealedQueueBatches = 8;
constexpr size_t kSealedRunPages = 16;  // the file underneath writes less than 128 KiB a call
constexpr const char* kSealedVfsName = "vantolo-sealed";
constexpr char kPlainHeader[] = "SQLite format 3";  // with its NUL, 16 bytes

using Page = std::array<unsigned char, kSealedPage>;

// The keys of one sealed file, wiped when it goes.
struct SealKeys {
  std::array<unsigned char, kSealedKey> key{};
  std::array<unsigned char, kSealedKey> mac_key{};
  std::array<unsigned char, kSealedSalt> salt{};
  ~SealKeys() {
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(mac_key.data(), mac_key.size());
  }
};

void put_le32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// One thread's cipher and MAC contexts, keyed once.
class PageCipher {
 public:
  explicit PageCipher(const SealKeys& keys) : keys_(keys) {
    EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    enc_ = EVP_CIPHER_CTX_new();
    dec_ = EVP_CIPHER_CTX_new();
    mac_ = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
    char digest[] = "SHA512";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                                 OSSL_PARAM_construct_end()};
    ok_ = aes && enc_ && dec_ && mac_ &&
          EVP_EncryptInit_ex2(enc_, aes, keys.key.data(), nullptr, nullptr) == 1 &&
          EVP_DecryptInit_ex2(dec_, aes, keys.key.data(), nullptr, nullptr) == 1 &&
          EVP_MAC_init(mac_, keys.mac_key.data(), keys.mac_key.size(), params) == 1;
    EVP_CIPHER_free(aes);
    EVP_MAC_free(hmac);
  }
  ~PageCipher() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    EVP_MAC_CTX_free(mac_);
  }
  PageCipher(const PageCipher&) = delete;
  PageCipher& operator=(const PageCipher&) = delete;

  // Encrypts page `pgno` (1-based) of `in` into `out`.
  bool seal(uint32_t pgno, const unsigned char* in, unsigned char* out) {
    if (!ok_) return false;
    const int from = pgno == 1 ? kSealedSalt : 0;
    if (pgno == 1) std::memcpy(out, keys_.salt.data(), kSealedSalt);
    unsigned char* iv = out + kSealedEnd;
    if (RAND_bytes(iv, kSealedIv) != 1) return false;
    if (!run(enc_, iv, in + from, kSealedEnd - from, out + from)) return false;
    return mac(pgno, out + from, out + kSealedEnd + kSealedIv);
  }

  // Checks and decrypts page `pgno` of `in` into `out`; false when its code does not match.
  bool open(uint32_t pgno, const unsigned char* in, unsigned char* out) {
    if (!ok_) return false;
    const int from = pgno == 1 ? kSealedSalt : 0;
    std::array<unsigned char, kSealedMac> code{};
    if (!mac(pgno, in + from, code.data())) return false;
    if (CRYPTO_memcmp(code.data(), in + kSealedEnd + kSealedIv, kSealedMac) != 0) return false;
    if (!run(dec_, in + kSealedEnd, in + from, kSealedEnd - from, out + from)) return false;
    if (pgno == 1) std::memcpy(out, kPlainHeader, kSealedSalt);
    std::memcpy(out + kSealedEnd, in + kSealedEnd, kSealedIv);
    std::memset(out + kSealedEnd + kSealedIv, 0, kSealedMac);
    return true;
  }

 private:
  static bool run(EVP_CIPHER_CTX* ctx, const unsigned char* iv, const unsigned char* in, int n,
                  unsigned char* out) {
    int done = 0, tail = 0;
    return EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, -1, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
           EVP_CipherUpdate(ctx, out, &done, in, n) == 1 &&
           EVP_CipherFinal_ex(ctx, out + done, &tail) == 1 && done + tail == n;
  }

  // The code of the encrypted bytes from `sealed` to the IV's end, and the page number.
  bool mac(uint32_t pgno, const unsigned char* sealed, unsigned char* out) {
    const unsigned char* page = sealed - (pgno == 1 ? kSealedSalt : 0);
    unsigned char number[4];
    put_le32(number, pgno);
    size_t len = 0;
    return EVP_MAC_init(mac_, nullptr, 0, nullptr) == 1 &&
           EVP_MAC_update(mac_, sealed,
                          static_cast<size_t>(page + kSealedEnd + kSealedIv - sealed)) == 1 &&
           EVP_MAC_update(mac_, number, sizeof number) == 1 &&
           EVP_MAC_final(mac_, out, &len, kSealedMac) == 1 && len == kSealedMac;
  }

  const SealKeys& keys_;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
  bool ok_ = false;
};

// What one sealed file needs: its keys, and the workers that encrypt and write the pages the
// engine hands over. Pages go over in batches (few wake-ups, one write per run of adjacent
// pages); batches are encrypted side by side but written in the order they were handed over,
// so a page written twice ends as its later version.
class Sealer {
 public:
  explicit Sealer(std::unique_ptr<SealKeys> keys) : keys_(std::move(keys)), reader_(*keys_) {}
  ~Sealer() { stop(); }

  void start(sqlite3_file* file, size_t threads) {
    file_ = file;
    for (size_t i = 0; i < threads; ++i)
      workers_.push_back(platform::spawn_named_thread("backup-sealer", [this] { work(); }));
  }

  // Stops the workers once every page handed over is written.
  void stop() {
    (void)drain();
    {
      std::lock_guard g(m_);
      stopping_ = true;
    }
    more_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  int write(const void* data, int amount, sqlite3_int64 offset) {
    if (amount != kSealedPage || offset % kSealedPage != 0) return SQLITE_IOERR_WRITE;
    if (!filling_) {
      filling_ = std::make_unique<Batch>();
      filling_->offsets.reserve(kSealedBatchPages);
      filling_->pages.reserve(kSealedBatchPages * kSealedPage);
    }
    filling_->offsets.push_back(offset);
    const auto* bytes = static_cast<const unsigned char*>(data);
    filling_->pages.insert(filling_->pages.end(), bytes, bytes + kSealedPage);
    if (filling_->offsets.size() < kSealedBatchPages) return failure();
    return hand_over();
  }

  // Waits until every page handed over is on the file; answers the first failure.
  int drain() {
    if (filling_) (void)hand_over();
    std::unique_lock g(m_);
    idle_.wait(g, [&] { return written_ == handed_ || failed_ != SQLITE_OK; });
    return failed_;
  }

  // Reads `amount` bytes at `offset`, all within one page, decrypted.
  int read(void* out, int amount, sqlite3_int64 offset) {
    if (int rc = drain(); rc != SQLITE_OK) return rc;
    const sqlite3_int64 start = offset - offset % kSealedPage;
    if (offset - start + amount > kSealedPage) return SQLITE_IOERR_READ;
    Page sealed{}, plain{};
    std::lock_guard g(io_);
    const int rc = file_->pMethods->xRead(file_, sealed.data(), kSealedPage, start);
    if (rc == SQLITE_IOERR_SHORT_READ) {  // past the end: the engine expects zeros
      std::memset(out, 0, static_cast<size_t>(amount));
      return rc;
    }
    if (rc != SQLITE_OK) return rc;
    if (!reader_.open(static_cast<uint32_t>(start / kSealedPage + 1), sealed.data(), plain.data()))
      return SQLITE_IOERR_READ;
    std::memcpy(out, plain.data() + (offset - start), static_cast<size_t>(amount));
    OPENSSL_cleanse(plain.data(), plain.size());
    return SQLITE_OK;
  }

  std::mutex& io() { return io_; }

 private:
  struct Batch {
    uint64_t number = 0;
    std::vector<sqlite3_int64> offsets;
    std::vector<unsigned char> pages;
  };

  int failure() {
    std::lock_guard g(m_);
    return failed_;
  }

  int hand_over() {
    std::unique_lock g(m_);
    room_.wait(g, [&] { return queue_.size() < kSealedQueueBatches || failed_ != SQLITE_OK; });
    if (failed_ != SQLITE_OK) {
      filling_.reset();
      return failed_;
    }
    filling_->number = handed_++;
    queue_.push_back(std::move(filling_));
    more_.notify_one();
    return SQLITE_OK;
  }

  void work() {
    PageCipher cipher(*keys_);
    std::vector<unsigned char> sealed;
    for (;;) {
      std::unique_ptr<Batch> batch;
      {
        std::unique_lock g(m_);
        more_.wait(g, [&] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) return;
        batch = std::move(queue_.front());
        queue_.pop_front();
      }
      room_.notify_one();
      const size_t n = batch->offsets.size();
      sealed.resize(n * kSealedPage);
      int rc = SQLITE_OK;
      for (size_t i = 0; i < n && rc == SQLITE_OK; ++i) {
        const auto pgno = static_cast<uint32_t>(batch->offsets[i] / kSealedPage + 1);
        if (!cipher.seal(pgno, batch->pages.data() + i * kSealedPage,
                         sealed.data() + i * kSealedPage))
          rc = SQLITE_IOERR_WRITE;
      }
      OPENSSL_cleanse(batch->pages.data(), batch->pages.size());
      {
        // The batch's turn: every batch handed over before it is written.
        std::unique_lock g(m_);
        turn_.wait(g, [&] { return written_ == batch->number; });
      }
      if (rc == SQLITE_OK) rc = write_runs(*batch, sealed);
      {
        std::lock_guard g(m_);
        ++written_;
        if (rc != SQLITE_OK && failed_ == SQLITE_OK) failed_ = rc;
      }
      turn_.notify_all();
      idle_.notify_all();
      room_.notify_all();
    }
  }

  // Writes the encrypted batch, one call per run of adjacent pages (16 at most).
  int write_runs(const Batch& batch, const std::vector<unsigned char>& sealed) {
    std::lock_guard g(io_);
    const size_t n = batch.offsets.size();
    for (size_t i = 0; i < n;) {
      size_t j = i + 1;
      while (j < n && j - i < kSealedRunPages &&
             batch.offsets[j] == batch.offsets[j - 1] + kSealedPage)
        ++j;
      const int rc =
          file_->pMethods->xWrite(file_, sealed.data() + i * kSealedPage,
                                  static_cast<int>((j - i) * kSealedPage), batch.offsets[i]);
      if (rc != SQLITE_OK) return rc;
      i = j;
    }
    return SQLITE_OK;
  }

  std::unique_ptr<SealKeys> keys_;
  PageCipher reader_;
  sqlite3_file* file_ = nullptr;
  std::unique_ptr<Batch> filling_;  // the engine's thread alone
  std::mutex io_;                   // one call into the file underneath at a time
  std::mutex m_;
  std::condition_variable more_, room_, idle_, turn_;
  std::deque<std::unique_ptr<Batch>> queue_;
  uint64_t handed_ = 0, written_ = 0;
  int failed_ = SQLITE_OK;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The sealer the next main-database opening on this thread takes.
thread_local std::shared_ptr<Sealer> t_next_sealer;

// The engine allocates and zeroes this; the sealer is shared with the copy that armed it, so
// either may go first.
struct SealedFile {
  sqlite3_file base;
  Sealer* sealer;
  std::shared_ptr<Sealer>* owner;
  sqlite3_file* real;
};

sqlite3_vfs* underlying_vfs(sqlite3_vfs* v) { return static_cast<sqlite3_vfs*>(v->pAppData); }
SealedFile* sealed(sqlite3_file* f) { return reinterpret_cast<SealedFile*>(f); }

int sealed_close(sqlite3_file* f) {
  SealedFile* s = sealed(f);
  int rc = s->sealer->drain();
  s->sealer->stop();
  const int closed = s->real->pMethods->xClose(s->real);
  delete s->owner;
  s->owner = nullptr;
  s->sealer = nullptr;
  return rc != SQLITE_OK ? rc : closed;
}
int sealed_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  return sealed(f)->sealer->read(out, amount, offset);
}
int sealed_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  return sealed(f)->sealer->write(data, amount, offset);
}
// The calls below first wait for the pages handed over, then go to the file underneath.
template <typename Call> int after_pages(sqlite3_file* f, Call call) {
  SealedFile* s = sealed(f);
  if (int rc = s->sealer->drain(); rc != SQLITE_OK) return rc;
  std::lock_guard g(s->sealer->io());
  return call(s->real);
}
int sealed_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return after_pages(f, [&](sqlite3_file* r) { return r->pMethods->xTruncate(r, size); });
}
int sealed_sync(sqlite3_file* f, int flags) {
  return after_pages(f, [&](sqlite3_file* r) { return r->pMethods->xSync(r, flags); });
}
int sealed_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return after_pages(f, [&](sqlite3_file* r) { return r->pMethods->xFileSize(r, size); });
}
// These go to the file underneath at once, one call at a time with the workers' writes.
template <typename Call> int beside_pages(sqlite3_file* f, Call call) {
  SealedFile* s = sealed(f);
  std::lock_guard g(s->sealer->io());
  return call(s->real);
}
int sealed_lock(sqlite3_file* f, int level) {
  return beside_pages(f, [&](sqlite3_file* r) { return r->pMethods->xLock(r, level); });
}
int sealed_unlock(sqlite3_file* f, int level) {
  return beside_pages(f, [&](sqlite3_file* r) { return r->pMethods->xUnlock(r, level); });
}
int sealed_check_reserved(sqlite3_file* f, int* out) {
  return beside_pages(f, [&](sqlite3_file* r) { return r->pMethods->xCheckReservedLock(r, out); });
}
int sealed_file_control(sqlite3_file* f, int op, void* arg) {
  return beside_pages(f, [&](sqlite3_file* r) { return r->pMethods->xFileControl(r, op, arg); });
}
int sealed_sector_size(sqlite3_file* f) {
  sqlite3_file* r = sealed(f)->real;
  return r->pMethods->xSectorSize(r);
}
int sealed_device(sqlite3_file* f) {
  sqlite3_file* r = sealed(f)->real;
  return r->pMethods->xDeviceCharacteristics(r);
}

// Version 1: no shared memory (so no write-ahead log) and no memory mapping of the file.
const sqlite3_io_methods kSealedIo = {
    1,
    sealed_close,
    sealed_read,
    sealed_write,
    sealed_truncate,
    sealed_sync,
    sealed_file_size,
    sealed_lock,
    sealed_unlock,
    sealed_check_reserved,
    sealed_file_control,
    sealed_sector_size,
    sealed_device,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Worker threads: the cores this process may use, less the one that reads the source, at
// least one and at most three.
size_t sealing_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
  return static_cast<size_t>(std::clamp(cpus - 1, 1, 3));
}

int sealed_open(sqlite3_vfs* v, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  f->pMethods = nullptr;
  if (!(flags & SQLITE_OPEN_MAIN_DB) || !t_next_sealer) return SQLITE_CANTOPEN;
  SealedFile* s = sealed(f);
  s->real = reinterpret_cast<sqlite3_file*>(s + 1);
  sqlite3_vfs* under = underlying_vfs(v);
  const int rc = under->xOpen(under, name, s->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (s->real->pMethods) s->real->pMethods->xClose(s->real);
    return rc;
  }
  s->owner = new std::shared_ptr<Sealer>(std::move(t_next_sealer));
  s->sealer = s->owner->get();
  s->sealer->start(s->real, sealing_threads());
  f->pMethods = &kSealedIo;
  return SQLITE_OK;
}

int sealed_delete(sqlite3_vfs* v, const char* name, int sync) {
  return underlying_vfs(v)->xDelete(underlying_vfs(v), name, sync);
}
int sealed_access(sqlite3_vfs* v, const char* name, int flags, int* out) {
  return underlying_vfs(v)->xAccess(underlying_vfs(v), name, flags, out);
}
int sealed_full_pathname(sqlite3_vfs* v, const char* name, int n, char* out) {
  return underlying_vfs(v)->xFullPathname(underlying_vfs(v), name, n, out);
}
int sealed_randomness(sqlite3_vfs* v, int n, char* out) {
  return underlying_vfs(v)->xRandomness(underlying_vfs(v), n, out);
}
int sealed_sleep(sqlite3_vfs* v, int micros) {
  return underlying_vfs(v)->xSleep(underlying_vfs(v), micros);
}
int sealed_current_time(sqlite3_vfs* v, double* out) {
  return underlying_vfs(v)->xCurrentTime(underlying_vfs(v), out);
}
int sealed_last_error(sqlite3_vfs* v, int n, char* out) {
  return underlying_vfs(v)->xGetLastError(underlying_vfs(v), n, out);
}

// Registers the file layer once, over the default one.
bool register_sealed_vfs() {
  static const bool registered = [] {
    static sqlite3_vfs vfs{};
    sqlite3_vfs* under = sqlite3_vfs_find(nullptr);
    if (under == nullptr) return false;
    vfs.iVersion = 1;
    vfs.szOsFile = static_cast<int>(sizeof(SealedFile)) + under->szOsFile;
    vfs.mxPathname = under->mxPathname;
    vfs.zName = kSealedVfsName;
    vfs.pAppData = under;
    vfs.xOpen = sealed_open;
    vfs.xDelete = sealed_delete;
    vfs.xAccess = sealed_access;
    vfs.xFullPathname = sealed_full_pathname;
    vfs.xRandomness = sealed_randomness;
    vfs.xSleep = sealed_sleep;
    vfs.xCurrentTime = sealed_current_time;
    vfs.xGetLastError = sealed_last_error;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered;
}

std::unique_ptr<SealKeys> derive_seal_keys(std::string_view passphrase) {
  auto keys = std::make_unique<SealKeys>();
  if (RAND_bytes(keys->salt.data(), kSealedSalt) != 1) return nullptr;
  const int n = static_cast<int>(std::min<size_t>(passphrase.size(), INT_MAX));
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), n, keys->salt.data(), kSealedSalt, kSealedKdfRounds,
                        EVP_sha512(), kSealedKey, keys->key.data()) != 1)
    return nullptr;
  std::array<unsigned char, kSealedSalt> mac_salt = keys->salt;
  for (auto& b : mac_salt) b ^= kSealedMacSaltMask;
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(keys->key.data()), kSealedKey,
                        mac_salt.data(), kSealedSalt, kSealedMacKdfRounds, EVP_sha512(), kSealedKey,
                        keys->mac_key.data()) != 1)
    return nullptr;
  return keys;
}

Result<std::string> sealed_pragma_text(Db& conn, const char* sql) {
  auto v = VANTOLO_TRY(conn.query_text(sql));
  return v.value_or("");
}

}  // namespace

Result<bool> engine_seals_pages_alike(Db& conn) {
  if (!register_sealed_vfs()) return false;
  struct Default {
    const char* pragma;
    const char* value;
  } defaults[] = {
      {"PRAGMA cipher_default_kdf_iter", "256000"},
      {"PRAGMA cipher_default_page_size", "4096"},
      {"PRAGMA cipher_default_use_hmac", "1"},
      {"PRAGMA cipher_default_plaintext_header_size", "0"},
      {"PRAGMA cipher_default_hmac_algorithm", "HMAC_SHA512"},
      {"PRAGMA cipher_default_kdf_algorithm", "PBKDF2_HMAC_SHA512"},
  };
  for (const Default& d : defaults) {
    auto value = VANTOLO_TRY(sealed_pragma_text(conn, d.pragma));
    if (value != d.value) return false;
  }
  return true;
}

Status lay_out_for_sealing(Db& conn, std::string_view schema) {
  const std::string name(schema);
  VANTOLO_TRY(conn.exec(fmt::format("PRAGMA \"{}\".page_size = {};", name, kSealedPage)));
  int reserve = kSealedReserve;
  if (sqlite3_file_control(conn.raw(), name.c_str(), SQLITE_FCNTL_RESERVE_BYTES, &reserve) !=
      SQLITE_OK)
    return core::fail(
        core::error_from_db(sqlite3_extended_errcode(conn.raw()), sqlite3_errmsg(conn.raw())));
  return {};
}

Status with_sealed_file(std::string_view passphrase,
                        const std::function<Status(const char* vfs)>& fill) {
  if (!register_sealed_vfs())
    return core::fail(AppError::io("the sealed file layer could not be registered"));
  auto keys = derive_seal_keys(passphrase);
  if (!keys) return core::fail(AppError::io("the key of the copy could not be made"));
  auto sealer = std::make_shared<Sealer>(std::move(keys));
  t_next_sealer = sealer;
  Status filled = fill(kSealedVfsName);
  t_next_sealer.reset();
  // Every page handed over is written once the file is closed; the first failure is kept.
  const int written = sealer->drain();
  if (!filled) return filled;
  if (written != SQLITE_OK)
    return core::fail(core::error_from_db(written, sqlite3_errstr(written)));
  return {};
}

}  // namespace vantolo::db
