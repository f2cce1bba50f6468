// The installer's quit, waited for on a thread the update side owns and joins.
#include "app/link/update_side.hpp"

#include "platform/threads.hpp"

namespace vantolo::app {

bool UpdateSide::quit_after(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  if (quit_waiting_ || closing_) return true;
  // An earlier quit that has ended (its quitter failed, or there was none) is joined first.
  if (quit_thread_.joinable()) quit_thread_.join();
  try {
    quit_waiting_ = true;
    quit_thread_ = platform::spawn_named_thread("vantolo-quit", [this, delay] {
      // Cleared however the quit ends, a throw included, so a later install can quit again.
      struct Ended {
        UpdateSide& side;
        ~Ended() {
          std::lock_guard lock(side.mu_);
          side.quit_waiting_ = false;
        }
      } ended{*this};
      std::function<void()> quit;
      {
        std::unique_lock lock(mu_);
        if (quit_wake_.wait_for(lock, delay, [this] { return closing_; })) return;
        quit = quit_;
      }
      // Through the loop's own quitter, outside the lock, so main's shutdown order runs and
      // the program exits 0; never an exit from this thread.
      if (quit) quit();
    });
  } catch (const std::system_error&) {
    quit_waiting_ = false;
    return false;
  }
  return true;
}

UpdateSide::~UpdateSide() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    t = std::move(quit_thread_);
  }
  quit_wake_.notify_all();
  if (!t.joinable()) return;
  // A quitter that ended the program on the quit's own thread cannot wait for itself; that
  // thread is on its last step.
  if (t.get_id() == std::this_thread::get_id())
    t.detach();
  else
    t.join();
}

}  // namespace vantolo::app
