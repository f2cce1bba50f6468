// Update offers: the version rule, what an offer does to the pending one, the checks of an
// offer from outside, and the installer check against real minisign signatures.
#include "core/update.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/hex.hpp"
#include "support/minisign.hpp"

namespace vantolo::core {
namespace {

namespace fs = std::filesystem;
using vantolo::testing::offer_signature;
using vantolo::testing::SignOptions;
using vantolo::testing::update_fixture;
using vantolo::testing::update_key;

// Exercises the update rules in two ways: tables of plain values for comparing versions, judging
// an offer and reading one from JSON, and real files in a temporary folder for the installer
// check. There make() writes a file and an offer that fits it in size, sha256 and signature, and a
// case then spoils the file, the offer or the signing before verify_update_file sees them. The
// expected texts name the check that refuses, so they pin the order of checks too. The last two
// tests tie the fake signatures and the built-in key to the minisign program and the test key.
TEST(UpdateVersion, ComparesNumberByNumberAndRefusesAnythingElse) {
  struct Case {
    const char* a;
    const char* b;
    // Order of a relative to b; nullopt means the pair must be refused, not given some order.
    std::optional<std::strong_ordering> want;
  };
  const auto eq = std::strong_ordering::equal;
  const auto gt = std::strong_ordering::greater;
  const auto lt = std::strong_ordering::less;
  // Missing parts count as zero and parts compare as numbers, so 1.10 beats 1.9 because 10 > 9,
  // where text order would say otherwise. 18446744073709551615 is the largest 64-bit value and
  // still passes; one more is refused rather than wrapped to 0. The last row has four parts and
  // ends in the value 1, so only its length is against it.
  const Case cases[] = {
      {"1.2", "1.2.0", eq},
      {"1.2", "1.2.0.0", eq},
      {"1.10", "1.9", gt},
      {"2", "1.99.99.99", gt},
      {"01.2", "1.2", eq},
      {"1.1.0", "1.2.0", lt},
      {"18446744073709551615", "1", gt},
      {"18446744073709551616", "1", std::nullopt},  // past 64 bits
      {"1.2.3.4.5", "1", std::nullopt},             // five parts
      {"1..2", "1", std::nullopt},
      {"1.2-beta", "1", std::nullopt},
      {"v1.2", "1", std::nullopt},
      {" 1.2", "1", std::nullopt},
      {"", "1", std::nullopt},
      {"1.", "1", std::nullopt},
      {"+1", "1", std::nullopt},
      {"1.0.0.000000000000000000000000001", "1", std::nullopt},  // 33 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto got = compare_versions(c.a, c.b);
    // Has to be an ASSERT: if the comparison wrongly gave nothing, the test ends here instead of
    // reading an empty optional below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

// Fills only what the verdict cases vary. The shared default sha256 makes two offers of one
// version the same offer; passing another makes them different files.
Offer offer(const char* version, bool rollback = false, const char* sha = "aa") {
  Offer o;
  o.version = version;
  o.sha256 = sha;
  o.rollback = rollback;
  return o;
}

TEST(UpdateJudge, NewerReplacesOlderRollbackReplacesAnyAndEqualRollbackWithdraws) {
  using K = OfferVerdict::Kind;
  struct Case {
    Offer offer;
    std::optional<Offer> pending;
    K kind;
    const char* reason;
  };
  // With the same version pending, the sha256 decides: "aa" against "aa" is already on its way,
  // "bb" against "aa" is taken in its place. A pending rollback to 1.0.0 gives way to 1.3.0, while
  // a pending 1.3.0 holds off a plain 1.2.0 but not a rollback.
  const Case cases[] = {
      {offer("1.2.0"), std::nullopt, K::Take, ""},
      {offer("1.1.0"), std::nullopt, K::Ignore, "1.1.0 isn't newer than 1.1.0"},
      {offer("1.0"), std::nullopt, K::Ignore, "1.0 isn't newer than 1.1.0"},
      {offer("x"), std::nullopt, K::Ignore, "can't compare x with 1.1.0"},
      {offer("1.2.0"), offer("1.2.0"), K::Ignore, "1.2.0 is already on its way"},
      {offer("1.2.0", false, "bb"), offer("1.2.0"), K::Take, ""},
      {offer("1.2.0"), offer("1.3.0"), K::Ignore, "1.3.0 is already on its way"},
      {offer("1.3.0"), offer("1.2.0"), K::Take, ""},
      {offer("1.3.0"), offer("1.0.0", true), K::Take, ""},  // a rollback never blocks
      {offer("1.0.0", true), offer("1.3.0"), K::Take, ""},
      {offer("1.1", true), offer("1.3.0"), K::Withdraw, ""},
      {offer("1.2.0", true), std::nullopt, K::Ignore,
       "a rollback to 1.2.0, which is newer than 1.1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offer.version);
    // Each case is judged against 1.1.0. A rollback to "1.1" therefore compares equal, leaves
    // nothing to install and only withdraws the pending offer, while one to 1.2.0 would go forward
    // and is ignored.
    auto v = judge_offer(c.offer, "1.1.0", c.pending);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.reason, c.reason);
  }
}

TEST(UpdateOffer, InstructionChecksRunInOrderAndOnlyHttpsOrThisComputerIsFetched) {
  const std::string sha(64, 'A');
  // The blanks around version, signature and notes and the upper-case sha256 are there to be
  // cleaned up; the line break inside the notes must survive.
  Json good = {{"version", " 1.2.0 "},
               {"url", "https://dl.example.org/v.exe"},
               {"sha256", sha},
               {"signature", " c2ln "},
               {"size", 5},
               {"notes", "  new\nthings  "},
               {"changes_database", true}};
  // The second argument comes back as the offer's rollback flag; it isn't read from the JSON.
  auto got = offer_from_instruction(good, true);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->version, "1.2.0");
  EXPECT_EQ(got->sha256, std::string(64, 'a'));
  EXPECT_EQ(got->signature, "c2ln");
  EXPECT_EQ(got->notes, "new\nthings");
  EXPECT_TRUE(got->changes_database);
  EXPECT_TRUE(got->rollback);

  struct Case {
    const char* member;
    Json value;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"version", "1.2-rc", "the offer has no proper version"},
      {"version", 12, "the offer has no proper version"},
      {"url", "http://127.0.0.1:8080/f", nullptr},
      {"url", "http://localhost/f", nullptr},
      {"url", "http://localhost", nullptr},
      {"url", "HTTPS://dl.example.org/f", "the offer's download address isn't https"},
      {"url", "http://dl.example.org/f", "the offer's download address isn't https"},
      {"url", "http://localhost.example.org/f", "the offer's download address isn't https"},
      {"url", "http://localhost@example.org/f", "the offer's download address isn't https"},
      {"url", "http://127.0.0.1.example.org/f", "the offer's download address isn't https"},
      {"url", "https://dl.example.org/a b", "the offer's download address isn't https"},
      {"url", "https://", "the offer's download address isn't https"},
      {"sha256", std::string(63, 'a'), "the offer has no proper sha256"},
      {"sha256", std::string(63, 'a') + "g", "the offer has no proper sha256"},
      {"signature", "  ", "the offer has no signature, so it can't be checked"},
      {"size", 0, "the offer has no size"},
      {"size", -1, "the offer has no size"},
      {"size", 1.5, "the offer has no size"},
      {"size", "5", "the offer has no size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " = " + c.value.dump());
    // A fresh copy per case, so exactly one member differs from an instruction known to be
    // accepted.
    Json data = good;
    data[c.member] = c.value;
    auto r = offer_from_instruction(data, false);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
  // An instruction that isn't an object has no members to find, so it ends at the first check, the
  // version, with an ordinary error.
  EXPECT_EQ(offer_from_instruction(Json::array(), false).error(),
            "the offer has no proper version");
}

// content keeps the bytes as they were signed, even after a case changes the file at path, so a
// case can build its altered file from them.
struct Installer {
  fs::path path;
  std::string content;
  Offer offer;
};

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side out of each other's folder; tests
    // within one process share the name and rely on TearDown to empty it.
    dir_ = fs::temp_directory_path() / ("vantolo-update-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An installer of n bytes on disk and its offer, signed as `sign` says.
  Installer make(size_t n, const SignOptions& sign = {}) {
    Installer i;
    i.content.resize(n);
    // A fixed pattern, the same on every run: 7, 138, 18 and so on, repeating after 251 bytes.
    for (size_t k = 0; k < n; ++k) i.content[k] = static_cast<char>((k * 131 + 7) % 251);
    // The name is the same for each call, so a second make() overwrites the first file; only the
    // latest Installer matches what is on disk.
    i.path = dir_ / "vantolo-1.2.0-setup.exe";
    // The unnamed stream closes at the end of this statement, so the bytes are written out before
    // the file is checked.
    std::ofstream(i.path, std::ios::binary) << i.content;
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(i.content.data()), n, d);
    i.offer.version = "1.2.0";
    i.offer.size = n;
    i.offer.sha256 = hex_encode(std::span<const uint8_t>(d, 32));
    i.offer.signature = offer_signature(i.content, sign);
    return i;
  }
  fs::path dir_;
};

TEST_F(UpdateCheck, OnlyTheExactFileSignedByTheBuiltInKeyPasses) {
  const std::string key = update_key();
  auto ok = make(200'000);
  EXPECT_TRUE(verify_update_file(ok.path, key, ok.offer));

  struct Case {
    const char* name;
    // Null where the signing options alone make the case fail.
    std::function<void(Installer&)> spoil;
    SignOptions sign;
    // Compared as a beginning, since the text for an unreadable file goes on after its colon.
    std::string want;
  };
  // A truncated file would fail the sha256 as well, yet the size is what gets reported, so size is
  // checked first. The sha256 comes before the signature, which the first two cases show.
  const Case cases[] = {
      {"tampered byte, same size",
       [](Installer& i) {
         std::fstream f(i.path, std::ios::in | std::ios::out | std::ios::binary);
         // The pattern holds 66 at this offset, so writing 1 really changes the file while its
         // size stays 200000.
         f.seekp(100'000);
         f.put('\x01');
       },
       {},
       "the file's sha256 doesn't match"},
      {"tampered and offer's sha256 made to fit",
       [](Installer& i) {
         std::string c = i.content;
         // Flips one bit, 160 to 161, and the offer then gets the new sha256: size and hash both
         // fit, and only the signature over the old bytes is left to refuse it.
         c[5] ^= 1;
         std::ofstream(i.path, std::ios::binary) << c;
         unsigned char d[32];
         SHA256(reinterpret_cast<const unsigned char*>(c.data()), c.size(), d);
         i.offer.sha256 = hex_encode(std::span<const uint8_t>(d, 32));
       },
       {},
       "the signature does not match"},
      {"truncated",
       [](Installer& i) { fs::resize_file(i.path, 150'000); },
       {},
       "the file is 150000 bytes, not 200000"},
      {"signed by another key",
       nullptr,
       {.key = "other"},
       "the signature is in a form this app doesn't accept"},
      {"legacy whole-file form",
       nullptr,
       {.prehashed = false},
       "the signature is in a form this app doesn't accept"},
      {"trusted comment changed", nullptr, {.break_global = true}, "the signature does not match"},
      {"signature not minisign",
       [](Installer& i) { i.offer.signature = "bm90IGEgc2lnbmF0dXJl"; },
       {},
       "the signature is damaged"},
      {"signature not base64",
       [](Installer& i) { i.offer.signature = "%%%"; },
       {},
       "the signature is damaged"},
      {"gone", [](Installer& i) { fs::remove(i.path); }, {}, "can't read the download: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto i = make(200'000, c.sign);
    // Spoiling comes after signing, so the offer still describes the original bytes unless the
    // case changes it.
    if (c.spoil) c.spoil(i);
    auto r = verify_update_file(i.path, key, i.offer);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
  }
  // File and offer agree here, which leaves the key as the only thing to refuse.
  auto fine = make(10);
  EXPECT_EQ(verify_update_file(fine.path, "bm90IGEga2V5", fine.offer).error(),
            "the app's update key is damaged");
}

// The signatures the maker makes with the real minisign pass, and minisign itself accepts the
// fake maker's signatures: both sides speak the same format.
TEST_F(UpdateCheck, AgreesWithTheMinisignProgram) {
  // A machine without the program skips this test instead of failing it.
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "no minisign";
  auto i = make(70'000);
  const std::string pub = update_fixture("test.pub").string();
  const std::string sec = update_fixture("test.key").string();
  const std::string file = i.path.string();
  // minisign looks for the signature beside the file, under its name plus .minisig.
  std::ofstream(file + ".minisig") << vantolo::testing::minisign_text(i.content);
  EXPECT_EQ(std::system(("minisign -Vq -p '" + pub + "' -m '" + file + "'").c_str()), 0);

  // Cleared so that the signature read back below can only be the one the program writes.
  fs::remove(file + ".minisig");
  // With input from /dev/null, a prompt would meet the end of input instead of hanging the test
  // run.
  ASSERT_EQ(std::system(("minisign -S -s '" + sec + "' -m '" + file +
                         "' -t 'release 1.2.0' </dev/null >/dev/null 2>&1")
                            .c_str()),
            0);
  // An offer carries the whole .minisig text in base64, comment lines included.
  i.offer.signature = vantolo::testing::b64(vantolo::testing::read_whole(file + ".minisig"));
  EXPECT_TRUE(verify_update_file(i.path, update_key(), i.offer));
  EXPECT_EQ(verify_update_file(i.path, update_key("other"), i.offer).error(),
            "the signature is in a form this app doesn't accept");
}

// The checks above are handed update_key() directly; this ties it to the key the program itself
// would use.
TEST(UpdateKey, TheTestProgramsCarryTheTestKey) { EXPECT_EQ(updater_public_key(), update_key()); }

}  // namespace
}  // namespace vantolo::core
