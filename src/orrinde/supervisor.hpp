// The supervisor: runs the agent on the one device of the shop that talks to the maker's
// service (the main computer, else a till linked to nobody), stops it elsewhere, and while it
// runs feeds it the crash records and writes its pending items.
#pragma once

#include "app/app.hpp"
#include "orrinde/running_agent.hpp"

namespace vantolo::orrinde {

// The App has a data folder, and this till is the main computer or is linked to no sync
// service.
bool agent_should_run(app::App& app);

// One tick. Holds the agent's turn (then the database lock inside it) across starting, stopping
// and feeding the agent; the agent lock only while it swaps the slot. A ready update is kept
// for the other tills after the turn is given back.
void supervise_orrinde_agent(app::App& app);

// Stops the running agent, if any, and empties the slot (shutdown).
void stop_orrinde_agent(app::App& app);

}  // namespace vantolo::orrinde
