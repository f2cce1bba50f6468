// The sync records' readers and writers. The reader is our own single pass over the body: it meets
// each member as it stands, so a repeated record key is seen (a parsed object would have lost it),
// each integer is checked against its own range from its digits, and a pushed photo is moved
// straight from the body into its row without a parsed copy of the whole body in between.
#include "core/sync_records.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/hex.hpp"
#include "core/utf8.hpp"

namespace vantolo::core {

namespace {

using namespace std::string_view_literals;

// Bytes a JSON string may carry as they are: everything but the quotation mark, the backslash,
// control characters and the bytes of multi-byte UTF-8 (which are checked one sequence at a time).
constexpr std::array<bool, 256> PLAIN = [] {
  // Shared by put_text and Reader::string_body, which both copy unbroken runs of plain bytes in
  // one go and stop only at a byte marked false here.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

// ---- Writing -----------------------------------------------------------------------------

void put_text(std::string& out, std::string_view text) {
  // The bytes are read as unsigned because they index PLAIN; a signed char of 0x80 or more would
  // give a negative index.
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  auto end = p + text.size();
  out.push_back('"');
  while (p < end) {
    auto start = p;
    while (p < end && PLAIN[*p]) ++p;
    out.append(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
    if (p == end) break;
    unsigned char c = *p;
    if (c >= 0x80) {
      // An invalid sequence becomes U+FFFD rather than an error, since writers have no way to
      // refuse. The reader is stricter and refuses such bytes.
      Utf8Step s = utf8_step(p, end);
      if (s.valid)
        out.append(reinterpret_cast<const char*>(p), s.len);
      else
        out.append("\xEF\xBF\xBD");
      p += s.len;
      continue;
    }
    ++p;
    switch (c) {
    case '"':
      out.append("\\\"");
      break;
    case '\\':
      out.append("\\\\");
      break;
    case '\b':
      out.append("\\b");
      break;
    case '\f':
      out.append("\\f");
      break;
    case '\n':
      out.append("\\n");
      break;
    case '\r':
      out.append("\\r");
      break;
    case '\t':
      out.append("\\t");
      break;
    default:
      out.append("\\u00");
      append_hex(out, std::span<const uint8_t>(&c, 1));
    }
  }
  out.push_back('"');
}

// The longest 64-bit values take 20 characters, sign included, so the buffer cannot run out and
// the error code needs no check. to_chars writes no terminating zero, hence the append by end
// pointer.
template <typename I> void put_int(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void put_double(std::string& out, double d) {
  // JSON has no infinity or NaN; a writer never fails, so such a value goes as null.
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  char buf[40];
  // to_chars without a precision gives the shortest text that reads back as the same double, which
  // fits well within the buffer.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  out.append(s);
  // Keep a float a float when read back: "2" would come back as an integer.
  if (s.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

// Declared ahead because put_value and put_data call each other for nested objects.
void put_data(std::string& out, const DataObject& data);

// Recurses as deep as the value is nested and sets no limit of its own. Values that came through
// Reader::any are already held to DATA_VALUE_DEPTH.
void put_value(std::string& out, const Json& v) {
  switch (v.type()) {
  case Json::value_t::null:
    out.append("null");
    return;
  case Json::value_t::boolean:
    out.append(v.get<bool>() ? "true" : "false");
    return;
  case Json::value_t::number_integer:
    put_int(out, v.get<int64_t>());
    return;
  // Kept apart from the signed case, since a value above the int64 maximum would come out negative
  // if fetched as int64_t.
  case Json::value_t::number_unsigned:
    put_int(out, v.get<uint64_t>());
    return;
  case Json::value_t::number_float:
    put_double(out, v.get<double>());
    return;
  case Json::value_t::string:
    put_text(out, v.get_ref<const std::string&>());
    return;
  case Json::value_t::array: {
    out.push_back('[');
    bool first = true;
    for (const Json& e : v) {
      if (!first) out.push_back(',');
      first = false;
      put_value(out, e);
    }
    out.push_back(']');
    return;
  }
  case Json::value_t::object:
    put_data(out, v.get_ref<const Json::object_t&>());
    return;
  case Json::value_t::binary:
  case Json::value_t::discarded:
    // Never made by a reader; written as null so that a writer cannot fail.
    out.append("null");
    return;
  }
}

// Members go out in the container's own iteration order, so the text does not depend on the order
// in which a body listed them.
void put_data(std::string& out, const DataObject& data) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : data) {
    if (!first) out.push_back(',');
    first = false;
    put_text(out, key);
    out.push_back(':');
    put_value(out, value);
  }
  out.push_back('}');
}

// ---- Record descriptions -----------------------------------------------------------------

template <typename R> struct Rec;

// Ties a JSON key to the C++ member that holds its value. Readers, writers and size estimates all
// work from these pairs, so a record's shape is stated once.
template <typename R, typename T> struct Member {
  std::string_view key;
  T R::*ptr;
};
// Lets the compiler deduce the record and member types from the pointer, so the descriptions below
// need only the key and the pointer.
template <typename R, typename T> constexpr Member<R, T> m(std::string_view key, T R::*ptr) {
  return {key, ptr};
}

// Describes one record. The order of the members is the order they are written in and the order in
// which missing ones are reported; the type's name appears in refusals as "struct Row". A member
// added here is required on reading unless its type is optional<int64_t> or optional<bool>, so a
// body from a sender that does not know it would be refused.
#define SYNC_RECORD(Type, ...)                                                                     \
  template <> struct Rec<Type> {                                                                   \
    static constexpr std::string_view name = #Type;                                                \
    static constexpr auto members = std::make_tuple(__VA_ARGS__);                                  \
  };

using R1 = RegisterRequest;
SYNC_RECORD(RegisterRequest, m("registration_code", &R1::registration_code),
            m("shop_id", &R1::shop_id), m("shop_name", &R1::shop_name),
            m("device_id", &R1::device_id), m("device_name", &R1::device_name),
            m("receipt_prefix", &R1::receipt_prefix))
SYNC_RECORD(RegisterResponse, m("token", &RegisterResponse::token))
SYNC_RECORD(PairingCodeRequest, m("owner_user_id", &PairingCodeRequest::owner_user_id),
            m("pin", &PairingCodeRequest::pin))
SYNC_RECORD(PairingCodeResponse, m("code", &PairingCodeResponse::code),
            m("expires_at", &PairingCodeResponse::expires_at))
SYNC_RECORD(RedeemRequest, m("code", &RedeemRequest::code),
            m("device_id", &RedeemRequest::device_id),
            m("device_name", &RedeemRequest::device_name))
SYNC_RECORD(RedeemResponse, m("token", &RedeemResponse::token),
            m("shop_id", &RedeemResponse::shop_id),
            m("receipt_prefix", &RedeemResponse::receipt_prefix))
SYNC_RECORD(Row, m("table", &Row::table), m("data", &Row::data))
SYNC_RECORD(PushRequest, m("rows", &PushRequest::rows))
SYNC_RECORD(Rejected, m("table", &Rejected::table), m("id", &Rejected::id),
            m("reason", &Rejected::reason))
SYNC_RECORD(PushResponse, m("accepted", &PushResponse::accepted), m("kept", &PushResponse::kept),
            m("conflicts", &PushResponse::conflicts), m("rejected", &PushResponse::rejected))
SYNC_RECORD(PullRequest, m("since", &PullRequest::since), m("limit", &PullRequest::limit),
            m("include_own", &PullRequest::include_own))
SYNC_RECORD(PulledRow, m("seq", &PulledRow::seq), m("table", &PulledRow::table),
            m("data", &PulledRow::data))
SYNC_RECORD(PullResponse, m("rows", &PullResponse::rows), m("next", &PullResponse::next),
            m("more", &PullResponse::more), m("include_own", &PullResponse::include_own))
SYNC_RECORD(DeviceInfo, m("id", &DeviceInfo::id), m("name", &DeviceInfo::name),
            m("receipt_prefix", &DeviceInfo::receipt_prefix),
            m("last_seen", &DeviceInfo::last_seen), m("revoked", &DeviceInfo::revoked))
SYNC_RECORD(ApiError, m("code", &ApiError::code), m("message", &ApiError::message))
#undef SYNC_RECORD

template <typename T> struct is_vector : std::false_type {};
// Elements of a vector member are read and written as records, so the element type needs a
// SYNC_RECORD description; a vector of plain strings would not compile.
template <typename T> struct is_vector<std::vector<T>> : std::true_type {};

// Declared ahead because put_member writes the records inside a vector, and put_record writes its
// members through put_member.
template <typename R> void put_record(std::string& out, const R& rec);

// The writer is picked at compile time from the member's type. The test for bool has to come
// before the one for integers, because bool counts as integral too.
template <typename T> void put_member(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    put_text(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    // The value must be present here: dereferencing an empty optional is undefined.
    out.append(*v ? "true" : "false");  // an absent one is left out by put_record
  } else if constexpr (std::is_integral_v<T>) {
    put_int(out, v);
  } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
    // Unlike an optional flag, an absent integer keeps its key and goes out as null, which opt_i64
    // reads back as absent.
    if (v)
      put_int(out, *v);
    else
      out.append("null");
  } else if constexpr (std::is_same_v<T, DataObject>) {
    put_data(out, v);
  } else if constexpr (is_vector<T>::value) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      put_record(out, v[i]);
    }
    out.push_back(']');
  } else {
    // The condition depends on T so that it fails only when a type without a branch is really
    // used, not whenever the template is parsed.
    static_assert(sizeof(T) == 0, "no writer for this member type");
  }
}

template <typename R> void put_record(std::string& out, const R& rec) {
  out.push_back('{');
  bool first = true;
  // The fold over the comma operator runs the inner lambda once per member, left to right. The
  // lambda is there so that its `return` skips a single member instead of ending the whole record.
  std::apply(
      [&](const auto&... mem) {
        (
            [&] {
              // A flag added after the first release is written only when set, so that a
              // record without it goes out byte for byte as before.
              if constexpr (std::is_same_v<std::remove_cvref_t<decltype(rec.*(mem.ptr))>,
                                           std::optional<bool>>)
                if (!(rec.*(mem.ptr))) return;
              // `first` changes only once a member is really written, so leaving out an absent
              // flag never leaves a stray comma.
              if (!first) out.push_back(',');
              first = false;
              out.push_back('"');
              out.append(mem.key);  // record keys are plain ASCII
              out.append("\":");
              put_member(out, rec.*(mem.ptr));
            }(),
            ...);
      },
      Rec<R>::members);
  out.push_back('}');
}

// ---- Reading -----------------------------------------------------------------------------

std::string record_float_text(double d) {
  // Follows the same rule as put_double, so a refusal names the number as a float: a typed 2e0 is
  // shown as `2.0`, which makes clear why it was not taken as an integer.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// A cursor over the body that never goes back except to report a value from its start. A false or
// -1 answer means that reading must stop; the reason is then held in fault_, and callers pass the
// failure up without adding their own. The body is not copied, so it must outlive the Reader.
class Reader {
 public:
  explicit Reader(std::string_view body)
      : begin_(reinterpret_cast<const unsigned char*>(body.data())), p_(begin_),
        end_(begin_ + body.size()) {}

  // Tells the two false answers of number() apart: no number starts here, or one starts but is
  // malformed. An empty fault_ means no fault, so every fault text must be non-empty.
  bool failed() const { return !fault_.empty(); }

  // Takes the byte that peek() answered.
  void take() { ++p_; }

  std::string fault() const {
    size_t line = 1, column = 0;
    for (auto q = begin_; q < fault_at_; ++q) {
      if (*q == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return fmt::format("{} at line {} column {}", fault_, line, column);
  }

  // A fault is the first one met; it is reported where reading stopped.
  bool fail(std::string text) {
    // Answers false so that callers can write `return fail(...)`. The position is one past the
    // byte at hand, which makes the column in fault() count from 1; at the end of the body it
    // stays at the end.
    if (fault_.empty()) {
      fault_ = std::move(text);
      fault_at_ = p_ < end_ ? p_ + 1 : end_;
    }
    return false;
  }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool at_end() {
    skip_ws();
    return p_ == end_;
  }

  // The next byte after white space, or 0 at the end of the body.
  unsigned char peek() {
    // The cursor really moves past the white space, so afterwards *p_ is the byte that was
    // answered.
    skip_ws();
    return p_ < end_ ? *p_ : 0;
  }

  // Once this answers true, the cursor is on a byte inside the body that is not white space. The
  // typed readers rely on that when they look at *p_ without a bounds check.
  bool need_value_start() {
    if (peek() == 0) return fail("EOF while parsing a value");
    return true;
  }

  // ---- Objects and arrays: `first` is true before the first member or element.

  // 1 with the key read, 0 at the closing brace, -1 on a fault. The caller has taken the '{'.
  int next_key(bool& first, std::string& key) {
    // Before the first member a brace or a key may follow; later a brace or a comma. After a comma
    // only a key will do, so `{"a":1,}` is refused with "key must be a string".
    unsigned char c = peek();
    if (first) {
      first = false;
      if (c == '}') {
        ++p_;
        return 0;
      }
    } else {
      if (c == '}') {
        ++p_;
        return 0;
      }
      if (c != ',')
        return c == 0 ? (fail("EOF while parsing an object"), -1)
                      : (fail("expected `,` or `}`"), -1);
      ++p_;
      c = peek();
    }
    if (c != '"')
      return c == 0 ? (fail("EOF while parsing an object"), -1)
                    : (fail("key must be a string"), -1);
    // Callers reuse one string for all the keys of a record, so the previous key must go first.
    key.clear();
    if (!string_body<true>(key)) return -1;
    if (peek() != ':')
      return peek() == 0 ? (fail("EOF while parsing an object"), -1) : (fail("expected `:`"), -1);
    ++p_;
    return 1;
  }

  // 1 when an element follows, 0 at the closing bracket, -1 on a fault. The caller took the '['.
  int next_element(bool& first) {
    // The element itself is not looked at here. For `[1,]` the comma is taken and 1 answered, and
    // the element's own reader then refuses the bracket. A body that ends right after '[' is
    // reported by that reader too.
    unsigned char c = peek();
    if (c == ']') {
      ++p_;
      return 0;
    }
    if (first) {
      first = false;
      return 1;
    }
    if (c != ',')
      return c == 0 ? (fail("EOF while parsing a list"), -1) : (fail("expected `,` or `]`"), -1);
    ++p_;
    return 1;
  }

  // ---- Typed values: each refuses another JSON type with serde's wording.

  bool text(std::string& out) {
    if (!need_value_start()) return false;
    // No other JSON type is converted: a number or null where text belongs is refused, not turned
    // into a string.
    if (*p_ != '"') return wrong_type("a string");
    out.clear();
    return string_body<true>(out);
  }

  bool boolean(bool& out) {
    if (!need_value_start()) return false;
    if (literal("true")) return out = true, true;
    if (literal("false")) return out = false, true;
    return wrong_type("a boolean");
  }

  // `name` is the type word shown in a refusal, such as "u32"; the range itself comes from I.
  template <typename I> bool integer(I& out, std::string_view name) {
    if (!need_value_start()) return false;
    Number n;
    // Kept so that a refusal of a well-formed number points at its first byte rather than past its
    // end.
    auto start = p_;
    if (!number(n)) return failed() ? false : wrong_type(name);
    if (!n.integral) {
      p_ = start;
      return fail(fmt::format("invalid type: floating point `{}`, expected {}",
                              record_float_text(n.d), name));
    }
    // Negative numbers are compared as signed and the others as unsigned, so that no comparison
    // mixes signs. For a uint32_t, 4294967295 fits and 4294967296 does not, although it was read
    // into 64 bits without trouble; of the numbers with a minus sign only -0 passes.
    bool fits;
    if (n.negative)
      fits = n.fits_i64 &&
             (std::is_signed_v<I> ? n.i >= static_cast<int64_t>(std::numeric_limits<I>::min())
                                  : n.i == 0);  // "-0" is zero
    else
      fits = n.fits_u64 && n.u <= static_cast<uint64_t>(std::numeric_limits<I>::max());
    if (!fits) {
      p_ = start;
      // The digits are quoted as they stand in the body, because the number may be too large for
      // any integer type here.
      return fail(fmt::format("invalid value: integer `{}`, expected {}", n.digits, name));
    }
    out = n.negative ? static_cast<I>(n.i) : static_cast<I>(n.u);
    return true;
  }

  bool opt_i64(std::optional<int64_t>& out) {
    if (!need_value_start()) return false;
    // A null and a key that is left out end the same way, as an empty optional: read_record resets
    // the member when its key is missing.
    if (literal("null")) {
      out.reset();
      return true;
    }
    int64_t v = 0;
    if (!integer(v, "i64")) return false;
    out = v;
    return true;
  }

  // A data object: any JSON values, a repeated key keeping its last value.
  bool data(DataObject& out) {
    if (!need_value_start()) return false;
    if (*p_ != '{') return wrong_type("a map");
    ++p_;
    out.clear();
    // The data object itself is not counted towards the depth limit; the first container inside it
    // is checked at depth 0.
    return object_members(out, 0);
  }

  // Any JSON value into `out`, its containers at most DATA_VALUE_DEPTH deep.
  bool any(Json& out, int depth) {
    // `depth` is the number of containers already open around this value. Each level is one more
    // recursive call, so the limit checks below also bound the stack that a deeply nested body can
    // use.
    if (!need_value_start()) return false;
    switch (*p_) {
    case '{': {
      if (depth >= DATA_VALUE_DEPTH) return fail("recursion limit exceeded");
      ++p_;
      out = Json::object();
      // The members are read straight into the new object's own map, so nested objects are not
      // built aside and copied in.
      return object_members(*out.get_ptr<Json::object_t*>(), depth + 1);
    }
    case '[': {
      if (depth >= DATA_VALUE_DEPTH) return fail("recursion limit exceeded");
      ++p_;
      out = Json::array();
      auto& arr = *out.get_ptr<Json::array_t*>();
      bool first = true;
      for (;;) {
        int more = next_element(first);
        if (more <= 0) return more == 0;
        // The element is added as null first and then read in place. The reference stays valid
        // during the recursive call, because nothing is added to this array until the call
        // returns.
        arr.emplace_back();
        if (!any(arr.back(), depth + 1)) return false;
      }
    }
    case '"': {
      std::string s;
      if (!string_body<true>(s)) return false;
      // Moved, not copied: this is how a photo's long text gets into its row without a second
      // copy.
      out = std::move(s);
      return true;
    }
    case 't':
    case 'f':
    case 'n':
      if (literal("true")) return out = true, true;
      if (literal("false")) return out = false, true;
      if (literal("null")) return out = nullptr, true;
      return fail("expected value");
    default: {
      // Numbers without a minus sign are held as unsigned and negative ones as signed; put_value
      // has a case for each. A number with a fraction or an exponent is held as a float even when
      // it is whole, such as 1e3.
      Number n;
      if (!number(n)) return failed() ? false : fail("expected value");
      // An integer beyond 64 bits is held as a float, as JSON readers commonly do.
      if (n.integral && !n.negative && n.fits_u64)
        out = n.u;
      else if (n.integral && n.negative && n.fits_i64)
        out = n.i;
      else
        out = n.d;
      return true;
    }
    }
  }

  // Steps over one value of a member the record does not name, checking it is well formed.
  bool skip(int depth) {
    // Follows the same grammar and depth limit as any(), so a broken value is refused even when
    // nobody wants it. Repeated keys inside a skipped object are not noticed.
    if (!need_value_start()) return false;
    switch (*p_) {
    case '{': {
      if (depth >= DATA_VALUE_DEPTH) return fail("recursion limit exceeded");
      ++p_;
      bool first = true;
      std::string key;
      for (;;) {
        int more = next_key(first, key);
        if (more <= 0) return more == 0;
        if (!skip(depth + 1)) return false;
      }
    }
    case '[': {
      if (depth >= DATA_VALUE_DEPTH) return fail("recursion limit exceeded");
      ++p_;
      bool first = true;
      for (;;) {
        int more = next_element(first);
        if (more <= 0) return more == 0;
        if (!skip(depth + 1)) return false;
      }
    }
    case '"': {
      // With Keep false nothing is appended; the string only fills the parameter, while escapes
      // and UTF-8 are still checked.
      std::string none;
      return string_body<false>(none);
    }
    default: {
      if (literal("true") || literal("false") || literal("null")) return true;
      Number n;
      if (!number(n)) return failed() ? false : fail("expected value");
      return true;
    }
    }
  }

  // Refuses the value at hand as being of another type than `expected`, naming what it is.
  bool wrong_type(std::string_view expected) {
    // Naming the value moves the cursor over it, so the start is kept and restored before the
    // refusal. If the value is itself malformed, that fault is reported instead. Containers are
    // named by their opening byte and not read. The cursor must be on a byte inside the body.
    auto start = p_;
    std::string what;
    unsigned char c = *p_;
    if (c == '{') {
      what = "map";
    } else if (c == '[') {
      what = "sequence";
    } else if (c == '"') {
      std::string s;
      if (!string_body<true>(s)) return false;
      // A refusal is logged and shown: a pushed photo in the wrong place is named by its start.
      if (s.size() > 64) {
        // Steps back over UTF-8 continuation bytes so that no character is split. If a two-byte
        // character fills bytes 63 and 64, the byte at 64 is a continuation, so the cut moves to
        // 63 and the whole character is dropped.
        size_t cut = 64;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        s.resize(cut);
        s += "…";
      }
      what = "string ";
      // Written as a JSON string, so quotes and control characters in the value reach the message
      // escaped.
      put_text(what, s);
    } else if (literal("true") || literal("false")) {
      // `c` was taken before literal() moved the cursor, so it still tells true from false.
      what = fmt::format("boolean `{}`", c == 't');
    } else if (literal("null")) {
      what = "null";
    } else {
      Number n;
      if (!number(n)) return failed() ? false : fail("expected value");
      what = n.integral ? fmt::format("integer `{}`", n.digits)
                        : fmt::format("floating point `{}`", record_float_text(n.d));
    }
    p_ = start;
    return fail(fmt::format("invalid type: {}, expected {}", what, expected));
  }

 private:
  // What number() found. `u` may be used only with fits_u64 and `i` only with fits_i64; `d` is
  // filled only when the number is not an integer or is one that 64 bits cannot hold. `digits`
  // points into the body and is not a copy.
  struct Number {
    bool integral = true, negative = false, fits_u64 = false, fits_i64 = false;
    uint64_t u = 0;
    int64_t i = 0;
    double d = 0;
    std::string_view digits;
  };

  // Moves the cursor only on a full match, so several words can be tried in turn. What follows the
  // word is not checked here: in `truex` the x is refused by whoever next expects a comma, a
  // closing bracket or the end.
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) >= word.size() &&
        std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      return true;
    }
    return false;
  }

  // A JSON number by the grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?. Answers false
  // without a fault when no number starts here; with a fault when one starts but is malformed.
  bool number(Number& n) {
    auto start = p_;
    // The scan runs on its own pointer. p_ moves only once the number is complete, or to the
    // offending byte so that the fault points there.
    auto q = p_;
    auto digit = [&](const unsigned char* x) { return x < end_ && *x >= '0' && *x <= '9'; };
    if (q < end_ && *q == '-') {
      n.negative = true;
      ++q;
    }
    // A lone minus sign has begun a number and is a fault; any other byte simply means that no
    // number starts here, and the caller chooses the message.
    if (!digit(q)) {
      if (n.negative) {
        p_ = q;
        return fail("invalid number");
      }
      return false;
    }
    // A leading zero stands alone. In `012` the number ends after the 0, and the leftover 12 is
    // refused by the caller, which expects a comma or a closing bracket.
    if (*q == '0')
      ++q;
    else
      while (digit(q)) ++q;
    if (q < end_ && *q == '.') {
      n.integral = false;
      ++q;
      if (!digit(q)) {
        p_ = q;
        return fail("invalid number");
      }
      while (digit(q)) ++q;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      n.integral = false;
      ++q;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (!digit(q)) {
        p_ = q;
        return fail("invalid number");
      }
      while (digit(q)) ++q;
    }
    auto first = reinterpret_cast<const char*>(start);
    auto last = reinterpret_cast<const char*>(q);
    n.digits = std::string_view(first, static_cast<size_t>(last - first));
    if (n.integral) {
      if (n.negative) {
        // from_chars reports overflow in its error code, so the range check needs no arithmetic.
        // 18446744073709551615 fits the unsigned form but not the signed one.
        n.fits_i64 = std::from_chars(first, last, n.i).ec == std::errc{};
      } else {
        n.fits_u64 = std::from_chars(first, last, n.u).ec == std::errc{};
        n.fits_i64 = n.fits_u64 && n.u <= static_cast<uint64_t>(INT64_MAX);
        n.i = static_cast<int64_t>(n.u);
      }
    }
    if (!n.integral || (n.negative ? !n.fits_i64 : !n.fits_u64)) {
      // Reached for floats and for integers beyond 64 bits. A magnitude that no double holds, such
      // as 1e999, is refused instead of becoming infinity.
      auto r = std::from_chars(first, last, n.d);
      if (r.ec != std::errc{}) {
        p_ = start;
        return fail("number out of range");
      }
    }
    p_ = q;
    return true;
  }

  // A string from its opening quotation mark; its text goes to `out` when Keep.
  template <bool Keep> bool string_body(std::string& out) {
    // The caller has seen the opening quotation mark, so it is stepped over unchecked. Each round
    // takes a run of plain bytes and then the one thing that ended it: the closing mark, an
    // escape, a control character or a multi-byte sequence.
    ++p_;
    for (;;) {
      auto start = p_;
      while (p_ < end_ && PLAIN[*p_]) ++p_;
      if constexpr (Keep)
        out.append(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
      if (p_ == end_) return fail("EOF while parsing a string");
      unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape<Keep>(out)) return false;
        continue;
      }
      // Quotation mark and backslash are dealt with above, so a byte that stopped the run is now
      // either a control character or 0x80 and up.
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      Utf8Step s = utf8_step(p_, end_);
      if (!s.valid) return fail("invalid UTF-8 in a string");
      if constexpr (Keep) out.append(reinterpret_cast<const char*>(p_), s.len);
      p_ += s.len;
    }
  }

