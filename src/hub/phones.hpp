// The phones of the main computer: their session table, the routes that make a session and run
// a command on it, and the screens served to a phone's browser.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "net/http_server.hpp"

namespace vantolo::hub {

// Every phone reply carries it; the page reloads itself when it differs from its own.
inline constexpr std::string_view APP_VERSION = "1.1.0";
inline constexpr std::string_view APP_VERSION_HEADER = "x-app-version";
inline constexpr std::string_view SESSION_HEADER = "x-vantolo-session";
// Sessions signed in at once: a right PIN past it makes the one signed in that has idled the
// longest give way. Sessions no one is signed in to are held to as many again, apart, so they can
// never take a place a right PIN needs.
inline constexpr std::size_t MAX_PHONE_SESSIONS = 30;
// The table's bound in all.
inline constexpr std::size_t PHONE_SESSIONS_HELD = 2 * MAX_PHONE_SESSIONS;
inline constexpr std::chrono::seconds PHONE_SESSION_IDLE_LIMIT{43'200};
// New sessions one address may make at once, and how often it earns one more.
inline constexpr std::size_t PHONE_SESSION_BURST = 10;
inline constexpr std::chrono::seconds PHONE_SESSION_EVERY{6};
// How long a new session counts as its page's before the page's first call: a full table gives
// up first a session that never made a call within it.
inline constexpr std::chrono::seconds PHONE_FIRST_CALL_WAIT{5};
// How long a session an address took counts towards how many it has taken of late, which a full
// table weighs: far longer than its allowance's step, so that an address taking one every few
// seconds stands out from a phone that has taken one or two.
inline constexpr std::chrono::seconds PHONE_SESSION_TAKEN_STEP{60};
// How long a new session that has made no call yet weighs as its address did before it, when a
// session of that address made a call of late: a phone's page takes a session as it opens, calls
// on it, then takes the session for its sign-in as the PIN is sent and sends the sign-in at once.
inline constexpr std::chrono::milliseconds PHONE_CALL_GRACE{500};
// Addresses whose recent sessions are remembered; past this the quietest is forgotten.
inline constexpr std::size_t PHONE_SESSION_ADDRESSES = 1024;
inline constexpr std::size_t PHONE_BODY_LIMIT = std::size_t{2} * 1024 * 1024;
// A new session reads no body: a small one is let through and dropped, a large one refused.
inline constexpr std::size_t PHONE_SESSION_BODY_LIMIT = 1024;
// The body a call on a session no one is signed in to may carry, declared in its head: the calls
// such a session can make (the app's status, the people to sign in as, the sign-in) send a few
// hundred bytes at most. Past it, or with no length declared, the call is refused from its head.
inline constexpr std::size_t PHONE_SIGNED_OUT_BODY_LIMIT = 4096;

// `n` fresh random bytes as 2n lower-case hex digits.
std::string random_hex(std::size_t n);

// A phone command's answer: its JSON text with keys sorted, or, for a phone that takes gzip, a
// large answer as that text gzip-compressed (then `text` may be null). Shared: the item list's
// compressed text is made once for each state of the list and sent to every phone that asks.
struct PhoneReply {
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const std::string> gzip;
};
// Runs one phone command on the phone session's App: the command router, handed in at start.
// The last argument: the phone takes gzip.
using PhoneDispatch = std::function<core::Result<PhoneReply>(const std::shared_ptr<app::App>&,
                                                             std::string_view, core::Json, bool)>;
// Runs work on a blocking worker, never on the server's I/O threads.
using BlockingRunner = std::function<void(std::function<void()>)>;

// Phone commands on the workers at once, all addresses together: the workers' other callers (the
// tills' sync rounds) always find some free.
inline constexpr std::size_t PHONE_COMMANDS_RUNNING = 4;
// Phone commands one address may have waiting or running in each class (below); past it a command
// is answered 503 "busy". A phone's page has a few out at once, a page opened again its old ones
// besides.
inline constexpr std::size_t PHONE_COMMANDS_PER_ADDRESS = 32;
// Of those workers, what calls of sessions no one is signed in to may hold at once, sign-ins
// included: a worker no signed-in call waits for, so that anyone on the Wi-Fi without a PIN holds
// up a phone's sale, and a till's sync round at the database, by one command at most.
inline constexpr std::size_t PHONE_PINLESS_RUNNING = 1;
// Calls of sessions no one is signed in to waiting or running, all addresses together: sign-ins
// (whose PIN check is slow, and which the guess limit soon answers at once) and the others, each
// class on its own, either well above what a shop's phones signing in at once hold. At the bound
// the address holding the most of the class gives way to one that holds fewer (its newest call
// answered 503 "busy"); else the newcomer is answered so.
inline constexpr std::size_t PHONE_SIGN_INS_WAITING = 64;
inline constexpr std::size_t PHONE_PINLESS_WAITING = 64;
// While more of them wait, the calls of no one's rest this many times as long as each ran
// (at most PHONE_PINLESS_REST_MOST) before the next begins: a device that keeps the class full
// holds the one worker it may take, and the database lock, a quarter of the time; a PIN's slow
// check (no lock held) rests no longer than that bound, so phones signing in together are not
// kept waiting by each other's checks. The rest keeps
// the thread it ran on, but no worker's place: the phones' commands take at most one thread of
// the workers' pool besides PHONE_COMMANDS_RUNNING.
inline constexpr unsigned PHONE_PINLESS_REST = 3;
inline constexpr std::chrono::milliseconds PHONE_PINLESS_REST_MOST{10};

// Whose a phone call is, decided when it is offered: a call on a session someone is signed in to;
// a sign-in on a session no one is; any other call on one no one is.
enum class PhoneCallClass { signed_in, sign_in, pinless };

struct PhoneQueueBounds {
  std::size_t running = PHONE_COMMANDS_RUNNING;
  std::size_t per_address = PHONE_COMMANDS_PER_ADDRESS;
  std::size_t pinless_running = PHONE_PINLESS_RUNNING;
  std::size_t sign_ins_waiting = PHONE_SIGN_INS_WAITING;
  std::size_t pinless_waiting = PHONE_PINLESS_WAITING;
  unsigned pinless_rest = PHONE_PINLESS_REST;
};

// A call offered to the queue.
struct PhoneCall {
  std::string_view address;
  std::string_view session;  // empty: of no session, ordered with none
  PhoneCallClass kind = PhoneCallClass::signed_in;
  // Set once its client gave up on it: then it is dropped unrun.
  std::shared_ptr<const std::atomic<bool>> given_up;
  std::function<void()> work;
  // Answers it 503 "busy" when, taken, it gives way to a newcomer at its class's bound; dropped
  // unrun at once, after the queue's lock.
  std::function<void()> turned_away;
};

// The phone commands' way onto the workers. Calls of sessions someone is signed in to go first:
// a free worker takes one of them while any waits, and only then a sign-in on a session no one is
// signed in to, then any other call of such a session, those two classes together holding at most
// `pinless_running` workers, resting between their calls while more wait (PHONE_PINLESS_REST),
// and bounded in number each (the bounds above). Within a class each
// address waits in a queue of its own, the queues taking turns, so that one device's many commands
// never hold up another phone's. Commands of one session (not empty) run one at a time in the
// order offered, whatever their class or address, as the till's one command thread runs its
// window's. A command whose client gave up on it before its turn is dropped unrun; when the
// workers stop, every command waiting is let go of, which answers it.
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
             std::shared_ptr<const std::atomic<bool>> given_up, std::function<void()>& work);
  // Commands waiting and running, of every address.
  std::size_t held();

