// The installation's identity with the maker's service ("hub-agent.json"), the service's
// address rule, base64url, request signing and the one routine that posts JSON to the service.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "net/http_client.hpp"

namespace vantolo::agent {

inline constexpr std::string_view IDENTITY_FILE = "hub-agent.json";
inline constexpr std::string_view IDENTITY_BAD_FILE = "hub-agent.json.bad";

struct Identity {
  std::string install_id;
  std::string public_key;  // base64url of the 32-byte Ed25519 public key
  std::string secret_key;  // base64url of the 32-byte seed; never sent, never logged
  // The last check-in number, saved before that check-in is sent.
  uint64_t seq = 0;
  std::optional<std::string> registered_at_url;
  std::vector<std::string> pending_done;
  std::optional<std::string> disconnected;
  std::optional<uint64_t> interval_secs;
  std::optional<std::string> last_checkin;
  std::optional<std::string> last_version;

  // The file's text: pretty-printed, two spaces, fields in declaration order.
  std::string to_file_text() const;
  // Writes the file as a secret file (0600 temporary name, fsync, rename).
  core::Status save(const std::filesystem::path& data_dir) const;
};

// The text of a file as an identity, when it passes every check of loading.
std::optional<Identity> parse_identity(std::string_view text);

struct LoadedIdentity {
  Identity identity;
  bool is_new = false;
};

// Loads "hub-agent.json", or makes and saves a new identity when the file does not exist. A file
// that fails the checks is moved to "hub-agent.json.bad" first. Any other read error fails: a
// passing fault must not cost the installation its id and keys. A new identity is saved with
// `last_version` already set when one is given, so a start that records its version writes the
// new file once.
core::Result<LoadedIdentity>
load_or_create_identity(const std::filesystem::path& data_dir,
                        std::optional<std::string> last_version = std::nullopt);

std::string base64url_encode(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text);

// The Ed25519 signing key: the seed followed by the public key, as the library keeps it. Zeroed
// when it goes.
class SigningKey {
 public:
  SigningKey() = default;
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;

  const std::array<uint8_t, 64>& bytes() const { return sk_; }
  std::array<uint8_t, 32> public_key() const;

 private:
  friend std::optional<SigningKey> load_signing_key(std::string_view secret_key);
  std::array<uint8_t, 64> sk_{};
};

std::optional<SigningKey> load_signing_key(std::string_view secret_key);
// The base64url Ed25519 signature (86 characters) of exactly these bytes.
std::string sign_body(const SigningKey& key, std::string_view body);

// The service's address normalised, or none when it is not usable. Plain http is allowed only
// to this computer, "localhost" or "127.0.0.1", with an optional port and path.
std::optional<std::string> check_post_office_url(std::string_view text);

struct PostReply {
  uint16_t status = 0;
  std::string body;
};
// How the text of a request that no reply came to begins; the network's own words follow.
inline constexpr std::string_view UNREACHED = "can't reach the post office: ";
// A reply of any status, or the text "can't reach the post office: …" when none came.
using PostResult = std::variant<PostReply, std::string>;

inline constexpr size_t MAX_REPLY_BYTES = 10'485'760;

PostResult post_json(net::HttpClient& client, const std::string& url, std::string_view body,
                     const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace vantolo::agent

namespace vantolo::agent {

// The agent's own warnings travel the event stream (target "orrinde_agent::agent"), not the
// log file.
void agent_warning(std::string text);

}  // namespace vantolo::agent
