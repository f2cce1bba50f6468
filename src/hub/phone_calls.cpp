// The phones' command classes onto the blocking workers.
#include "hub/phone_calls.hpp"

#include <algorithm>
#include <thread>

namespace vantolo::hub {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

PhoneCommandQueue::PhoneCommandQueue(BlockingRunner run, PhoneQueueBounds bounds)
    : run_(std::move(run)), bounds_{
                                std::max<std::size_t>(bounds.running, 1),
                                std::max<std::size_t>(bounds.per_address, 1),
                                std::clamp<std::size_t>(bounds.pinless_running, 1,
                                                        std::max<std::size_t>(bounds.running, 1)),
                                std::max<std::size_t>(bounds.sign_ins_waiting, 1),
                                std::max<std::size_t>(bounds.pinless_waiting, 1),
                                std::max<std::size_t>(bounds.first_calls_waiting, 1),
                                bounds.pinless_rest,
                                std::max(bounds.turn_step, std::chrono::milliseconds(1))} {
  lanes_[static_cast<std::size_t>(PhoneCallClass::sign_in)].limit = bounds_.sign_ins_waiting;
  lanes_[static_cast<std::size_t>(PhoneCallClass::first_call)].limit = bounds_.first_calls_waiting;
  lanes_[static_cast<std::size_t>(PhoneCallClass::pinless)].limit = bounds_.pinless_waiting;
}

PhoneCommandQueue::PhoneCommandQueue(BlockingRunner run, std::size_t running,
                                     std::size_t per_address)
    : PhoneCommandQueue(std::move(run),
                        PhoneQueueBounds{.running = running, .per_address = per_address}) {}

std::deque<PhoneCommandQueue::Job>::iterator PhoneCommandQueue::startable_locked(Share& share) {
  for (auto next = share.waiting.begin(); next != share.waiting.end(); ++next) {
    if (next->session.empty()) return next;
    auto order = sessions_.find(next->session);
    if (order != sessions_.end() && !order->second.running &&
        order->second.waiting.begin()->first == next->seq)
      return next;
  }
  return share.waiting.end();
}

void PhoneCommandQueue::ready_locked(std::size_t lane, const std::string& address) {
  auto it = lanes_[lane].shares.find(address);
  if (it == lanes_[lane].shares.end() || it->second.in_turn) return;
  if (startable_locked(it->second) == it->second.waiting.end()) return;
  it->second.in_turn = true;
  lanes_[lane].turns.push_back(address);
}

void PhoneCommandQueue::unwait_locked(const Job& job, bool starts) {
  if (job.session.empty()) return;
  auto order = sessions_.find(job.session);
  if (order == sessions_.end()) return;
  order->second.waiting.erase(job.seq);
  if (starts) {
    order->second.running = true;
  } else if (!order->second.running) {
    ended_locked(job.session);
  }
}

void PhoneCommandQueue::ended_locked(const std::string& session) {
  auto order = sessions_.find(session);
  if (order == sessions_.end()) return;
  order->second.running = false;
  if (order->second.waiting.empty()) {
    sessions_.erase(order);
    return;
  }
  // The session's next command, wherever it waits, may go now.
  const Where& next = order->second.waiting.begin()->second;
  ready_locked(next.lane, next.address);
}

void PhoneCommandQueue::drop_given_up_locked(Lane& lane, Share& share, std::vector<Job>& into) {
  for (auto j = share.waiting.begin(); j != share.waiting.end();) {
    if (!j->gone()) {
      ++j;
      continue;
    }
    into.push_back(std::move(*j));
    j = share.waiting.erase(j);
    --lane.held;
    unwait_locked(into.back(), false);
  }
}

bool PhoneCommandQueue::make_room_locked(Lane& lane, Share& share, std::vector<Job>& into) {
  for (auto& [address, other] : lane.shares) drop_given_up_locked(lane, other, into);
  if (lane.held < lane.limit) return true;
  auto most = lane.shares.end();
  for (auto it = lane.shares.begin(); it != lane.shares.end(); ++it) {
    if (it->second.waiting.empty()) continue;
    if (most == lane.shares.end() || it->second.held() > most->second.held()) most = it;
  }
  if (most == lane.shares.end() || most->second.held() <= share.held()) return false;
  into.push_back(std::move(most->second.waiting.back()));
  most->second.waiting.pop_back();
  --lane.held;
  unwait_locked(into.back(), false);
  // Its turn, if it has one, passes by itself when it has nothing left that may start; the
  // addresses left with nothing are let go of.
  std::erase_if(lane.shares, [&](const auto& e) {
    return &e.second != &share && e.second.waiting.empty() && e.second.running == 0 &&
           !e.second.in_turn;
  });
  return true;
}

std::size_t PhoneCommandQueue::wanted_locked() {
  const Lane& signed_in = lanes_[static_cast<std::size_t>(PhoneCallClass::signed_in)];
  std::size_t want = signed_in.turns.size();
  if (pinless_busy_ < bounds_.pinless_running) {
    std::size_t no_ones = 0;
    for (std::size_t lane = 1; lane < CLASSES; ++lane) no_ones += lanes_[lane].turns.size();
    want += std::min(bounds_.pinless_running - pinless_busy_, no_ones);
  }
  // Workers taken and yet to pick take their part of it.
  if (want <= posted_) return 0;
  const std::size_t taken = posted_ + busy_;
  const std::size_t room = bounds_.running > taken ? bounds_.running - taken : 0;
  const std::size_t n = std::min(want - posted_, room);
  posted_ += n;
  return n;
}

bool PhoneCommandQueue::offer(PhoneCall& call) {
  std::vector<Job> dropped;  // let go of after mu_: each answers its connection
  std::size_t workers = 0;
  {
    std::lock_guard lock(mu_);
    const auto lane_of = static_cast<std::size_t>(call.kind);
    Lane& lane = lanes_[lane_of];
    auto it = lane.shares.find(call.address);
    if (it == lane.shares.end()) it = lane.shares.emplace(std::string(call.address), Share{}).first;
    Share& share = it->second;
    drop_given_up_locked(lane, share, dropped);
    if (share.held() >= bounds_.per_address ||
        (lane.limit != 0 && lane.held >= lane.limit && !make_room_locked(lane, share, dropped))) {
      forget_if_empty_locked(lane.shares, it);
      return false;
    }
    const std::uint64_t seq = next_seq_++;
    // From now until its turn, its body may give way at the server's budget, or its client go:
    // then it is let go of at once, its body's memory with it, and what waited behind it starts.
    if (call.fate) {
      call.fate->wait([weak = weak_from_this()] {
        if (auto queue = weak.lock()) queue->let_go_given_up();
      });
    }
    share.waiting.push_back(Job{seq, std::string(call.session), std::move(call.fate),
                                std::move(call.work), std::move(call.turned_away)});
    ++lane.held;
    if (!call.session.empty()) {
      sessions_[std::string(call.session)].waiting.emplace(seq, Where{lane_of, it->first});
    }
    ready_locked(lane_of, it->first);
    workers = wanted_locked();
  }
  // A call that gave way to this one is answered busy; one given up on, by its dropping.
  for (auto& job : dropped) {
    if (!job.gone() && job.turned_away) job.turned_away();
  }
  dropped.clear();
  take_workers(workers);
  return true;
}

bool PhoneCommandQueue::offer(std::string_view address, std::string_view session,
                              std::shared_ptr<net::RequestFate> fate, std::function<void()>& work) {
  PhoneCall call{address, session, PhoneCallClass::signed_in, std::move(fate), std::move(work), {}};
  if (offer(call)) return true;
  work = std::move(call.work);
  return false;
}

void PhoneCommandQueue::let_go_given_up() {
  std::vector<Job> dropped;  // let go of after mu_: each answers its connection
  std::size_t workers = 0;
  {
    std::lock_guard lock(mu_);
    for (auto& lane : lanes_) {
      for (auto it = lane.shares.begin(); it != lane.shares.end();) {
        drop_given_up_locked(lane, it->second, dropped);
        auto here = it++;
        forget_if_empty_locked(lane.shares, here);
      }
    }
    workers = wanted_locked();
  }
  dropped.clear();
  take_workers(workers);
}

std::size_t PhoneCommandQueue::held() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& lane : lanes_) n += lane.held;
  return n;
}