 private:
  static constexpr std::size_t CLASSES = 3;
  struct Job {
    std::uint64_t seq = 0;  // in the order offered
    std::string session;
    std::shared_ptr<const std::atomic<bool>> given_up;
    std::function<void()> work;
    std::function<void()> turned_away;
    bool gone() const { return given_up && given_up->load(std::memory_order_relaxed); }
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
};

struct PhoneSession {
  std::string id;  // public: listings show it, the phone never sees it
  std::chrono::steady_clock::time_point last_used;
  std::shared_ptr<app::App> app;
  std::string address;  // where it was asked for from; empty: not known
  bool called = false;  // it has made a call since
  int checking = 0;     // sign-ins of it whose PIN is being checked
  int signing = 0;      // sign-ins of it sent and not yet answered
};

// The command whose PIN check keeps its session in the table until it has answered.
inline constexpr std::string_view SIGN_IN_COMMAND = "sign_in";

// The session table and what every session's App is made over. Its mutex is held only to make,
// find or copy sessions: never over a command, never while waiting for the database lock.
class PhoneState final : public app::PhoneServerHandle {
 public:
  using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

  // `assets` answers nothing for a name that is no embedded file. `mono` stands in for the
  // monotonic clock in tests.
  PhoneState(std::shared_ptr<app::AppShared> shared, std::shared_ptr<app::SyncTransport> transport,
             app::AssetLookup assets, MonoClock mono = {});

