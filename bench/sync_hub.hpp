// The sync service on loopback that the sync benches link their generated tills to: its own
// store (SQLite, encrypted) in a folder of its own, the one HTTP transport, and the link a till
// stores.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "db/keystore.hpp"
#include "generated_shop.hpp"
#include "server/service.hpp"
#include "server/sqlite_store.hpp"

namespace vantolo::bench {

// The HTTP transport every till of a bench shares.
std::shared_ptr<app::SyncTransport> transport();

struct Hub {
  std::filesystem::path dir;
  db::DbKey key;
  std::shared_ptr<server::Store> store;
  std::unique_ptr<server::SyncService> service;
  Hub();
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  std::string base() const;
  // Frees a device's place in the shop, as removing it does.
  void revoke(const std::string& device);
};

// Stores the link in `till` and queues every row it wrote, as linking does.
void store_link(GeneratedShop& till, const std::string& base, const std::string& token);

// Registers `a` with a registration code of its shop and stores the link.
void link_first(Hub& hub, GeneratedShop& a);

}  // namespace vantolo::bench
