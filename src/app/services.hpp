// The services a process runs once, whichever App (the till's or a phone session's) reaches
// for them: hosting as the main computer, the phone server, the link's agent, the sync lock and
// the update side.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/link/agent_slot.hpp"
#include "app/link/update_side.hpp"
#include "core/error.hpp"

namespace vantolo::app {

// What the link reads of the running main computer's store. Shared, so a reader copies it
// under hosting_mu and reads outside it.
class HubDeviceCount {
 public:
  virtual ~HubDeviceCount() = default;
  // How many of the shop's devices, other than `other_than` and those removed, the store saw
  // at or after `since` (Unix seconds).
  virtual core::Result<uint64_t> seen_since(int64_t since, const std::string& other_than) = 0;
};

// What the main computer and the phone server keep in the process's services; their modules
// derive from these.
class HostingHandle {
 public:
  virtual ~HostingHandle() = default;
  // The port other tills sync on, and the phones' HTTPS port when there is one.
  virtual uint16_t till_port() const = 0;
  virtual std::optional<uint16_t> https_port() const = 0;
  // Stores another registration code in the running store.
  virtual core::Status add_registration_code(const std::string& code) = 0;
  // The count of devices over the running store; none where there is no store to read.
  virtual std::shared_ptr<HubDeviceCount> device_count() const { return nullptr; }
};
// One phone signed in through the main computer, as the running phone server lists it.
struct PhoneListing {
  std::string id;  // the session's public id, never its token
  std::string name;
  uint64_t minutes = 0;  // whole minutes since the phone last sent a command
};

class PhoneServerHandle {
 public:
  virtual ~PhoneServerHandle() = default;
  // The phones signed in now, least idle first. Looking does not count as a phone's activity.
  virtual std::vector<PhoneListing> list_phone_sessions() { return {}; }
  // How many phone sessions the server holds, counted without renewing any.
  virtual size_t session_count() const { return 0; }
  // A person was removed and their places with them: what the server knows of the person's
  // places is read again from the records, at once. Takes the database lock.
  virtual void forget_places_of(std::string_view /*person*/) {}
};

// The link's agent as its supervisor keeps it: the type is the link's own, defined where the
// agent is run, and made there on first use; the services only hold it.
struct LinkAgentSlot;

// Shared, so a reader copies the handle under mu and asks it outside: the handle's answers read
// the database.
struct PhonesSlot {
  std::mutex mu;
  std::shared_ptr<PhoneServerHandle> server;
};

// How this run started, for the news of how the last one ended (app/sales/last_stop.hpp). Its
// lock is a leaf, held to read or write the data folder's two small files of it.
struct LastStopSlot {
  std::mutex mu;
  std::filesystem::path dir;  // the data folder marked as running; empty: none (tests)
  std::string started;        // this run's start, as its mark holds it
  int64_t since = 0;          // the highest sale row at this run's start: its sales come after
  bool mark_failing = false;  // the last write of the mark failed (said once, not every pass)
  std::optional<std::pair<uint16_t, uint16_t>> port_moved;  // taken, served
  bool unclean = false;  // the run before ended without a clean stop
  // The people a page has told of this run's start (the unclean stop, the port change).
  std::vector<std::string> noted;
};

// The app module's lock order: a session slot's mu before the database lock; hosting_mu before
// phones->mu; sync_lock is taken with none of these held; the agent report slot's lock is a leaf.
// hosting_mu and phones->mu are held only to look at or swap their slots: the slow work of
// starting or stopping a service (certificates, binding ports, joining threads) runs outside them,
// so a command or a phone that reads a slot is answered meanwhile. The link's agent slot keeps its
// own locks, with their order beside them.
struct Services {
  std::mutex hosting_mu;
  // Set while a caller starts the main computer's servers, or writes to their store, outside
  // hosting_mu; another start, or a stop, waits on hosting_started until it is clear. Both
  // guarded by hosting_mu.
  bool hosting_starting = false;
  std::condition_variable hosting_started;
  std::unique_ptr<HostingHandle> hosting;
  std::shared_ptr<PhonesSlot> phones = std::make_shared<PhonesSlot>();
  // Made once, by the link, when it first reaches for its agent.
  std::once_flag link_agent_once;
  std::shared_ptr<LinkAgentSlot> link_agent;
  // The running agent's outbox as the main computer's report route reaches it.
  std::shared_ptr<AgentReportSlot> agent_reports = std::make_shared<AgentReportSlot>();
  // A sync round takes this with try_lock and answers "busy" when it is held.
  std::mutex sync_lock;
  // The till's update fetch and the installer's quitter. Its lock is a leaf, like the agent
  // slot's: held only to copy or swap a member.
  UpdateSide updates;
  LastStopSlot last_stop;
};

}  // namespace vantolo::app
