// The stop signals of the till, whichever way it shows its page (its window, or the page served
// on loopback): SIGINT, SIGTERM and SIGHUP (a closed terminal, a session that ends) each ask for
// a stop, after which the calls begun finish within their bound, the records close and the run
// is marked as ended cleanly. While a StopSignals is held none of them ends the process outright.
#pragma once

#include <csignal>

namespace vantolo::shell {

// Takes the stop signals for its life and gives them back at its end. One held while another is
// takes them from it: it begins asked when that one was, and a stop asked of it meanwhile is
// passed back to that one at its end, so a stop is never lost between the two.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // False when the signals could not be taken (no descriptor was left): they end the process
  // as they would without it.
  bool ok() const { return fd_ >= 0; }
  // Becomes readable once a stop is asked for, and stays so.
  int fd() const { return fd_; }
  bool asked() const;
  // Asks for the stop as a signal does, from any thread.
  void ask() const;
  // Returns once a stop is asked for.
  void wait() const;

 private:
  int fd_ = -1;
  int before_ = -1;  // the descriptor of the StopSignals held before this one, or -1
  struct sigaction old_int_ {
  }, old_term_{}, old_hup_{};
};

}  // namespace vantolo::shell
