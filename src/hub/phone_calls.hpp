// The phones' command classes: how their calls take turns onto the blocking workers. Calls of
// sessions someone is signed in to go first. The calls of sessions no one is signed in to
// (sign-ins, first calls, the others) hold one worker at most between them, the three classes
// taking turns by the time their calls ran, so that none waits behind an endless line of another
// (a PIN's slow check costs its class the turns of many quick calls), each class bounded in number
// with the address holding the most giving way; within a class each address waits in a queue of its
// own, the queues taking turns; one session's calls run one at a time in the order offered; a call
// held back only by one given up on starts as soon as that one is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_server.hpp"

namespace vantolo::hub {

// Runs work on a blocking worker, never on the server's I/O threads.
using BlockingRunner = std::function<void(std::function<void()>)>;

// Phone commands on the workers at once, all addresses together: the workers' other callers (the
// tills' sync rounds) always find some free.
inline constexpr std::size_t PHONE_COMMANDS_RUNNING = 4;
// Phone commands one address may have waiting or running in each class (below); past it a command
// is answered 503 "busy". A phone's page has a few out at once, a page opened again its old ones
// besides. A known phone's connection (net/tls.cpp) counts as its place's, not its address's.
inline constexpr std::size_t PHONE_COMMANDS_PER_ADDRESS = 32;
// Of those workers, what calls of sessions no one is signed in to may hold at once, sign-ins
// included: a worker no signed-in call waits for, so that anyone on the Wi-Fi without a PIN holds
// up a phone's sale, and a till's sync round at the database, by one command at most.
inline constexpr std::size_t PHONE_PINLESS_RUNNING = 1;
// Calls of sessions no one is signed in to waiting or running, all addresses together: sign-ins
// (whose PIN check is slow, and which the guess limit soon answers at once), first calls and the
// others, each class on its own, each well above what a shop's phones signing in at once hold. At
// the bound the address holding the most of the class gives way to one that holds fewer (its newest
// call answered 503 "busy"); else the newcomer is answered so.
inline constexpr std::size_t PHONE_SIGN_INS_WAITING = 64;
inline constexpr std::size_t PHONE_PINLESS_WAITING = 64;
inline constexpr std::size_t PHONE_FIRST_CALLS_WAITING = 64;
// While more of them wait, the calls of no one's rest this many times as long as each ran
// (at most PHONE_PINLESS_REST_MOST) before the next begins: a device that keeps the class full
// holds the one worker it may take, and the database lock, a quarter of the time; a PIN's slow
// check (no lock held) rests no longer than that bound, so phones signing in together are not
// kept waiting by each other's checks. The rest keeps
// the thread it ran on, but no worker's place: the phones' commands take at most one thread of
// the workers' pool besides PHONE_COMMANDS_RUNNING.
inline constexpr unsigned PHONE_PINLESS_REST = 3;
inline constexpr std::chrono::milliseconds PHONE_PINLESS_REST_MOST{10};
// The classes of no one's take turns by the time their calls ran, counted in whole steps of this
// (a call shorter than a step counts one): a PIN's slow check costs its class many steps, so the
// quick first calls of phones arriving together each wait behind one check at most, not one each.
inline constexpr std::chrono::milliseconds PHONE_TURN_STEP{10};

// Whose a phone call is, decided when it is offered: a call on a session someone is signed in to;
// a sign-in on a session no one is; the first call of a session no one is signed in to (a new
// phone's page asking who may sign in), which come no faster than an address may take sessions;
// any other call on one no one is.
enum class PhoneCallClass { signed_in, sign_in, first_call, pinless };

struct PhoneQueueBounds {
  std::size_t running = PHONE_COMMANDS_RUNNING;
  std::size_t per_address = PHONE_COMMANDS_PER_ADDRESS;
  std::size_t pinless_running = PHONE_PINLESS_RUNNING;
  std::size_t sign_ins_waiting = PHONE_SIGN_INS_WAITING;
  std::size_t pinless_waiting = PHONE_PINLESS_WAITING;
  std::size_t first_calls_waiting = PHONE_FIRST_CALLS_WAITING;
  unsigned pinless_rest = PHONE_PINLESS_REST;
  std::chrono::milliseconds turn_step = PHONE_TURN_STEP;
};

// A call offered to the queue.
struct PhoneCall {
  std::string_view address;
  std::string_view session;  // empty: of no session, ordered with none
  PhoneCallClass kind = PhoneCallClass::signed_in;
  // Its request's fate: once given up (its client gone, or its body giving way to other callers'
  // at the server's budget) before its turn, it is dropped unrun. Null: never given up.
  std::shared_ptr<net::RequestFate> fate;
  std::function<void()> work;
  // Answers it 503 "busy" when, taken, it gives way to a newcomer at its class's bound; dropped
  // unrun at once, after the queue's lock.
  std::function<void()> turned_away;
};

// The phone commands' way onto the workers. Calls of sessions someone is signed in to go first:
// a free worker takes one of them while any waits, and only then a call of a session no one is
// signed in to, the classes of those (sign-ins, first calls, the rest) taking turns by the time
// their calls ran (PHONE_TURN_STEP), a class with nothing that may start passing its turn; together
// they hold at most `pinless_running` workers, resting between their calls while more wait
// (PHONE_PINLESS_REST), and are bounded in number each (the bounds above). Within a class each
// address waits in a queue of its own, the queues taking turns, so that one device's many commands
// never hold up another phone's. Commands of one session (not empty) run one at a time in the order
// offered, whatever their class or address, as the till's one command thread runs its window's. A
// command given up before its turn (its client gone, or its body giving way at the server's
// budget) is let go of unrun at once, its body's memory with it; when the workers stop, every
// command waiting is let go of, which answers it.
class PhoneCommandQueue final : public std::enable_shared_from_this<PhoneCommandQueue> {
 public:
  PhoneCommandQueue(BlockingRunner run, PhoneQueueBounds bounds);
  PhoneCommandQueue(BlockingRunner run, std::size_t running, std::size_t per_address);
  // Takes `call.work` (moved from) and `call.turned_away`; false, leaving `call` as it was, when
  // its address already has its share of the class waiting or running, or the class is at its
  // bound and no address holds more of it than this one.
  bool offer(PhoneCall& call);
  // A call of someone signed in.
  bool offer(std::string_view address, std::string_view session,
             std::shared_ptr<net::RequestFate> fate, std::function<void()>& work);
  // Commands waiting and running, of every address.
  std::size_t held();