  // A new signed-out session; answers its token (32 hex digits), or an empty one while the till
  // closes or when the table has no room. What has idled 12 hours goes first. Sessions no one is
  // signed in to (signed out, or past the shop's idle lock) and whose sign-in is not being
  // checked are held to MAX_PHONE_SESSIONS, whatever the number signed in, and to
  // PHONE_SESSIONS_HELD in all: at either bound one of them is given up, one whose sign-in has
  // been sent and not answered last; first one that made no call within PHONE_FIRST_CALL_WAIT,
  // else one whose address has taken the most sessions of late (a session younger than
  // PHONE_CALL_GRACE that made no call, of an address whose sessions made calls of late, not
  // counting itself), and among those the least recently used. A session someone is signed in to is
  // never given up for a newcomer: only a right PIN past MAX_PHONE_SESSIONS signed in makes one
  // give way
  // (`signed_in`).
  std::string start_phone_session();
  // The same for a request from `address`. An address may make PHONE_SESSION_BURST sessions at
  // once and one more every PHONE_SESSION_EVERY; past that, at a bound it makes room only among
  // its own sessions, so churn from one device never drops another's phone. Nullopt when there is
  // no room for it.
  std::optional<std::string> start_phone_session(std::string_view address);
  // A sign-in on the token's session has passed: while more than MAX_PHONE_SESSIONS are signed
  // in, the others signed in that idled the longest (least recently used) are given up, never
  // one whose sign-in is being checked. Called before the sign-in answers.
  void signed_in(std::string_view token);
  // A sign-in was sent on the token's session: until `sign_in_left` it gives way, for a newcomer,
  // after every other session no one is signed in to. False for a token of no session.
  bool sign_in_sent(std::string_view token);
  void sign_in_left(std::string_view token);
  // The token's session App, kept in the table until `end_sign_in_check` however full it gets:
  // its sign-in's PIN is being checked, with no lock held. Null for a token of no session.
  std::shared_ptr<app::App> begin_sign_in_check(std::string_view token);
  void end_sign_in_check(std::string_view token);
  // The token's session App with its last use renewed, or null for a token of no session.
  std::shared_ptr<app::App> use_session(std::string_view token);
  // Whether the token has a session, without counting as its use: the look a request's head gets
  // before its body is read.
  bool has_session(std::string_view token);
  // Whether someone is signed in to the token's session and it is not past the shop's idle lock,
  // without counting as its use. A session whose App is busy right now counts as signed in: its
  // lock is only tried, never waited for, so the look is fit for an I/O thread.
  bool session_signed_in(std::string_view token);
  std::vector<app::PhoneListing> list_phone_sessions() override;
  std::size_t session_count();

  const app::AssetLookup& assets() const { return assets_; }

 private:
  std::chrono::steady_clock::time_point now() const;
  // Makes room for one more session: false when `own_only` and `address` holds none.
  bool make_room_locked(std::chrono::steady_clock::time_point now, std::string_view address,
                        bool own_only);
  // Counts a new session of `address` against its rate; false when it is over.
  bool within_rate_locked(std::chrono::steady_clock::time_point now, std::string_view address);
  // Counts a session `address` has just taken.
  void note_taken_locked(std::chrono::steady_clock::time_point now, std::string_view address);

  // Serialises `signed_in`, which counts outside mu_: two sign-ins passing together each see
  // the other and give up one session each, no more.
  std::mutex seating_mu_;
  // Where each person signed in of late, by address: a place's wrong PINs count on its own tally.
  // Read from the records at construction; each sign-in stores its own place as it is made.
  std::shared_ptr<app::PhonePlaces> places_ = std::make_shared<app::PhonePlaces>();
  // Weak: this table lives in the till's shared state's phones slot.
  std::weak_ptr<app::AppShared> shared_;
  std::shared_ptr<app::SyncTransport> transport_;
  app::AssetLookup assets_;
  MonoClock mono_;
  std::mutex mu_;
  std::map<std::string, PhoneSession, std::less<>> sessions_;  // by token; guarded by mu_
  // Per address, when its allowance is whole again; guarded by mu_.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> rates_;
  // Per address, when the sessions it has taken are forgotten, one every
  // PHONE_SESSION_TAKEN_STEP; guarded by mu_.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> taken_;
  // Per address, until when a call on one of its sessions counts as its page's, for
  // PHONE_SESSION_TAKEN_STEP after the call; guarded by mu_.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> paged_;
};

// What the process's phones slot keeps while the phone routes serve: the listing of `state`.
std::unique_ptr<app::PhoneServerHandle> phone_server_handle(std::shared_ptr<PhoneState> state);

// The phone routes as one group: POST "/app/session", POST "/app/call/{cmd}" and the screens as
// the fallback for every other path and method, each answer stamped with "x-app-version" (the
// server's own refusals of them included).
net::Router phone_routes(std::shared_ptr<PhoneState> state, PhoneDispatch dispatch,
                         BlockingRunner blocking);

// The answer of the screens for a request path: the file named, else "index.html".
net::Response serve_screens(const PhoneState& state, std::string_view path);

}  // namespace vantolo::hub
