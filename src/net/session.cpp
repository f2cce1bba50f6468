// A connection's life: its TLS handshake and the choice of protocol, its eviction and drain, and
// the channel through which a handler's answer comes back to it.
#include "net/detail/session.hpp"

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <mutex>

#include "exec/heap.hpp"

namespace vantolo::net::detail {

Session::~Session() {
  if (h2_ && !h2_->ended) h2_end();
  set_receiving(false);
  // A phone that signed in on this connection makes its next one past handshakes that others
  // spend the server's share on.
  if (impl_->options.tls && proven() && !peer_.empty())
    impl_->handshake_rate.vouch(peer_, SIGNED_IN_HANDSHAKES_FOR);
  auto give_back = ServerCore::GiveBack::Not;
  const auto now = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point later;
  {
    std::lock_guard lock(impl_->mu);
    impl_->sessions.erase(id_);
    auto it = impl_->addresses.find(address_);
    if (it != impl_->addresses.end()) {
      if (!evicted_ && it->second.connections > 0) --it->second.connections;
      if (handshaking_ && it->second.handshakes > 0) --it->second.handshakes;
    }
    if (!evicted_) --impl_->open;
    if (handshaking_) --impl_->handshaking;
    impl_->release_body_locked(*this, std::exchange(reserved_, 0));
    handed_.clear();
    impl_->forget_if_empty_locked(address_);
    ++impl_->closed_since_trim;
    give_back = impl_->heap_to_give_back_locked(now);
    later = impl_->given_back_at + GIVE_BACK_GAP;
  }
  if (give_back == ServerCore::GiveBack::Later) {
    // Once the gap has passed, whatever has closed by then.
    auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor());
    timer->expires_at(later);
    timer->async_wait([timer, core = impl_](beast::error_code ec) {
      {
        std::lock_guard lock(core->mu);
        core->give_back_waits = false;
        if (ec) return;
        core->gave_back_locked(std::chrono::steady_clock::now());
      }
      exec::give_back_heap();
    });
  } else if (give_back == ServerCore::GiveBack::Now) {
    // What this connection holds goes first, so that its pages are among those handed back.
    h2_.reset();
    body_.reset();
    head_.reset();
    req_ = Request{};
    buffer_ = beast::flat_buffer();
    exec::give_back_heap();
  }
}

void Session::evict() {
  bool still_idle = false;
  // A handshake chosen as silent whose bytes have come meanwhile, not yet read, is judged at its
  // hello instead: under load a phone's ClientHello may wait a moment in the socket.
  beast::error_code ec;
  const bool speaking = stream_.secure() && stream_.socket().available(ec) > 0 && !ec;
  {
    std::lock_guard lock(impl_->mu);
    still_idle = ((waiting_ || handshaking_ || (evicted_mid_body_ && body_arriving_)) && !busy_) ||
                 stalled_ || (evicted_anonymous_ && !proven());
    if (speaking && silent_handshake()) still_idle = false;
    if (!still_idle && evicted_) {
      evicted_ = false;
      ++impl_->open;
      ++impl_->addresses[address_].connections;
    }
  }
  if (still_idle) close();
}

void Session::give_way() {
  {
    std::lock_guard lock(impl_->mu);
    giving_way_ = false;
  }
  if (!h2_) {
    if (receiving_ && !busy_) return close();
    // A request whose handler keeps it waiting is given up with its connection: its bytes count
    // as gone now, the client is cut, and the handler's answer, when it lets go of the request,
    // finds the connection gone.
    if (busy_ && fate_ && fate_->give_way()) {
      {
        std::lock_guard lock(impl_->mu);
        impl_->release_body_locked(*this, std::exchange(reserved_, 0));
        unhand_locked(fate_);
      }
      close();
    }
    return;
  }
  std::vector<int32_t> going;
  for (const auto& [id, st] : h2_->streams) {
    if (st.receiving || (st.fate && !st.answered && st.fate->give_way())) going.push_back(id);
  }
  for (int32_t id : going) {
    if (H2Stream* st = h2_find(id); st != nullptr && !st->answered && !h2_->ended) {
      h2_refuse(id, *st, Response::text(503, "the server is busy; try again shortly"));
    }
  }
}

void Session::start() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    if (self->stream_.secure()) return self->handshake();
    self->read_head();
  });
}

void Session::drain() {
  closing_ = true;
  if (h2_) return h2_goaway();
  if (!busy_ && !receiving_) close();
}

void Session::close() {
  if (h2_ && !h2_->ended) h2_end();
  set_receiving(false);
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();  // also cancels the stream's timer, so nothing keeps the workers running
}

