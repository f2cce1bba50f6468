// The process's update side as commands and the background loop reach it through the services:
// the till's fetch of its main computer's update (kept by the sync module) and the quitter that
// ends the program for an installer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vantolo::app {

struct TillUpdateProgress {
  std::string version;
  uint64_t done = 0;
  uint64_t total = 0;
};
struct TillUpdateFailure {
  std::string version;
  std::string reason;
};

struct TillFetchSettings {
  std::string server;  // the main computer's address, e.g. "http://127.0.0.1:8787/"
  std::string token;   // this till's device token
  std::filesystem::path data_dir;
  std::string running;             // this program's version
  std::optional<std::string> key;  // the update public key; none: no request at all
};

// One till's fetch: its two records and its one fetch thread.
class TillUpdateFetch {
 public:
  virtual ~TillUpdateFetch() = default;
  // Copies of the records, each taken under its own lock.
  virtual std::optional<TillUpdateProgress> progress() const = 0;
  virtual std::optional<TillUpdateFailure> failure() const = 0;
  // Starts a fetch on a thread of its own unless one is running or fetches are paused.
  virtual bool start(TillFetchSettings settings) = 0;
  // Waits for a running fetch (at shutdown; its transfer ends within its read limit).
  virtual void join() = 0;
  // While one pause or more is held (an install under way) no fetch starts; pause waits for a
  // running fetch to end first.
  virtual void pause() = 0;
  virtual void resume() = 0;
};

// Both filled by start-up before the till's App is registered; read by whoever needs them. The
// lock is a leaf, held only to copy or swap a member.
class UpdateSide {
 public:
  void set_fetch(std::shared_ptr<TillUpdateFetch> fetch) {
    std::lock_guard lock(mu_);
    fetch_ = std::move(fetch);
  }
  // Null where this process runs no till fetch.
  std::shared_ptr<TillUpdateFetch> fetch() const {
    std::lock_guard lock(mu_);
    return fetch_;
  }
  // How the program ends its loop for an installer; empty: nothing is ended.
  void set_installer_quit(std::function<void()> quit) {
    std::lock_guard lock(mu_);
    quit_ = std::move(quit);
  }
  std::function<void()> installer_quit() const {
    std::lock_guard lock(mu_);
    return quit_;
  }
  // Calls the installer's quitter `delay` from now on a thread of this side's own, which its
  // destructor wakes and joins: a program that ends first never quits nor leaves the thread
  // behind. A quit already waiting is kept; false when no thread could start.
  bool quit_after(std::chrono::milliseconds delay);
  ~UpdateSide();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<TillUpdateFetch> fetch_;
  std::function<void()> quit_;
  // The quit's thread, whether it is still to quit, and its wake-up; guarded by mu_.
  std::thread quit_thread_;
  bool quit_waiting_ = false;
  std::condition_variable quit_wake_;
  bool closing_ = false;
};

}  // namespace vantolo::app