 private:
  static constexpr std::size_t CLASSES = 4;
  struct Job {
    std::uint64_t seq = 0;  // in the order offered
    std::string session;
    std::shared_ptr<net::RequestFate> fate;
    std::function<void()> work;
    std::function<void()> turned_away;
    bool gone() const { return fate && fate->given_up(); }
    // Whether it may begin now; once it has, it is no longer given up.
    bool begins() const { return !fate || fate->begin(); }
  };
  struct Share {  // one address's calls of one class
    std::deque<Job> waiting;
    std::size_t running = 0;
    bool in_turn = false;  // in its class's `turns`
    std::size_t held() const { return waiting.size() + running; }
  };
  using Shares = std::map<std::string, Share, std::less<>>;
  struct Lane {                     // one class
    Shares shares;                  // by address
    std::deque<std::string> turns;  // addresses with a command that may start, in turn
    std::size_t held = 0;           // waiting and running
    std::size_t limit = 0;          // of `held`; 0: only the address's own
    // Of the classes of no one's: the steps its calls have run for (PHONE_TURN_STEP), raised to
    // the class taken's while it has nothing waiting, so that a class banks no turns while idle.
    std::uint64_t spent = 0;
  };
  struct Where {
    std::size_t lane;
    std::string address;
  };
  struct SessionOrder {  // one session's commands
    bool running = false;
    std::map<std::uint64_t, Where> waiting;  // by `seq`
  };

  // The command of `share` that may start next: the first waiting that is its session's first and
  // whose session has none running. Under mu_.
  std::deque<Job>::iterator startable_locked(Share& share);
  // Puts `address` in its class's turn when a command of it may start now. Under mu_.
  void ready_locked(std::size_t lane, const std::string& address);
  // A command leaves its session's waiting ones (started, given up or turned away); its session's
  // next may then start. Under mu_.
  void unwait_locked(const Job& job, bool starts);
  // Its session's next may start. Under mu_.
  void ended_locked(const std::string& session);
  // Lets go of every command given up while it waited (its client gone, or its body giving way),
  // so its body's memory goes back now and what waited behind it may start.
  void let_go_given_up();
  // Moves `share`'s commands whose callers gave up into `into`, to be let go of after mu_: each
  // answers its connection.
  void drop_given_up_locked(Lane& lane, Share& share, std::vector<Job>& into);
  // Makes room in `lane`, at its bound, for a call of `share`: the address holding the most gives
  // up its newest waiting call to `into` when it holds more than `share`. Under mu_.
  bool make_room_locked(Lane& lane, Share& share, std::vector<Job>& into);
  // Workers to take now for what may start. Under mu_.
  std::size_t wanted_locked();
  // Hands a worker's turn to the runner; work it drops unrun (the workers stopping) lets go of
  // every command waiting, whose answers lead back to the server that holds this queue.
  void take_workers(std::size_t n);
  // Takes the command of `lane_of` whose turn it is into `job`, of `address`; false when none of
  // the class may start. Under mu_.
  bool take_locked(std::size_t lane_of, Job& job, std::string& address, std::vector<Job>& dropped);
  // On a worker: runs the command whose turn it is, then hands the worker back.
  void run_next();
  void drop_all();
  // Lets go of `it` once it holds nothing; under mu_.
  void forget_if_empty_locked(Shares& shares, Shares::iterator it);

  BlockingRunner run_;
  const PhoneQueueBounds bounds_;
  std::mutex mu_;
  Lane lanes_[CLASSES];                                        // by PhoneCallClass; guarded by mu_
  std::map<std::string, SessionOrder, std::less<>> sessions_;  // guarded by mu_
  std::uint64_t next_seq_ = 0;                                 // guarded by mu_
  std::size_t posted_ = 0;        // workers taken that have not yet picked; guarded by mu_
  std::size_t busy_ = 0;          // workers running a command; guarded by mu_
  std::size_t pinless_busy_ = 0;  // of them, on calls of no one signed in; guarded by mu_
  // Of the classes of no one's, counted from the first after `signed_in`, the one whose turn is
  // next among those that have spent alike; guarded by mu_.
  std::size_t no_ones_turn_ = 0;
};

}  // namespace vantolo::hub