  bool hex4(uint32_t& cp) {
    if (end_ - p_ < 4) {
      p_ = end_;
      return fail("EOF while parsing a string");
    }
    cp = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      unsigned char c = *p_;
      uint32_t v;
      if (c >= '0' && c <= '9')
        v = c - '0';
      else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
      else
        return fail("invalid escape");
      // For 00e9 the value runs 0, 0, 14, 14 * 16 + 9 = 233. Four digits give at most 0xFFFF, so
      // it cannot overflow.
      cp = cp * 16 + v;
    }
    return true;
  }

  template <bool Keep> bool escape(std::string& out) {
    ++p_;  // the backslash
    if (p_ == end_) return fail("EOF while parsing a string");
    char c = static_cast<char>(*p_++);
    char plain;
    switch (c) {
    case '"':
    case '\\':
    case '/':
      plain = c;
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      uint32_t cp;
      if (!hex4(cp)) return false;
      // Characters beyond U+FFFF come as two escapes, a leading half (D800 to DBFF) and then a
      // trailing half (DC00 to DFFF). A half on its own is no character and has no valid UTF-8
      // form, so it is refused.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
          return fail("lone leading surrogate in hex escape");
        p_ += 2;
        uint32_t low;
        if (!hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if constexpr (Keep) append_utf8(out, cp);
      return true;
    }
    default:
      // The letter has already been taken, so step back to make the fault point at it.
      --p_;
      return fail("invalid escape");
    }
    if constexpr (Keep) out.push_back(plain);
    return true;
  }

