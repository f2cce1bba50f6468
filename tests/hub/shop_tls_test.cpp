// The shop's certificate authority and server certificate in a real data folder: every field
// of both certificates, the files' form and modes under an open umask, reuse from start to start,
// and what a missing, broken or mismatched stored pair leads to; the ticket keys kept beside them,
// so that a TLS session ticket outlives a restart and a key file that is not one is replaced.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "hub/tls.hpp"
#include "net/detail/tls_context.hpp"
#include "platform/files.hpp"
#include "support/file_modes.hpp"
#include "support/test_db.hpp"

namespace vantolo::hub {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

constexpr int64_t kNow = 1'800'000'000;  // 2027-01-15 08:00:00 UTC

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Deleter>;

Cert parse(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string name_entry(X509_NAME* name, int nid, int* type = nullptr) {
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return "<none>";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  if (type) *type = ASN1_STRING_type(s);
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// Seconds from kNow to the time.
int64_t offset(const ASN1_TIME* t) {
  ASN1_TIME* base = ASN1_TIME_set(nullptr, static_cast<time_t>(kNow));
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, base, t);
  ASN1_TIME_free(base);
  return int64_t{days} * 86'400 + secs;
}

std::string key_digest20(X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  unsigned char* buf = nullptr;
  size_t n = EVP_PKEY_get1_encoded_public_key(key, &buf);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(buf, n, d);
  OPENSSL_free(buf);
  return std::string(reinterpret_cast<char*>(d), 20);
}

std::string serial_bytes(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

std::string expected_serial(X509* cert) {
  std::string d = key_digest20(cert);
  d[0] = static_cast<char>(static_cast<unsigned char>(d[0]) & 0x7F);
  while (!d.empty() && d[0] == 0) d.erase(0, 1);
  return d;
}

std::vector<std::string> alt_names(X509* cert) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      out.push_back(
          "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName))));
    } else if (g->type == GEN_IPADD) {
      const unsigned char* b = ASN1_STRING_get0_data(g->d.iPAddress);
      int len = ASN1_STRING_length(g->d.iPAddress);
      std::string ip = "IP[" + std::to_string(len) + "]:";
      for (int k = 0; k < len; ++k) ip += std::to_string(b[k]) + (k + 1 < len ? "." : "");
      out.push_back(ip);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

bool critical(X509* cert, int nid) {
  int i = X509_get_ext_by_NID(cert, nid, -1);
  return i >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, i)) == 1;
}

class ShopTlsTest : public ::testing::Test {
 protected:
  core::Result<ShopTls> start(const std::string& shop = "Kings",
                              const std::vector<std::string>& addresses = {}, int64_t now = kNow) {
    return load_or_make_shop_certificates(tmp.path(), shop, addresses, now);
  }
  fs::path tls() const { return tmp.path() / "tls"; }
  testing::TempDir tmp;
};

TEST_F(ShopTlsTest, AFreshFolderGetsAnAuthorityOfEveryFieldKeptPrivateUnderAnOpenUmask) {
  {
    testing::OpenUmask open;
    auto made = start("Kings", {"192.168.1.20"});
    ASSERT_TRUE(made) << made.error().message();
  }
  EXPECT_EQ(testing::mode_of(tls()), 0700u);
  EXPECT_EQ(testing::mode_of(tls() / "shop-ca.key"), 0600u);
  EXPECT_EQ(testing::mode_of(tls() / "shop-ca.pem"), 0600u);
  EXPECT_EQ(testing::mode_of(tls() / TICKET_KEYS_FILE), 0600u);
  for (const auto& entry : fs::directory_iterator(tls())) {
    EXPECT_TRUE(entry.path().filename() == "shop-ca.key" ||
                entry.path().filename() == "shop-ca.pem" ||
                entry.path().filename() == TICKET_KEYS_FILE)
        << "left behind: " << entry.path();
  }
  if (::geteuid() == 0 && std::system("command -v runuser >/dev/null") == 0) {
    std::string cmd =
        "runuser -u nobody -- cat " + (tls() / "shop-ca.key").string() + " >/dev/null 2>&1";
    EXPECT_NE(std::system(cmd.c_str()), 0) << "another user could read the shop's key";
  }

  // PEM text: CR LF after every line, 64-character base64 lines.
  for (const char* file : {"shop-ca.pem", "shop-ca.key"}) {
    std::string text = read_file(tls() / file);
    size_t at = 0;
    int lines = 0;
    while (at < text.size()) {
      size_t end = text.find("\r\n", at);
      ASSERT_NE(end, std::string::npos) << file;
      std::string line = text.substr(at, end - at);
      EXPECT_EQ(line.find('\n'), std::string::npos) << file;
      if (!line.starts_with("-----")) {
        EXPECT_LE(line.size(), 64u) << file;
        if (text.find("\r\n", end + 2) != std::string::npos &&
            !text.substr(end + 2).starts_with("-----"))
          EXPECT_EQ(line.size(), 64u) << file;
      }
      at = end + 2;
      ++lines;
    }
    EXPECT_GT(lines, 2) << file;
  }
  EXPECT_TRUE(read_file(tls() / "shop-ca.pem").starts_with("-----BEGIN CERTIFICATE-----\r\n"));
  EXPECT_TRUE(read_file(tls() / "shop-ca.key").starts_with("-----BEGIN PRIVATE KEY-----\r\n"));

  auto again = start("Kings", {"192.168.1.20"});
  ASSERT_TRUE(again);
  Cert ca = parse(again->ca_der);
  ASSERT_TRUE(ca);
  EXPECT_EQ(X509_get_version(ca.get()), X509_VERSION_3);
  int type = 0;
  EXPECT_EQ(name_entry(X509_get_subject_name(ca.get()), NID_commonName, &type), "Vantolo, Kings");
  EXPECT_EQ(type, V_ASN1_UTF8STRING);
  EXPECT_EQ(name_entry(X509_get_subject_name(ca.get()), NID_organizationName, &type),
            "Vantolo shop certificate");
  EXPECT_EQ(type, V_ASN1_UTF8STRING);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(ca.get())), 2);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(ca.get()), X509_get_issuer_name(ca.get())), 0);
  EXPECT_EQ(offset(X509_get0_notBefore(ca.get())), -86'400);
  EXPECT_EQ(offset(X509_get0_notAfter(ca.get())), 630'720'000);
  EXPECT_EQ(serial_bytes(ca.get()), expected_serial(ca.get()));
  EXPECT_EQ(X509_get_ext_count(ca.get()), 3);
  EXPECT_TRUE(critical(ca.get(), NID_key_usage));
  EXPECT_EQ(X509_get_key_usage(ca.get()), KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN | KU_CRL_SIGN);
  EXPECT_TRUE(critical(ca.get(), NID_basic_constraints));
  EXPECT_TRUE(X509_check_ca(ca.get()));
  EXPECT_EQ(X509_get_pathlen(ca.get()), 0);
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(ca.get());
  ASSERT_NE(ski, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)), 20),
            key_digest20(ca.get()));
  EXPECT_EQ(X509_verify(ca.get(), X509_get0_pubkey(ca.get())), 1);

  Cert server = parse(again->server_der);
  ASSERT_TRUE(server);
  EXPECT_EQ(X509_get_version(server.get()), X509_VERSION_3);
  EXPECT_EQ(name_entry(X509_get_subject_name(server.get()), NID_commonName, &type),
            "Vantolo main computer");
  EXPECT_EQ(type, V_ASN1_UTF8STRING);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(server.get()), X509_get_subject_name(ca.get())), 0);
  EXPECT_EQ(offset(X509_get0_notBefore(server.get())), -86'400);
  EXPECT_EQ(offset(X509_get0_notAfter(server.get())), 33'696'000);
  EXPECT_EQ(serial_bytes(server.get()), expected_serial(server.get()));
  EXPECT_EQ(X509_get_ext_count(server.get()), 3);
  EXPECT_TRUE(critical(server.get(), NID_key_usage));
  EXPECT_EQ(X509_get_key_usage(server.get()), KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT);
  EXPECT_FALSE(critical(server.get(), NID_ext_key_usage));
  EXPECT_EQ(X509_get_extended_key_usage(server.get()), XKU_SSL_SERVER);
  EXPECT_FALSE(critical(server.get(), NID_subject_alt_name));
  EXPECT_EQ(X509_verify(server.get(), X509_get0_pubkey(ca.get())), 1);
}

