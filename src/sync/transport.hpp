// The HTTP sync transport: the till's six requests to a sync service over the shared HTTP
// client, each answered with its reply record or one AppError the user can read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "net/http_client.hpp"
#include "sync/outbox.hpp"

namespace vantolo::sync {

inline constexpr std::chrono::milliseconds SYNC_REQUEST_LIMIT{30'000};

class HttpSyncTransport final : public app::SyncTransport {
 public:
  explicit HttpSyncTransport(std::chrono::milliseconds limit = SYNC_REQUEST_LIMIT);

  core::Result<core::RegisterResponse>
  register_device(const std::string& server, const core::RegisterRequest& request) override;
  core::Result<core::RedeemResponse> redeem(const std::string& server,
                                            const core::RedeemRequest& request) override;
  core::Result<core::PairingCodeResponse>
  pairing_code(const std::string& server, const std::string& token,
               const core::PairingCodeRequest& request) override;
  core::Result<core::DeviceList> devices(const std::string& server,
                                         const std::string& token) override;
  core::Result<core::PushResponse> push(const std::string& server, const std::string& token,
                                        const core::PushRequest& request) override;
  core::Result<core::PullResponse> pull(const std::string& server, const std::string& token,
                                        const core::PullRequest& request) override;
  void stop() override { client_.stop(); }
  bool stopped() const override { return client_.stopped(); }

 private:
  template <typename Reply>
  core::Result<Reply> call(const std::string& server, const char* method, const char* path,
                           const std::string* token, const std::string* body);

  net::HttpClient client_;
};

// The sync format a reply's "x-vantolo-sync-format" value names: an unsigned 32-bit decimal
// between white space, with an optional "+"; none when absent or when it does not read so.
std::optional<uint32_t> sync_format_number(std::optional<std::string_view> value);

// The transport tells who failed to answer, or answered what it could not read, by the address
// alone; a cloud service reached at a plain "http://" address is the cloud all the same, and its
// silence or its unreadable answer is said so.
core::AppError in_cloud_words(core::AppError error);
template <typename T> core::Result<T> naming_the_service(core::Result<T> r, LinkKind kind) {
  if (!r && kind == LinkKind::Cloud) return core::fail(in_cloud_words(r.error()));
  return r;
}

// The AppError of an error reply whose body is an ApiError.
core::AppError map_api_error(const core::ApiError& error);

}  // namespace vantolo::sync