  // Starts behind the opening brace, which the caller has taken. `depth` goes to any() unchanged,
  // so a caller that opened a counted container must have added one already.
  bool object_members(DataObject& out, int depth) {
    bool first = true;
    for (;;) {
      std::string key;
      int more = next_key(first, key);
      if (more <= 0) return more == 0;
      Json value;
      if (!any(value, depth)) return false;
      out.insert_or_assign(std::move(key), std::move(value));
    }
  }

  const unsigned char* begin_;
  // Stays between begin_ and end_; the body has no terminating zero to stop at, so every read of
  // *p_ needs a check against end_ first.
  const unsigned char* p_;
  const unsigned char* end_;
  std::string fault_;
  const unsigned char* fault_at_ = nullptr;
};

// Declared ahead because a vector member holds records and a record's members are read through
// read_member.
template <typename R> bool read_record(Reader& in, R& out);

// The counterpart of put_member: a type that can be a record's member needs a branch in both.
template <typename T> bool read_member(Reader& in, T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return in.text(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return in.boolean(v);
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    // A flag that is present must be true or false. A null is refused here, unlike for an optional
    // integer; only leaving the key out makes it absent.
    bool b = false;
    if (!in.boolean(b)) return false;
    v = b;
    return true;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return in.integer(v, "i64");
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return in.integer(v, "u64");
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return in.integer(v, "u32");
  } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
    return in.opt_i64(v);
  } else if constexpr (std::is_same_v<T, DataObject>) {
    return in.data(v);
  } else if constexpr (is_vector<T>::value) {
    if (!in.need_value_start()) return false;
    if (in.peek() != '[') return in.wrong_type("a sequence");
    in.take();
    v.clear();
    bool first = true;
    for (;;) {
      int more = in.next_element(first);
      if (more <= 0) return more == 0;
      // Each record is read in place at the end of the vector, so its strings and data are not
      // copied. After a fault the vector may hold a half-read last element, which is why
      // read_whole gives out nothing unless all went well.
      v.emplace_back();
      if (!read_record(in, v.back())) return false;
    }
  } else {
    static_assert(sizeof(T) == 0, "no reader for this member type");
  }
}