// A client that never finishes its handshake is cut at the time limit; a failed handshake
// (an untrusted authority, plain HTTP on this port) ends the connection without a word.
void Session::handshake() {
  stream_.expires_after(impl_->options.handshake_timeout);
  // The client's first byte is awaited before the handshake begins: only then does its
  // address spend a token of its handshake rate, and one past the rate is closed unanswered.
  stream_.lowest().async_read_some(
      asio::buffer(&first_byte_, 1),
      [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        // With known phones the address's limits wait for the ClientHello: a phone that resumes
        // its place's session is not its address's (tls.cpp).
        if (ec || n != 1 || (!self->knows_phones() && !self->may_begin_handshake())) {
          self->handshake_over();
          return self->close();
        }
        attach_gate(self->stream_.tls().native_handle(), static_cast<TlsGate*>(self.get()));
        self->stream_.tls().async_handshake(asio::ssl::stream_base::server,
                                            asio::buffer(&self->first_byte_, 1),
                                            [self](beast::error_code ec, auto...) {
                                              self->handshake_over();
                                              if (ec) return self->close();
                                              if (self->knows_phones()) self->resumed();
                                              if (self->alpn_chose_h2()) return self->h2_start({});
                                              self->sniff_preface();
                                            });
      });
}

bool Session::may_begin_handshake() {
  // A phone signed in on a connection it still keeps opens its next past the share others spend,
  // as one whose signed-in connection has closed does.
  if (!address_.empty() && impl_->holds_signed_in(address_))
    impl_->handshake_rate.vouch(address_, SIGNED_IN_HANDSHAKES_FOR);
  return !impl_->cut_backoff.knock(address_) && impl_->handshake_rate.take(peer_address());
}

bool Session::may_handshake() {
  if (!knows_phones()) return true;
  return may_begin_handshake();
}

bool Session::may_resume(std::string_view place, std::string_view ticket) {
  if (!knows_phones() || place.empty()) return false;
  if (!resuming_.empty()) return true;  // a second hello after a retry request
  // Looked at, never spent: only cuts of the place's own proven connections make it wait, and
  // its phone's next is then a full handshake, judged by its address.
  if (!impl_->options.place_live(place) ||
      impl_->cut_backoff.waiting("place " + std::string(place)))
    return false;
  if (!impl_->ticket_rate.take(ticket.empty() ? "place " + std::string(place)
                                              : std::string(ticket)))
    return false;
  resuming_ = std::string(place);
  return true;
}

void Session::resumed() {
  std::string place = std::exchange(resuming_, {});
  if (place.empty() || SSL_session_reused(stream_.tls().native_handle()) != 1 ||
      !impl_->options.place_live(place))
    return;
  std::lock_guard lock(impl_->mu);
  // Its address's counts are given back and its place's take it: from now on every limit keyed
  // by the share counts it as the place's.
  auto& counts = impl_->addresses;
  if (auto it = counts.find(address_); it != counts.end()) {
    if (!evicted_ && it->second.connections > 0) --it->second.connections;
    if (handshaking_ && it->second.handshakes > 0) --it->second.handshakes;
    if (it->second.body_held == 0 && it->second.connections == 0 && it->second.handshakes == 0)
      counts.erase(it);
  }
  address_ = "place " + place;
  auto& mine = counts[address_];
  if (!evicted_) ++mine.connections;
  if (handshaking_) ++mine.handshakes;
  sheltered_ = true;
  known_place_ = std::move(place);
}

void Session::hello_heard(std::string_view place) {
  const bool known = !place.empty() && knows_phones() && impl_->options.place_live(place);
  std::lock_guard lock(impl_->mu);
  if (known) {
    hello_ = Hello::Known;
  } else if (hello_ == Hello::Silent) {
    hello_ = Hello::Heard;
  }
}

std::string Session::ticket_place() {
  std::string place = signed_in_->place();
  return place.empty() ? known_place_ : place;
}

void Session::offer_ticket() {
  if (ticket_asked_ || !knows_phones() || !stream_.secure()) return;
  if (known_place_.empty() && (!proven() || signed_in_->place().empty())) return;
  ticket_asked_ = true;
  // Only a finished TLS 1.3 handshake takes it; the ticket goes out with the next bytes written.
  SSL_new_session_ticket(stream_.tls().native_handle());
}

std::string Session::peer_address() {
  beast::error_code ec;
  auto peer = stream_.socket().remote_endpoint(ec);
  return ec ? std::string() : peer.address().to_string();
}

