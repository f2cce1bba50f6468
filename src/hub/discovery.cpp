// The discovery responder's loop: one buffer, one prepared answer, nothing allocated per probe.
#include "hub/discovery.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "hub/hub.hpp"
#include "platform/threads.hpp"

namespace vantolo::hub {

namespace {

// run_responder compares a datagram's true length with this, so a probe of exactly 256 bytes is
// read and one of 257 is dropped whole.
constexpr std::size_t RECEIVE_BYTES = 256;

// The code point at `s[i]` and its length in bytes; length 0 for bytes that are not UTF-8
// (overlong forms, surrogates and values past U+10FFFF included).
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  // A byte from 0x80 to 0xBF gives 0 here, since a continuation byte can't start a character.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  // The bounds check has to come before the loop below, which reads up to s[i + n - 1].
  if (n == 0 || c > 0xF4 || i + n > s.size()) return {0, 0};
  // The mask keeps the lead byte's payload bits. For E2 82 AC, n is 3 and the mask 0x0F leaves 2;
  // the loop then makes 0x82 and 0x20AC.
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Indexed by length: the smallest value that needs that many bytes. C0 80 decodes to 0, below
  // least[2], and is refused as overlong.
  static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = decode(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Unicode's White_Space property.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `s` (valid UTF-8) without white space at either end.
std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto [cp, n] = decode(s, start);
    // Bytes that don't decode come back as code point 0, which is not white space, so the loop
    // ends instead of repeating with a step of 0.
    if (!white_space(cp)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Walks back over continuation bytes to the lead byte, so U+3000 (E3 80 80) is judged and
    // removed as one character.
    std::size_t first = end - 1;
    while (first > start && (static_cast<unsigned char>(s[first]) & 0xC0) == 0x80) --first;
    auto [cp, n] = decode(s, first);
    if (!white_space(cp)) break;
    end = first;
  }
  return s.substr(start, end - start);
}

// The bucket's tokens at `now`, refilled at `rate` a second up to `burst`.
double refilled(double tokens, AnswerBudget::Clock::time_point at,
                AnswerBudget::Clock::time_point now, double burst, double rate) {
  double seconds = std::chrono::duration<double>(now - at).count();
  return seconds <= 0 ? tokens : std::min(burst, tokens + seconds * rate);
}

// Owns `fd` and closes it once the stop flag is seen. The budget is a local of this one thread, so
// it needs no lock.
void run_responder(int fd, std::string shop_id, std::string answer,
                   std::shared_ptr<std::atomic<bool>> stop) {
  std::array<char, RECEIVE_BYTES> buffer{};
  AnswerBudget budget(AnswerBudget::Clock::now());
  while (!stop->load()) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // MSG_TRUNC answers the datagram's whole length, so one that did not fit is seen as such.
    ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
    // A read that timed out is negative too and goes back to the stop check. The sign is tested
    // first because the cast would turn -1 into a huge length.
    if (n < 0 || static_cast<std::size_t>(n) > buffer.size()) continue;
    if (!asks_for_shop(std::string_view(buffer.data(), static_cast<std::size_t>(n)), shop_id))
      continue;
    // Asked only after the probe has matched, so datagrams for other shops spend no tokens and
    // take no place in the table.
    if (from.sin_family != AF_INET ||
        !budget.allow(ntohl(from.sin_addr.s_addr), AnswerBudget::Clock::now()))
      continue;
    (void)::sendto(fd, answer.data(), answer.size(), MSG_NOSIGNAL,
                   reinterpret_cast<sockaddr*>(&from), from_len);
  }
  ::close(fd);
}

}  // namespace

bool AnswerBudget::allow(uint32_t source, Clock::time_point now) {
  auto it = sources_.find(source);
  if (it == sources_.end()) {
    if (sources_.size() >= ANSWER_SOURCES) {
      // Forgetting a full bucket changes nothing for its source, which would get a full one again
      // on its next probe.
      std::erase_if(sources_, [&](const auto& entry) {
        return refilled(entry.second.tokens, entry.second.at, now, ANSWERS_PER_SOURCE_BURST,
                        ANSWERS_PER_SOURCE_EACH_SECOND) >= ANSWERS_PER_SOURCE_BURST;
      });
      // Keeps the forgetting rare: a table still over half full starts again.
      if (sources_.size() > ANSWER_SOURCES / 2) sources_.clear();
    }
    // A new source starts with 16 tokens, and its first answer leaves 15.
    it = sources_.emplace(source, Bucket{ANSWERS_PER_SOURCE_BURST, now}).first;
  }
  Bucket& mine = it->second;
  mine.tokens =
      refilled(mine.tokens, mine.at, now, ANSWERS_PER_SOURCE_BURST, ANSWERS_PER_SOURCE_EACH_SECOND);
  // Never moves back: an earlier `now` would otherwise let the same stretch of time be credited
  // twice.
  mine.at = std::max(mine.at, now);
  overall_.tokens = refilled(overall_.tokens, overall_.at, now, ANSWERS_BURST, ANSWERS_EACH_SECOND);
  overall_.at = std::max(overall_.at, now);
  // Both buckets are checked before either is charged, so a refusal costs nothing. Fractions carry
  // over: a source at 0.75 is refused, and 1/16 of a second later has its whole token.
  if (mine.tokens < 1 || overall_.tokens < 1) return false;
  mine.tokens -= 1;
  overall_.tokens -= 1;
  return true;
}

std::string write_answer(std::string_view shop_id, std::string_view shop_name, uint16_t port) {
  nlohmann::ordered_json j;
  j["shop_id"] = shop_id;
  j["shop_name"] = shop_name;
  j["port"] = port;
  std::string out;
  out.reserve(128);
  // With `replace`, bytes in the name that are not UTF-8 become U+FFFD; the default handler would
  // throw.
  out = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return out;
}

bool asks_for_shop(std::string_view datagram, std::string_view shop_id) {
  // Comes first because trim relies on valid UTF-8. The prefix is ASCII, so cutting it off can't
  // split a character.
  if (!valid_utf8(datagram)) return false;
  if (!datagram.starts_with(FIND_PREFIX)) return false;
  std::string_view wanted = trim(datagram.substr(FIND_PREFIX.size()));
  return wanted == "*" || wanted == shop_id;
}

Responder spawn_discovery_responder(std::string shop_id, std::string_view shop_name,
                                    uint16_t till_port, uint16_t port) {
  Responder r;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // The text is copied before close, which may change errno.
    std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    core::log_for(LOG_TARGET)
        .warn("main computer: tills can't find it automatically ({}); they can still type its "
              "address",
              why);
    return r;
  }
  // The loop looks at the stop flag between reads, so a read never waits longer than this.
  timeval timeout{0, 500'000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Built once, so the thread sends this same name and port for as long as it runs.
  std::string answer = write_answer(shop_id, shop_name, till_port);
  try {
    // The thread shares the flag in `r.stop` and takes over `fd`. If it can't be started,
    // run_responder never runs, so the catch closes the socket.
    r.thread = exec::start_thread(
        exec::ThreadSetup{THREAD_STACK, platform::name_this_thread}, "main-computer-finder",
        [fd, shop_id = std::move(shop_id), answer = std::move(answer), stop = r.stop]() mutable {
          run_responder(fd, std::move(shop_id), std::move(answer), std::move(stop));
        });
  } catch (const std::system_error&) {
    ::close(fd);
  }
  return r;
}

}  // namespace vantolo::hub