template <typename R> bool read_record(Reader& in, R& out) {
  constexpr auto& members = Rec<R>::members;
  constexpr size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(members)>>;
  if (!in.need_value_start()) return false;
  if (in.peek() != '{') return in.wrong_type(fmt::format("struct {}", Rec<R>::name));
  in.take();
  // One mark per member, by its position in the description. The marks catch a repeated key during
  // the loop and a missing one after it.
  std::array<bool, count> seen{};
  std::string key;
  bool first = true;
  for (;;) {
    int more = in.next_key(first, key);
    if (more < 0) return false;
    if (more == 0) break;
    size_t index = 0;
    bool known = false;
    bool ok = true;
    // Compares the key with each member in turn. `index` counts the members passed before the
    // match, so seen[index] belongs to the matching one; once `known` is set the remaining members
    // do nothing.
    std::apply(
        [&](const auto&... mem) {
          (
              [&] {
                if (known || mem.key != key) {
                  ++index;
                  return;
                }
                known = true;
                // Checked before reading, so a second value never replaces the first. This is
                // stricter than a data object, where the last value wins.
                if (seen[index]) {
                  ok = in.fail(duplicate_field_text(mem.key));
                  return;
                }
                seen[index] = true;
                ok = read_member(in, out.*(mem.ptr));
              }(),
              ...);
        },
        members);
    // A key that the record does not name is no fault: its value is checked and dropped, so a
    // sender may add members that this reader does not know.
    if (!known) ok = in.skip(0);
    if (!ok) return false;
  }
  // After the last member every key must have been met; only an optional one may be absent.
  size_t index = 0;
  bool ok = true;
  std::apply(
      [&](const auto&... mem) {
        (
            [&] {
              using T = std::remove_cvref_t<decltype(out.*(mem.ptr))>;
              // Once one member is missing, `ok` stops the others from being looked at, so the
              // first missing one in description order is named. Lists are required as well: an
              // empty one must be sent as [].
              if (ok && !seen[index]) {
                if constexpr (std::is_same_v<T, std::optional<int64_t>> ||
                              std::is_same_v<T, std::optional<bool>>)
                  (out.*(mem.ptr)).reset();
                else
                  ok = in.fail(missing_field_text(mem.key));
              }
              ++index;
            }(),
            ...);
      },
      members);
  return ok;
}

