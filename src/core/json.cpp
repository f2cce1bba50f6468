// Refusal texts, the strict parser and the writers of the JSON layer.
#include "core/json.hpp"

#include <charconv>
#include <set>

#include "core/utf8.hpp"

namespace vantolo::core {

namespace {

std::string float_text(double d) {
  // Always with a decimal point, so 20.0 is not mistaken for the integer 20 in a refusal.
  std::string s = fmt::format("{}", d);
  // fmt prints 20.0 as "20", which gains ".0" here. Text such as "0.5" or "1e+30" already shows
  // that it is no integer, and the "n" keeps "inf" and "nan" from gaining a suffix.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Thrown out of the parser's callback and caught in parse_json. It is not a Json::exception, so it
// needs a handler of its own there, and it holds a copy of the key because the parsed value does
// not outlive the unwinding.
struct RepeatedKey {
  std::string key;
};

// Indent -1 keeps the text on one line. The replace handler matters most: the library's default
// handler throws on invalid UTF-8, while this one writes U+FFFD.
template <typename J> std::string dump_any(const J& v) {
  return v.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace

// Arrays and objects are named by kind alone, so their contents do not end up in a refusal; a
// scalar is quoted with its value.
std::string json_unexpected(const Json& v) {
  switch (v.type()) {
  case Json::value_t::null:
    return "null";
  case Json::value_t::boolean:
    return fmt::format("boolean `{}`", v.get<bool>());
  case Json::value_t::number_integer:
    return fmt::format("integer `{}`", v.get<int64_t>());
  // Read as unsigned because the parser stores non-negative integers this way, and a value above
  // the int64_t maximum would come out negative if read as signed.
  case Json::value_t::number_unsigned:
    return fmt::format("integer `{}`", v.get<uint64_t>());
  case Json::value_t::number_float:
    return fmt::format("floating point `{}`", float_text(v.get<double>()));
  case Json::value_t::string:
    return fmt::format("string {}", dump(v));
  case Json::value_t::array:
    return "sequence";
  case Json::value_t::object:
    return "map";
  case Json::value_t::binary:
    return "byte array";
  case Json::value_t::discarded:
    break;
  }
  return "value";
}

std::string invalid_type_text(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_unexpected(v), expected);
}

// For a value of the right kind that is not acceptable: 300 read as a uint8_t gives "invalid
// value: integer `300`, expected u8", while "300" in quotes is an invalid type.
std::string invalid_value_text(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", json_unexpected(v), expected);
}

std::string missing_field_text(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

std::string duplicate_field_text(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

std::string invalid_length_text(size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string unknown_variant_text(std::string_view variant,
                                 std::span<const std::string_view> expected) {
  std::string out = fmt::format("unknown variant `{}`, ", variant);
  switch (expected.size()) {
  case 0:
    return out + "there are no variants";
  case 1:
    return out + fmt::format("expected `{}`", expected[0]);
  case 2:
    return out + fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
  default:
    break;
  }
  out += "expected one of ";
  for (size_t i = 0; i < expected.size(); ++i)
    out += fmt::format("{}`{}`", i == 0 ? "" : ", ", expected[i]);
  return out;
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view cause) {
  // fmt::runtime gives up the compile-time check of the placeholders, so the arguments here and in
  // the three functions below must follow the table by hand. The order differs: INVALID_ARGS takes
  // the key before the command, MISSING_KEY and BYTES_PAYLOAD the command first.
  return fmt::format(fmt::runtime(refusal_text::INVALID_ARGS), key, command, cause);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format(fmt::runtime(refusal_text::MISSING_KEY), command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format(fmt::runtime(refusal_text::BYTES_PAYLOAD), command, key);
}

std::string command_not_found_text(std::string_view name) {
  return fmt::format(fmt::runtime(refusal_text::COMMAND_NOT_FOUND), name);
}

// No conversion is tried: the number 5 is refused, not turned into "5".
JsonRead<std::string> read_text(const Json& v) {
  if (!v.is_string()) return json_refuse(invalid_type_text(v, "a string"));
  return v.get<std::string>();
}

JsonRead<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return json_refuse(invalid_type_text(v, "a boolean"));
  return v.get<bool>();
}

JsonRead<Json> parse_json(std::string_view text, RepeatedKeys repeated) {
  // One set of keys per open object, innermost last.
  std::vector<std::set<std::string, std::less<>>> open;
  // An empty callback leaves the library to its own handling of repeated keys, where the later
  // value overwrites the earlier.
  Json::parser_callback_t watch = nullptr;
  if (repeated == RepeatedKeys::Refuse) {
    watch = [&open](int, Json::parse_event_t event, Json& parsed) {
      switch (event) {
      case Json::parse_event_t::object_start:
        // Each object gets its own set, so {"a":{"a":1}} and [{"a":1},{"a":2}] pass while
        // {"a":1,"a":2} is refused at the second "a".
        open.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!open.empty() && !open.back().insert(key).second) throw RepeatedKey{key};
        break;
      }
      default:
        break;
      }
      // Returning false would make the parser drop the value from the result.
      return true;
    };
  }
  try {
    // The first flag lets the parser throw, which is how the handlers below get their text;
    // without it a failure would give only a discarded value. The second refuses comments in the
    // input.
    return Json::parse(text.begin(), text.end(), watch, true, false);
  } catch (const RepeatedKey& r) {
    return json_refuse(duplicate_field_text(r.key));
  } catch (const Json::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != what.npos)
      what.remove_prefix(close + 2);
    // Copied because the view points into the exception, which ends with this handler.
    return json_refuse(std::string(what));
  }
}

std::string dump(const Json& v) { return dump_any(v); }

namespace detail {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  // Remembers where this string begins, so that a late invalid byte can undo what was already
  // appended without touching the caller's earlier text.
  const size_t start = out.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  out.push_back('"');
  // Bytes from `run` up to `q` need no escape and are not copied yet. They go out in one append
  // when an escape or the end is reached, so every exit but the invalid UTF-8 one must flush them.
  const unsigned char* run = p;
  for (const unsigned char* q = p; q < end;) {
    unsigned char c = *q;
    if (c >= 0x80) {
      auto step = utf8_step(q, end);
      if (!step.valid) {
        // The tree's own writer replaces what is not UTF-8; its replacement is the one every
        // other reply gives, so the whole text goes through it.
        out.resize(start);
        out += dump(Json(std::string(s)));
        return;
      }
      q += step.len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++q;
      continue;
    }
    // For a"b this copies a, moves `run` past the quote, and the switch then writes the escape in
    // its place.
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(q - run));
    run = ++q;
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += "\\u00";
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    }
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(end - run));
  out.push_back('"');
}

void append_json_int(std::string& out, int64_t v) {
  // The longest values, the int64_t minimum and the uint64_t maximum, take 20 characters, so
  // to_chars cannot run out of room. It writes no terminator; r.ptr marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_json_uint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace detail
std::string dump(const OrderedJson& v) { return dump_any(v); }

// Rebuilds the tree as Json, whose objects are maps ordered by key, so inserting is what sorts.
// Array elements keep their places, but objects inside them are sorted too.
Json sorted(const OrderedJson& v) {
  switch (v.type()) {
  case OrderedJson::value_t::object: {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = sorted(it.value());
    return out;
  }
  case OrderedJson::value_t::array: {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sorted(e));
    return out;
  }
  case OrderedJson::value_t::null:
    return nullptr;
  case OrderedJson::value_t::boolean:
    return v.get<bool>();
  case OrderedJson::value_t::number_integer:
    return v.get<int64_t>();
  // Kept apart from the signed case so that numbers above the int64_t maximum survive the copy.
  case OrderedJson::value_t::number_unsigned:
    return v.get<uint64_t>();
  case OrderedJson::value_t::number_float:
    return v.get<double>();
  case OrderedJson::value_t::string:
    return v.get<std::string>();
  case OrderedJson::value_t::binary:
    return Json::binary(v.get_binary());
  case OrderedJson::value_t::discarded:
    break;
  }
  return Json(Json::value_t::discarded);
}

std::string dump_sorted(const OrderedJson& v) { return dump(sorted(v)); }

OrderedJson to_ordered(const Json& v) {
  switch (v.type()) {
  case Json::value_t::object: {
    OrderedJson out = OrderedJson::object();
    // OrderedJson keeps insertion order, and `v` is walked in ascending key order, so the result
    // is sorted as well. Each insertion searches the members already there, which makes very wide
    // objects slow.
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = to_ordered(it.value());
    return out;
  }
  case Json::value_t::array: {
    OrderedJson out = OrderedJson::array();
    for (const auto& e : v) out.push_back(to_ordered(e));
    return out;
  }
  case Json::value_t::null:
    return nullptr;
  case Json::value_t::boolean:
    return v.get<bool>();
  case Json::value_t::number_integer:
    return v.get<int64_t>();
  case Json::value_t::number_unsigned:
    return v.get<uint64_t>();
  case Json::value_t::number_float:
    return v.get<double>();
  case Json::value_t::string:
    return v.get<std::string>();
  case Json::value_t::binary:
    return OrderedJson::binary(v.get_binary());
  case Json::value_t::discarded:
    break;
  }
  return OrderedJson(OrderedJson::value_t::discarded);
}

}  // namespace vantolo::core