TEST_F(ShopTlsTest, TheAuthorityIsReusedAndOnlyTheServerCertificateIsNew) {
  auto first = start();
  ASSERT_TRUE(first);
  std::string pem = read_file(tls() / "shop-ca.pem");
  auto second = start();
  ASSERT_TRUE(second);
  EXPECT_EQ(first->ca_der, second->ca_der);
  EXPECT_NE(first->server_der, second->server_der);
  EXPECT_EQ(read_file(tls() / "shop-ca.pem"), pem);
  // Its own expiry does not end it: an authority made 8,000 days ago still serves.
  testing::TempDir old_dir;
  auto old = load_or_make_shop_certificates(old_dir.path(), "Kings", {}, kNow - 8000 * 86'400);
  ASSERT_TRUE(old);
  auto later = load_or_make_shop_certificates(old_dir.path(), "Kings", {}, kNow);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(old->ca_der, later->ca_der);
}

TEST_F(ShopTlsTest, TheServerCertificateNamesLocalhostTheAddressesAndLoopbackInOrder) {
  struct Case {
    std::string shop;
    std::vector<std::string> addresses;
    std::string common_name;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"", {}, "Vantolo, ", {"DNS:localhost", "IP[4]:127.0.0.1"}},
      {"Kings",
       {"192.168.1.20", "fe80::1"},
       "Vantolo, Kings",
       {"DNS:localhost", "IP[4]:192.168.1.20", "IP[16]:254.128.0.0.0.0.0.0.0.0.0.0.0.0.0.1",
        "IP[4]:127.0.0.1"}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto made = load_or_make_shop_certificates(dir.path(), c.shop, c.addresses, kNow);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(name_entry(X509_get_subject_name(parse(made->ca_der).get()), NID_commonName),
              c.common_name);
    EXPECT_EQ(alt_names(parse(made->server_der).get()), c.names) << c.shop;
  }
}

TEST_F(ShopTlsTest, AMissingBrokenOrMismatchedStoredPairLeadsWhereItShould) {
  auto first = start();
  ASSERT_TRUE(first);
  std::string pem = read_file(tls() / "shop-ca.pem");
  std::string key = read_file(tls() / "shop-ca.key");

  // Only the key removed: a new authority replaces both files.
  fs::remove(tls() / "shop-ca.key");
  auto remade = start();
  ASSERT_TRUE(remade);
  EXPECT_NE(remade->ca_der, first->ca_der);
  EXPECT_NE(read_file(tls() / "shop-ca.pem"), pem);

  // A key swapped for another pair's (two backups mixed): a fresh pair at the next start.
  testing::TempDir other;
  ASSERT_TRUE(load_or_make_shop_certificates(other.path(), "Kings", {}, kNow));
  ASSERT_TRUE(platform::write_secret_file(tls() / "shop-ca.key",
                                          read_file(other.path() / "tls" / "shop-ca.key")));
  std::string kept_pem = read_file(tls() / "shop-ca.pem");
  auto fresh = start();
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_NE(fresh->ca_der, remade->ca_der);
  Cert ca = parse(fresh->ca_der);
  EXPECT_EQ(X509_verify(parse(fresh->server_der).get(), X509_get0_pubkey(ca.get())), 1);
  EXPECT_NE(read_file(tls() / "shop-ca.pem"), kept_pem);

  // Text that is no certificate: the error, and both files stay as they were.
  std::string good_key = read_file(tls() / "shop-ca.key");
  ASSERT_TRUE(platform::write_file(tls() / "shop-ca.pem", "not a certificate"));
  for (int i = 0; i < 2; ++i) {
    auto broken = start();
    ASSERT_FALSE(broken);
    EXPECT_TRUE(
        broken.error().message().starts_with("could not make the secure page's certificate: "))
        << broken.error().message();
    EXPECT_EQ(read_file(tls() / "shop-ca.pem"), "not a certificate");
    EXPECT_EQ(read_file(tls() / "shop-ca.key"), good_key);
  }
  (void)key;
}

// A TLS 1.3 handshake in memory between a server of `config` and a client offering `resume`
// (none: a full handshake): whether it was resumed, and the session the client keeps after the
// server's tickets.
struct Shake {
  bool done = false;
  bool resumed = false;
  std::shared_ptr<SSL_SESSION> session;
};

Shake shake(const net::TlsServerConfig& config, SSL_SESSION* resume = nullptr) {
  Shake out;
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(client_ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_min_proto_version(client_ctx, TLS1_3_VERSION);
  SSL* client = SSL_new(client_ctx);
  SSL* server = SSL_new(config.context().ssl.native_handle());
  BIO* client_bio = nullptr;
  BIO* server_bio = nullptr;
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  SSL_set_bio(client, client_bio, client_bio);
  SSL_set_bio(server, server_bio, server_bio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  if (resume) SSL_set_session(client, resume);
  for (int i = 0; i < 20 && !out.done; ++i) {
    const int c = SSL_do_handshake(client);
    const int s = SSL_do_handshake(server);
    out.done = c == 1 && s == 1;
  }
  // The tickets the server sends after its handshake.
  char byte = 0;
  for (int i = 0; i < 3; ++i) {
    (void)SSL_read(client, &byte, 1);
    (void)SSL_write(server, "", 0);
  }
  out.resumed = out.done && SSL_session_reused(client) == 1;
  out.session.reset(SSL_get1_session(client), SSL_SESSION_free);
  // Closed as a browser closes it: a connection freed in the middle would spoil its session.
  SSL_set_shutdown(client, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  SSL_set_shutdown(server, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(client_ctx);
  return out;
}

class TicketKeysKept : public ::testing::Test {
 protected:
  std::shared_ptr<const net::TlsServerConfig> start() {
    auto made =
        load_or_make_shop_certificates(tmp.path(), "Kings", {}, kNow, [this] { return now; });
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->config : nullptr;
  }
  fs::path file() const { return tmp.path() / "tls" / TICKET_KEYS_FILE; }
  testing::TempDir tmp;
  int64_t now = kNow;
};

TEST_F(TicketKeysKept, ATicketIssuedBeforeARestartIsResumedAfterIt) {
  auto before = start();
  ASSERT_TRUE(before);
  Shake first = shake(*before);
  ASSERT_TRUE(first.done);
  ASSERT_TRUE(first.session && SSL_SESSION_has_ticket(first.session.get()));
  EXPECT_EQ(testing::mode_of(file()), 0600u);
  const std::string kept = read_file(file());

  // Started again, within the day and a week on (a new key seals, the old still opens).
  for (int64_t later : {int64_t{3600}, 7 * int64_t{86'400}}) {
    now = kNow + later;
    auto after = start();
    ASSERT_TRUE(after);
    Shake again = shake(*after, first.session.get());
    EXPECT_TRUE(again.resumed) << later;
  }
  EXPECT_NE(read_file(file()), kept);  // the new key, stored beside the old

  // The first key sealed until the second was made, a week on; a week after that, the last
  // ticket it sealed is past its life and the key is gone.
  now = kNow + 14 * int64_t{86'400} - 1;
  EXPECT_TRUE(shake(*start(), first.session.get()).resumed);
  now = kNow + 14 * int64_t{86'400};
  auto past = start();
  ASSERT_TRUE(past);
  EXPECT_FALSE(shake(*past, first.session.get()).resumed);
  EXPECT_TRUE(shake(*past).done);
}

TEST_F(TicketKeysKept, AKeyFileThatIsNoneIsReplacedAndTheProgramStarts) {
  testing::TempDir elsewhere;
  const fs::path outside = elsewhere.path() / "keys";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
  };
  const Case cases[] = {
      {"garbage", [](const fs::path& p) { ASSERT_TRUE(platform::write_file(p, "not keys\n")); }},
      {"short",
       [](const fs::path& p) {
         std::string text = read_file(p);
         ASSERT_TRUE(platform::write_file(p, text.substr(0, text.size() - 20)));
       }},
      {"empty", [](const fs::path& p) { ASSERT_TRUE(platform::write_file(p, "")); }},
      {"a pipe",
       [](const fs::path& p) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
      // To a copy of the very keys: a link is never followed, whatever it leads to.
      {"a link",
       [&](const fs::path& p) {
         fs::copy_file(p, outside, fs::copy_options::overwrite_existing);
         fs::remove(p);
         fs::create_symlink(outside, p);
       }},
      {"a folder",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directories(p / "inside");
       }},
  };
  for (const auto& c : cases) {
    auto config = start();
    ASSERT_TRUE(config) << c.name;
    Shake before = shake(*config);
    ASSERT_TRUE(before.session) << c.name;
    // The keys as they are resume it across a start.
    ASSERT_TRUE(shake(*start(), before.session.get()).resumed) << c.name;
    c.spoil(file());
    auto after = start();
    ASSERT_TRUE(after) << c.name;
    struct stat st {};
    ASSERT_EQ(::lstat(file().c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    // New keys: the old ticket is unreadable, and a new one outlives the next start.
    EXPECT_FALSE(shake(*after, before.session.get()).resumed) << c.name;
    Shake fresh = shake(*after);
    EXPECT_TRUE(shake(*start(), fresh.session.get()).resumed) << c.name;
  }
  EXPECT_EQ(read_file(outside).substr(0, 21), "vantolo ticket keys 1");
}

}  // namespace
}  // namespace vantolo::hub