// Reads a body that must be exactly one value: a data object, a list of records or a record.
template <typename R> JsonRead<R> read_whole(std::string_view body) {
  Reader in(body);
  R out{};
  bool ok;
  if constexpr (std::is_same_v<R, DataObject>)
    ok = in.data(out);
  else if constexpr (is_vector<R>::value)
    ok = read_member(in, out);
  else
    ok = read_record(in, out);
  // White space may follow the value, anything else may not: `{} x` is refused.
  if (ok && !in.at_end()) ok = in.fail("trailing characters");
  if (!ok) return json_refuse(in.fault());
  return out;
}

// About the written size, so that a 30 MB push is written into one allocation rather than
// moved through a series of doublings.
size_t size_hint(const Json& v) {
  // Only an estimate: escapes make a string longer than counted, and the output then simply grows.
  // It must stay cheap, as it walks the whole value before anything is written.
  switch (v.type()) {
  case Json::value_t::string:
    return v.get_ref<const std::string&>().size() + 2;
  case Json::value_t::array: {
    size_t n = 2;
    for (const Json& e : v) n += size_hint(e) + 1;
    return n;
  }
  case Json::value_t::object: {
    size_t n = 2;
    // The 4 stands for the key's two quotation marks, the colon and the comma.
    for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) n += k.size() + 4 + size_hint(e);
    return n;
  }
  default:
    return 24;
  }
}

