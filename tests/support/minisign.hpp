// Signs test installers the way the maker's minisign does, with the throwaway keys of
// tests/fixtures/updates (unencrypted secret key files), so a fake maker's service can serve
// files the program must accept or refuse.
#pragma once

#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vantolo::testing {

inline std::filesystem::path update_fixture(const std::string& name) {
  return std::filesystem::path(VANTOLO_FIXTURES) / "updates" / name;
}

inline std::string read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

inline std::string unb64(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    throw std::runtime_error("bad base64");
  out.resize(len);
  return out;
}

// The update key in the form the program is built with: base64 of the public key file's text.
inline std::string update_key(const std::string& which = "test") {
  return b64(read_whole(update_fixture(which + ".pub")));
}

struct SignOptions {
  std::string key = "test";  // or "other"
  bool prehashed = true;     // false: the legacy form over the whole file
  std::string trusted_comment = "timestamp:1800000000\tfile:vantolo-setup.exe";
  bool break_global = false;  // the trusted comment changed after signing
};

// The text of a .minisig file for `content`.
inline std::string minisign_text(std::string_view content, const SignOptions& o = {}) {
  if (sodium_init() < 0) throw std::runtime_error("sodium");
  std::string key_text = read_whole(update_fixture(o.key + ".key"));
  std::string line2 = key_text.substr(key_text.find('\n') + 1);
  line2 = line2.substr(0, line2.find('\n'));
  std::string raw = unb64(line2);
  // "Ed", kdf "\0\0", "B2", salt 32, opslimit 8, memlimit 8, then key id 8, secret key 64.
  std::string key_id = raw.substr(54, 8);
  const auto* sk = reinterpret_cast<const unsigned char*>(raw.data() + 62);
  unsigned char sig[64];
  if (o.prehashed) {
    unsigned char h[64];
    crypto_generichash(h, 64, reinterpret_cast<const unsigned char*>(content.data()),
                       content.size(), nullptr, 0);
    crypto_sign_detached(sig, nullptr, h, 64, sk);
  } else {
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(content.data()),
                         content.size(), sk);
  }
  std::string block = std::string(o.prehashed ? "ED" : "Ed") + key_id +
                      std::string(reinterpret_cast<char*>(sig), 64);
  std::string signed_comment = std::string(reinterpret_cast<char*>(sig), 64) + o.trusted_comment;
  unsigned char global[64];
  crypto_sign_detached(global, nullptr,
                       reinterpret_cast<const unsigned char*>(signed_comment.data()),
                       signed_comment.size(), sk);
  std::string comment = o.break_global ? o.trusted_comment + "x" : o.trusted_comment;
  return "untrusted comment: signature from minisign secret key\n" + b64(block) +
         "\ntrusted comment: " + comment + "\n" +
         b64(std::string(reinterpret_cast<char*>(global), 64)) + "\n";
}

// The offer's "signature": base64 of the .minisig text.
inline std::string offer_signature(std::string_view content, const SignOptions& o = {}) {
  return b64(minisign_text(content, o));
}

}  // namespace vantolo::testing
