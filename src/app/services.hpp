// The services a process runs once, whichever App (the till's or a phone session's) reaches
// for them: hosting as the main computer, the phone server, the link's agent and the sync lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vantolo::app {

// What the main computer, the phone server and the link's agent keep in the process's services;
// their modules derive from these.
class HostingHandle {
 public:
  virtual ~HostingHandle() = default;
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
};
class AgentHandle {
 public:
  virtual ~AgentHandle() = default;
};

struct PhonesSlot {
  std::mutex mu;
  std::unique_ptr<PhoneServerHandle> server;
};

struct Services {
  std::mutex hosting_mu;
  std::unique_ptr<HostingHandle> hosting;
  std::shared_ptr<PhonesSlot> phones = std::make_shared<PhonesSlot>();
  std::mutex agent_mu;
  std::unique_ptr<AgentHandle> agent;
  // A sync round takes this with try_lock and answers "busy" when it is held.
  std::mutex sync_lock;
};

}  // namespace vantolo::app