// Adds up the same way for typed members. A Row with table "items" and empty data gives 2 + (5 + 4
// + 7) + (4 + 4 + 2) = 28, and its written form is 27 bytes long.
template <typename T> size_t member_hint(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.size() + 2;
  } else if constexpr (std::is_same_v<T, DataObject>) {
    size_t n = 2;
    for (const auto& [k, e] : v) n += k.size() + 4 + size_hint(e);
    return n;
  } else if constexpr (is_vector<T>::value) {
    size_t n = 2;
    for (const auto& e : v) n += member_hint(e) + 1;
    return n;
  } else if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::optional<int64_t>> &&
                       !std::is_same_v<T, std::optional<bool>>) {
    size_t n = 2;
    std::apply(
        [&](const auto&... mem) { ((n += mem.key.size() + 4 + member_hint(v.*(mem.ptr))), ...); },
        Rec<T>::members);
    return n;
  } else {
    // A flat allowance for numbers and flags. The longest 64-bit integer takes 20 characters, so
    // it is enough for each of them.
    return 24;
  }
}

template <typename R> std::string write_whole(const R& r) {
  std::string out;
  // Reserved before the first byte is written; an estimate that is too low costs a reallocation,
  // never a wrong result.
  out.reserve(member_hint(r));
  if constexpr (is_vector<R>::value)
    put_member(out, r);
  else
    put_record(out, r);
  return out;
}

}  // namespace

