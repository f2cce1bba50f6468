// The services a process runs once, whichever App (the till's or a phone session's) reaches
// for them: hosting as the main computer, the phone server, the link's agent and the sync lock.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

namespace vantolo::app {

// What the main computer, the phone server and the link's agent keep in the process's services;
// their modules derive from these.
class HostingHandle {
 public:
  virtual ~HostingHandle() = default;
};
class PhoneServerHandle {
 public:
  virtual ~PhoneServerHandle() = default;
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