void PhoneCommandQueue::forget_if_empty_locked(Shares& shares, Shares::iterator it) {
  if (it->second.waiting.empty() && it->second.running == 0 && !it->second.in_turn) {
    shares.erase(it);
  }
}

bool PhoneCommandQueue::take_locked(std::size_t lane_of, Job& job, std::string& address,
                                    std::vector<Job>& dropped) {
  Lane& lane = lanes_[lane_of];
  while (!lane.turns.empty()) {
    address = std::move(lane.turns.front());
    lane.turns.pop_front();
    auto it = lane.shares.find(address);
    if (it == lane.shares.end()) continue;
    Share& share = it->second;
    share.in_turn = false;
    drop_given_up_locked(lane, share, dropped);
    // The address's turn passes when each of its commands waits behind one of its session's,
    // and comes back as that one ends.
    auto next = startable_locked(share);
    // One given up this moment (its body gave way) goes as one given up before.
    while (next != share.waiting.end() && !next->begins()) {
      drop_given_up_locked(lane, share, dropped);
      next = startable_locked(share);
    }
    if (next == share.waiting.end()) {
      forget_if_empty_locked(lane.shares, it);
      continue;
    }
    job = std::move(*next);
    share.waiting.erase(next);
    ++share.running;
    unwait_locked(job, true);
    ready_locked(lane_of, address);
    return true;
  }
  return false;
}