// The template's body is known only in this source file, so each type that others read must be
// instantiated in the list below, or their programs will not link. A new record needs its
// SYNC_RECORD, a line here and a write_sync overload.
template <typename R> JsonRead<R> read_sync(std::string_view body) { return read_whole<R>(body); }

template JsonRead<RegisterRequest> read_sync(std::string_view);
template JsonRead<RegisterResponse> read_sync(std::string_view);
template JsonRead<PairingCodeRequest> read_sync(std::string_view);
template JsonRead<PairingCodeResponse> read_sync(std::string_view);
template JsonRead<RedeemRequest> read_sync(std::string_view);
template JsonRead<RedeemResponse> read_sync(std::string_view);
template JsonRead<Row> read_sync(std::string_view);
template JsonRead<PushRequest> read_sync(std::string_view);
template JsonRead<Rejected> read_sync(std::string_view);
template JsonRead<PushResponse> read_sync(std::string_view);
template JsonRead<PullRequest> read_sync(std::string_view);
template JsonRead<PulledRow> read_sync(std::string_view);
template JsonRead<PullResponse> read_sync(std::string_view);
// The device list has no description of its own: it is a vector, so the body is a bare JSON array
// and read_whole sends it through read_member.
template JsonRead<DeviceList> read_sync(std::string_view);
template JsonRead<DeviceInfo> read_sync(std::string_view);
template JsonRead<ApiError> read_sync(std::string_view);