// A TLS client may speak HTTP/2 without having said so by ALPN: its first bytes tell, read
// until they either leave the preface or are the whole of it. The head parser refuses any
// version above 1.1, so the preface never reaches it.
void Session::sniff_preface() {
  if (closing_) return close();
  auto got = static_cast<const char*>(buffer_.data().data());
  std::string_view have(got, buffer_.size());
  std::size_t n = std::min(have.size(), H2_PREFACE.size());
  if (have.substr(0, n) != H2_PREFACE.substr(0, n)) return read_head();
  if (n == H2_PREFACE.size()) {
    std::string first(have);
    buffer_.consume(buffer_.size());
    return h2_start(std::move(first));
  }
  {
    std::lock_guard lock(impl_->mu);
    waiting_ = true;
  }
  stream_.expires_after(impl_->options.idle_timeout);
  stream_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (ec) return self->close();
                            self->buffer_.commit(n);
                            self->sniff_preface();
                          });
}

void Session::handshake_over() {
  std::lock_guard lock(impl_->mu);
  if (!std::exchange(handshaking_, false)) return;
  --impl_->handshaking;
  if (auto it = impl_->addresses.find(address_);
      it != impl_->addresses.end() && it->second.handshakes > 0) {
    --it->second.handshakes;
    impl_->forget_if_empty_locked(address_);
  }
}

// A request's body is arriving (its head has come): a stop lets it finish.
void Session::set_receiving(bool on) {
  if (receiving_ == on) return;
  receiving_ = on;
  impl_->receiving_changed(on);
  if (h2_) return;
  std::lock_guard lock(impl_->mu);
  body_arriving_ = on;
}

bool Session::alpn_chose_h2() {
  const unsigned char* name = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(stream_.tls().native_handle(), &name, &len);
  return len == 2 && std::memcmp(name, "h2", 2) == 0;
}

std::shared_ptr<Link> Session::link_out() {
  std::lock_guard lock(impl_->mu);
  // Once closed, nothing comes back: the link leads nowhere and holds nothing.
  if (impl_->closed) return std::make_shared<Link>(nullptr, id_);
  auto& pin = impl_->pinned[id_];
  if (pin.links++ == 0) pin.session = shared_from_this();
  return std::make_shared<Link>(impl_, id_);
}

bool ServerCore::come_back(uint64_t id, std::function<void(Session&)> fn) {
  std::lock_guard lock(mu);
  if (closed) return false;
  auto it = pinned.find(id);
  if (it == pinned.end()) return false;
  // The connection goes into the work posted to its strand, so this thread never lets go of the
  // last reference: the posted work, or the I/O context when it is destroyed, does.
  std::shared_ptr<Session> session =
      --it->second.links == 0 ? std::move(it->second.session) : it->second.session;
  if (it->second.links == 0) pinned.erase(it);
  auto executor = session->executor();
  asio::post(executor, [session = std::move(session), fn = std::move(fn)] { fn(*session); });
  return true;
}

Link::~Link() {
  if (!used_ && core_) core_->come_back(id_, [](Session& s) { s.close(); });
}

bool Link::back(std::function<void(Session&)> fn) {
  if (std::exchange(used_, true) || !core_) return false;
  return core_->come_back(id_, std::move(fn));
}

namespace {

// Holds one request's answer channel. A handler that drops it without answering still gets its
// client an answer (500), so the connection and the stop never wait for nothing. It reaches the
// connection only through a link: a pool may destroy the handler's work, and with it this
// channel, after the server and its I/O context are gone.
class Answer {
 public:
  Answer(std::shared_ptr<Link> link, int32_t h2_stream)
      : link_(std::move(link)), h2_stream_(h2_stream) {}
  ~Answer() {
    if (!fired_.exchange(true)) send(Response::text(500, "the request was not answered"));
  }
  void fire(Response r) {
    if (fired_.exchange(true)) return;
    send(std::move(r));
  }

 private:
  void send(Response r) {
    link_->back([r = std::move(r), h2_stream = h2_stream_](Session& s) mutable {
      s.deliver(std::move(r), h2_stream);
    });
  }
  std::shared_ptr<Link> link_;
  int32_t h2_stream_;
  std::atomic<bool> fired_{false};
};

}  // namespace

Responder Session::make_responder(int32_t h2_stream) {
  auto answer = std::make_shared<Answer>(link_out(), h2_stream);
  return [answer](Response r) { answer->fire(std::move(r)); };
}

void Session::deliver(Response r, int32_t h2_stream) {
  offer_ticket();
  if (h2_stream != 0) return h2_respond(h2_stream, std::move(r));
  write(std::move(r));
}

}  // namespace vantolo::net::detail