void PhoneCommandQueue::run_next() {
  std::vector<Job> dropped;  // let go of after mu_
  Job job;
  std::string address;
  std::size_t lane_of = 0;
  std::size_t workers = 0;
  bool took = false;
  {
    std::lock_guard lock(mu_);
    --posted_;
    // Calls of someone signed in first; then, within the share of those of no one, the classes
    // take turns, each beginning where the last one taken left off.
    took = take_locked(0, job, address, dropped);
    if (!took && pinless_busy_ < bounds_.pinless_running) {
      // The class that has run the fewest steps goes, among alike the next in turn.
      constexpr std::size_t NO_ONES = CLASSES - 1;
      std::size_t order[NO_ONES];
      for (std::size_t k = 0; k < NO_ONES; ++k) order[k] = 1 + (no_ones_turn_ + k) % NO_ONES;
      std::ranges::stable_sort(
          order, [&](std::size_t a, std::size_t b) { return lanes_[a].spent < lanes_[b].spent; });
      for (std::size_t k = 0; k < NO_ONES && !took; ++k) {
        lane_of = order[k];
        took = take_locked(lane_of, job, address, dropped);
      }
      if (took) {
        no_ones_turn_ = lane_of % NO_ONES;
        for (std::size_t idle = 1; idle < CLASSES; ++idle) {
          if (lanes_[idle].turns.empty())
            lanes_[idle].spent = std::max(lanes_[idle].spent, lanes_[lane_of].spent);
        }
      }
    }
    if (took) {
      ++busy_;
      if (lane_of != 0) ++pinless_busy_;
    }
    // What else may start now has workers of its own: another session of the same address, or,
    // when nothing was taken, a call that a call given up on was holding back, wherever it waits.
    workers = wanted_locked();
  }
  dropped.clear();
  take_workers(workers);
  if (!took) return;
  const auto began = Clock::now();
  if (job.work) job.work();
  const auto ran_for = Clock::now() - began;
  const std::string session = std::move(job.session);
  job = Job{};
  Clock::duration rest{};
  {
    std::lock_guard lock(mu_);
    --busy_;
    Lane& lane = lanes_[lane_of];
    --lane.held;
    if (auto it = lane.shares.find(address); it != lane.shares.end()) {
      --it->second.running;
      forget_if_empty_locked(lane.shares, it);
    }
    if (!session.empty()) ended_locked(session);
    if (lane_of != 0) {
      const Clock::duration step = bounds_.turn_step;
      lane.spent += std::max<std::uint64_t>(1, static_cast<std::uint64_t>(ran_for / step));
      // While more of them wait, the calls of no one's rest as long as their last one ran times
      // the bound's factor: of the one worker they may hold, they take that share of its time,
      // and the database lock and the processor are free for the rest of it.
      bool more = false;
      for (std::size_t no_ones = 1; no_ones < CLASSES; ++no_ones)
        more = more || !lanes_[no_ones].turns.empty();
      if (more)
        rest = std::min<Clock::duration>(ran_for * bounds_.pinless_rest, PHONE_PINLESS_REST_MOST);
      if (rest <= Clock::duration::zero()) --pinless_busy_;
    }
    workers = wanted_locked();
  }
  // The worker goes back to the pool between commands, so work queued there meanwhile (a
  // till's sync round) runs before the next.
  take_workers(workers);
  if (rest <= Clock::duration::zero()) return;
  // The rest holds this thread, but no worker's place: calls of someone signed in take the
  // workers meanwhile.
  std::this_thread::sleep_for(rest);
  {
    std::lock_guard lock(mu_);
    --pinless_busy_;
    workers = wanted_locked();
  }
  take_workers(workers);
}

void PhoneCommandQueue::take_workers(std::size_t n) {
  struct Turn {
    std::shared_ptr<PhoneCommandQueue> queue;
    bool ran = false;
    ~Turn() {
      if (!ran) queue->drop_all();
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    auto turn = std::make_shared<Turn>();
    turn->queue = shared_from_this();
    run_([turn] {
      turn->ran = true;
      turn->queue->run_next();
    });
  }
}

void PhoneCommandQueue::drop_all() {
  std::vector<Job> dropped;  // let go of after mu_
  {
    std::lock_guard lock(mu_);
    if (posted_ > 0) --posted_;
    for (auto& lane : lanes_) {
      for (auto& [address, share] : lane.shares) {
        lane.held -= share.waiting.size();
        for (auto& job : share.waiting) dropped.push_back(std::move(job));
        share.waiting.clear();
        share.in_turn = false;
      }
      lane.turns.clear();
      std::erase_if(lane.shares, [](const auto& e) { return e.second.running == 0; });
    }
    for (auto& [session, order] : sessions_) order.waiting.clear();
    std::erase_if(sessions_, [](const auto& e) { return !e.second.running; });
  }
}

}  // namespace vantolo::hub