std::string write_sync(const RegisterRequest& r) { return write_whole(r); }
std::string write_sync(const RegisterResponse& r) { return write_whole(r); }
std::string write_sync(const PairingCodeRequest& r) { return write_whole(r); }
std::string write_sync(const PairingCodeResponse& r) { return write_whole(r); }
std::string write_sync(const RedeemRequest& r) { return write_whole(r); }
std::string write_sync(const RedeemResponse& r) { return write_whole(r); }
std::string write_sync(const Row& r) { return write_whole(r); }
std::string write_sync(const PushRequest& r) { return write_whole(r); }
std::string write_sync(const Rejected& r) { return write_whole(r); }
std::string write_sync(const PushResponse& r) { return write_whole(r); }
std::string write_sync(const PullRequest& r) { return write_whole(r); }
std::string write_sync(const PulledRow& r) { return write_whole(r); }
std::string write_sync(const PullResponse& r) { return write_whole(r); }
std::string write_sync(const DeviceList& r) { return write_whole(r); }
std::string write_sync(const ApiError& r) { return write_whole(r); }
std::string write_sync(const DeviceInfo& r) { return write_whole(r); }

JsonRead<DataObject> read_data_object(std::string_view body) {
  return read_whole<DataObject>(body);
}

// Uses the same writer as a row's data member, so the same object gives the same bytes alone or
// inside a push. No size is estimated first; the string grows as it is written.
std::string write_data_object(const DataObject& data) {
  std::string out;
  put_data(out, data);
  return out;
}

}  // namespace vantolo::core
