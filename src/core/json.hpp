// The strict JSON layer over nlohmann-json: readers that refuse what the wire rules refuse
// (fractions for integers, out-of-range numbers, wrong types, missing members) with the texts
// the command layer passes on, one declarative description per record (read from an object or
// from an array in declaration order, written in the same member order), unit and tagged enums,
// command-argument reading, parsing with repeated keys refused, and dumps that never throw.
#pragma once

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vantolo::core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A reader's answer: the value, or the text that says why it was refused.
template <typename T> using JsonRead = std::expected<T, std::string>;

inline std::unexpected<std::string> json_refuse(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

// ---- Refusal texts ------------------------------------------------------------------------

// How a value is named in a refusal: `string "abc"`, "integer `5`", "floating point `2.0`",
// "boolean `true`", "null", "sequence", "map".
std::string json_unexpected(const Json& v);
// "invalid type: {unexpected}, expected {expected}"
std::string invalid_type_text(const Json& v, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}"
std::string invalid_value_text(const Json& v, std::string_view expected);
// "missing field `{}`"
std::string missing_field_text(std::string_view name);
// "duplicate field `{}`"
std::string duplicate_field_text(std::string_view name);
// "invalid length {}, expected {}"
std::string invalid_length_text(size_t length, std::string_view expected);
// "unknown variant `x`, expected `a` or `b`" / "expected one of `a`, `b`, `c`"
std::string unknown_variant_text(std::string_view variant,
                                 std::span<const std::string_view> expected);

// The command layer's refusal texts, in one table; the dispatcher, the shell and the phone
// route make their refusals from these and no other.
namespace refusal_text {
// key, command, cause (one of the two below or a reader's text)
inline constexpr std::string_view INVALID_ARGS = "invalid args `{}` for command `{}`: {}";
// command, key
inline constexpr std::string_view MISSING_KEY = "command {} missing required key {}";
// command, key
inline constexpr std::string_view BYTES_PAYLOAD =
    "command {} expected a value for key {} but the IPC call used a bytes payload";
// field ("app"), command
inline constexpr std::string_view MISSING_STATE =
    "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
    "this command";
// name
inline constexpr std::string_view COMMAND_NOT_FOUND = "Command {} not found";
// A call the program did not begin because it is stopping.
inline constexpr std::string_view TILL_CLOSING =
    "the till is closing, so this was not done: do it again once Vantolo is open";
}  // namespace refusal_text

// The dispatcher's refusals of one argument. `cause` is one of the texts below or a reader's.
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view cause);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);
// The refusal of a name no command row answers to.
std::string command_not_found_text(std::string_view name);

// ---- Readers of single values -------------------------------------------------------------

// JsonReader<T>::read(const Json&) -> JsonRead<T>; JsonWriter<T>::write(const T&) -> OrderedJson.
// Specialised below for texts, booleans, integers, optionals, lists, records and enums.
template <typename T> struct JsonReader;
template <typename T> struct JsonWriter;

template <typename T> JsonRead<T> read_json(const Json& v) { return JsonReader<T>::read(v); }
template <typename T> OrderedJson write_json(const T& value) { return JsonWriter<T>::write(value); }

JsonRead<std::string> read_text(const Json& v);
JsonRead<bool> read_bool(const Json& v);

namespace detail {
template <typename T> constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, int32_t>)
    return "i32";
  else
    return "i64";
}
}  // namespace detail

// An integer written as one (no fraction, no exponent: 20.0 is refused) within T's range.
template <std::integral T>
requires(!std::is_same_v<T, bool>) JsonRead<T> read_int(const Json& v) {
  constexpr std::string_view name = detail::int_name<T>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return json_refuse(invalid_value_text(v, name));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
      return json_refuse(invalid_value_text(v, name));
    return static_cast<T>(i);
  }
  return json_refuse(invalid_type_text(v, name));
}

inline JsonRead<uint32_t> read_u32(const Json& v) { return read_int<uint32_t>(v); }
inline JsonRead<int64_t> read_i64(const Json& v) { return read_int<int64_t>(v); }

template <> struct JsonReader<std::string> {
  static JsonRead<std::string> read(const Json& v) { return read_text(v); }
};
template <> struct JsonReader<bool> {
  static JsonRead<bool> read(const Json& v) { return read_bool(v); }
};
template <std::integral T>
requires(!std::is_same_v<T, bool>) struct JsonReader<T> {
  static JsonRead<T> read(const Json& v) { return read_int<T>(v); }
};
// null gives none; anything else is read as T.
template <typename T> struct JsonReader<std::optional<T>> {
  static JsonRead<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>();
    auto inner = read_json<T>(v);
    if (!inner) return json_refuse(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
};
template <typename T> struct JsonReader<std::vector<T>> {
  static JsonRead<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return json_refuse(invalid_type_text(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const Json& e : v) {
      auto item = read_json<T>(e);
      if (!item) return json_refuse(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }
};

// Keeps the (already sorted) member order of `v` as an OrderedJson.
OrderedJson to_ordered(const Json& v);

// A free JSON value (an audit detail) is read as it stands and written in its own order.
template <> struct JsonReader<Json> {
  static JsonRead<Json> read(const Json& v) { return v; }
};
template <> struct JsonWriter<Json> {
  static OrderedJson write(const Json& v) { return to_ordered(v); }
};

// A reply built member by member where its Part gives the order.
template <> struct JsonWriter<OrderedJson> {
  static OrderedJson write(const OrderedJson& v) { return v; }
};

template <> struct JsonWriter<std::string> {
  static OrderedJson write(const std::string& s) { return s; }
};
template <> struct JsonWriter<bool> {
  static OrderedJson write(bool b) { return b; }
};
template <std::integral T>
requires(!std::is_same_v<T, bool>) struct JsonWriter<T> {
  static OrderedJson write(T v) { return v; }
};
// An empty value is written as null, never left out.
template <typename T> struct JsonWriter<std::optional<T>> {
  static OrderedJson write(const std::optional<T>& v) {
    return v ? write_json<T>(*v) : OrderedJson(nullptr);
  }
};
template <typename T> struct JsonWriter<std::vector<T>> {
  static OrderedJson write(const std::vector<T>& v) {
    OrderedJson out = OrderedJson::array();
    for (const T& e : v) out.push_back(write_json<T>(e));
    return out;
  }
};

// A member that may be absent, null or a value, for edits where "absent" keeps the old value
// and null clears it.
template <typename T> struct Patch {
  bool given = false;      // the member was present (null or a value)
  std::optional<T> value;  // its value; none for null or absence
  bool operator==(const Patch&) const = default;
};
template <typename T> struct JsonReader<Patch<T>> {
  static JsonRead<Patch<T>> read(const Json& v) {
    auto inner = read_json<std::optional<T>>(v);
    if (!inner) return json_refuse(std::move(inner.error()));
    return Patch<T>{true, std::move(*inner)};
  }
};
template <typename T> struct JsonWriter<Patch<T>> {
  static OrderedJson write(const Patch<T>& p) { return write_json(p.value); }
};

// ---- Records ------------------------------------------------------------------------------

// One member of a record: its JSON name, the C++ member, and what absence means.
template <typename R, typename T> struct Field {
  std::string_view name;
  T R::*member;
  bool required = true;
  std::optional<T> fallback;  // the value when absent and not required (else T{})
  JsonRead<T> (*reader)(const Json&) = nullptr;
  OrderedJson (*writer)(const T&) = nullptr;
  // May be left off the end of the record's array form, where it reads as when absent from the
  // object form. Members added to a record later are marked so that arrays of the older, shorter
  // shape still read.
  bool may_end_array = false;
};

namespace detail {
template <typename T> struct is_optional : std::false_type {};
template <typename T> struct is_optional<std::optional<T>> : std::true_type {};
template <typename T> struct is_optional<Patch<T>> : std::true_type {};
}  // namespace detail

// Required, except an optional or Patch member, which is none when absent.
template <typename R, typename T> Field<R, T> field(std::string_view name, T R::*member) {
  return Field<R, T>{name, member, !detail::is_optional<T>::value, std::nullopt, nullptr, nullptr};
}
// Takes `fallback` when absent (null is still read, and refused unless T takes it).
template <typename R, typename T>
Field<R, T> field_or(std::string_view name, T R::*member, T fallback) {
  return Field<R, T>{name, member, false, std::move(fallback), nullptr, nullptr};
}
// Read and written by the given functions instead of T's own reader and writer.
template <typename R, typename T>
Field<R, T> field_with(std::string_view name, T R::*member, JsonRead<T> (*reader)(const Json&),
                       OrderedJson (*writer)(const T&)) {
  return Field<R, T>{name, member, !detail::is_optional<T>::value, std::nullopt, reader, writer};
}

// The member marked as one that the record's array form may leave off at its end: every member
// after it must be marked too, else an array that leaves it off is refused as too short.
template <typename R, typename T> Field<R, T> left_off(Field<R, T> f) {
  f.may_end_array = true;
  return f;
}

// Members of the record written together as one nested object under `name` (and read back
// from one), for a reply whose shape groups members that the record keeps flat.
template <typename R, typename... F> struct FieldGroup {
  std::string_view name;
  std::tuple<F...> fields;
};
template <typename R, typename... T>
FieldGroup<R, Field<R, T>...> group(std::string_view name, Field<R, T>... fields) {
  return FieldGroup<R, Field<R, T>...>{name, std::tuple{std::move(fields)...}};
}

// Specialise for each record:
//   template <> struct JsonRecord<Prescription> {
//     static constexpr std::string_view name = "Prescription";
//     static auto fields() { return std::tuple{field("patient", &Prescription::patient), ...}; }
//   };
// The record is then read from an object (members by name, unknown members ignored) or from an
// array of its members in declaration order, and written as an object in that order.
template <typename R> struct JsonRecord;

template <typename R>
concept JsonRecordType = requires {
  { JsonRecord<R>::name } -> std::convertible_to<std::string_view>;
  JsonRecord<R>::fields();
};

namespace detail {

template <typename R, typename T>
JsonRead<T> read_field_value(const Field<R, T>& f, const Json& v) {
  return f.reader ? f.reader(v) : read_json<T>(v);
}

template <typename R, typename T>
std::optional<std::string> read_field_from_object(const Field<R, T>& f, const Json& obj, R& out) {
  auto it = obj.find(f.name);
  if (it == obj.end()) {
    if (f.required) return missing_field_text(f.name);
    out.*f.member = f.fallback ? *f.fallback : T{};
    return std::nullopt;
  }
  auto v = read_field_value(f, *it);
  if (!v) return std::move(v.error());
  out.*f.member = std::move(*v);
  return std::nullopt;
}

template <typename R, typename T>
std::optional<std::string> read_field_from_array(const Field<R, T>& f, const Json& v, R& out) {
  auto r = read_field_value(f, v);
  if (!r) return std::move(r.error());
  out.*f.member = std::move(*r);
  return std::nullopt;
}

// The member at `index` of an array of `size` elements: read from it, or, past its end, taken as
// absent when the member may be left off.
template <typename R, typename T>
std::optional<std::string> read_field_at(std::string_view name, size_t count, const Field<R, T>& f,
                                         const Json& v, size_t index, R& out) {
  if (index < v.size()) return read_field_from_array(f, v[index], out);
  if (!f.may_end_array)
    return invalid_length_text(v.size(), fmt::format("struct {} with {} elements", name, count));
  out.*f.member = f.fallback ? *f.fallback : T{};
  return std::nullopt;
}

template <typename R, typename T>
void write_field(const Field<R, T>& f, const R& in, OrderedJson& out) {
  out[std::string(f.name)] = f.writer ? f.writer(in.*f.member) : write_json<T>(in.*f.member);
}

// Reads the members of `fields` from an object (by name) or an array (in order) into `out`;
// answers the refusal, if any. `name` names the record in the refusals.
template <typename R, typename Fields>
std::optional<std::string> read_fields(std::string_view name, const Fields& fields, const Json& v,
                                       R& out);

template <typename R, typename... F>
std::optional<std::string> read_field_from_object(const FieldGroup<R, F...>& g, const Json& obj,
                                                  R& out) {
  auto it = obj.find(g.name);
  if (it == obj.end()) return missing_field_text(g.name);
  return read_fields(g.name, g.fields, *it, out);
}

template <typename R, typename... F>
std::optional<std::string> read_field_from_array(const FieldGroup<R, F...>& g, const Json& v,
                                                 R& out) {
  return read_fields(g.name, g.fields, v, out);
}

template <typename R, typename... F>
std::optional<std::string> read_field_at(std::string_view name, size_t count,
                                         const FieldGroup<R, F...>& g, const Json& v, size_t index,
                                         R& out) {
  if (index < v.size()) return read_field_from_array(g, v[index], out);
  return invalid_length_text(v.size(), fmt::format("struct {} with {} elements", name, count));
}

template <typename R, typename... F>
void write_field(const FieldGroup<R, F...>& g, const R& in, OrderedJson& out) {
  OrderedJson inner = OrderedJson::object();
  std::apply([&](const auto&... f) { (write_field(f, in, inner), ...); }, g.fields);
  out[std::string(g.name)] = std::move(inner);
}

template <typename R, typename Fields>
std::optional<std::string> read_fields(std::string_view name, const Fields& fields, const Json& v,
                                       R& out) {
  constexpr size_t count = std::tuple_size_v<Fields>;
  std::optional<std::string> refusal;
  if (v.is_object()) {
    std::apply(
        [&](const auto&... f) {
          ((refusal = refusal ? refusal : read_field_from_object(f, v, out)), ...);
        },
        fields);
  } else if (v.is_array()) {
    if (v.size() > count) return invalid_length_text(v.size(), "fewer elements in array");
    // A short array is refused at the first member it leaves off that must be there; the
    // elements before it are read first, so a wrong one among them is named instead.
    size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          ((refusal = refusal ? refusal : read_field_at(name, count, f, v, i++, out)), ...);
        },
        fields);
  } else {
    return invalid_type_text(v, fmt::format("struct {}", name));
  }
  return refusal;
}

}  // namespace detail

template <JsonRecordType R> std::string record_expected_text() {
  return fmt::format("struct {}", JsonRecord<R>::name);
}

template <JsonRecordType R> JsonRead<R> read_record(const Json& v) {
  R out{};
  if (auto refusal = detail::read_fields(JsonRecord<R>::name, JsonRecord<R>::fields(), v, out))
    return json_refuse(std::move(*refusal));
  return out;
}

template <JsonRecordType R> OrderedJson write_record(const R& value) {
  OrderedJson out = OrderedJson::object();
  std::apply([&](const auto&... f) { (detail::write_field(f, value, out), ...); },
             JsonRecord<R>::fields());
  return out;
}

template <JsonRecordType R> struct JsonReader<R> {
  static JsonRead<R> read(const Json& v) { return read_record<R>(v); }
};
template <JsonRecordType R> struct JsonWriter<R> {
  static OrderedJson write(const R& v) { return write_record<R>(v); }
};

// ---- Unit enums ---------------------------------------------------------------------------

// Specialise for an enum written as one of a fixed set of texts:
//   template <> struct JsonEnum<PaymentMethod> {
//     static constexpr std::string_view name = "PaymentMethod";
//     static constexpr std::array<std::pair<std::string_view, PaymentMethod>, 3> variants{...};
//   };
// Read from the text, or from an object with that text as its only key and null as its value.
template <typename E> struct JsonEnum;

template <typename E>
concept JsonEnumType = requires {
  { JsonEnum<E>::name } -> std::convertible_to<std::string_view>;
  JsonEnum<E>::variants;
};

template <JsonEnumType E> JsonRead<E> read_enum(const Json& v) {
  const auto& variants = JsonEnum<E>::variants;
  std::string variant;
  if (v.is_string()) {
    variant = v.get<std::string>();
  } else if (v.is_object()) {
    if (v.size() != 1) return json_refuse(invalid_value_text(v, "map with a single key"));
    variant = v.begin().key();
    if (!v.begin().value().is_null())
      return json_refuse(invalid_type_text(v.begin().value(), "unit variant"));
  } else {
    return json_refuse(invalid_type_text(v, "string or map"));
  }
  for (const auto& [text, value] : variants)
    if (text == variant) return value;
  std::vector<std::string_view> names;
  for (const auto& entry : variants) names.push_back(entry.first);
  return json_refuse(unknown_variant_text(variant, names));
}

template <JsonEnumType E> std::string_view enum_text(E value) {
  for (const auto& [text, v] : JsonEnum<E>::variants)
    if (v == value) return text;
  return {};
}

template <JsonEnumType E> struct JsonReader<E> {
  static JsonRead<E> read(const Json& v) { return read_enum<E>(v); }
};
template <JsonEnumType E> struct JsonWriter<E> {
  static OrderedJson write(E v) { return std::string(enum_text(v)); }
};

// ---- Tagged records -----------------------------------------------------------------------

// Specialise for a std::variant of records told apart by a member inside the same object:
//   template <> struct JsonTagged<Adjust> {
//     static constexpr std::string_view name = "Adjust";
//     static constexpr std::string_view tag = "kind";
//     static constexpr std::array<std::string_view, 2> variants{"count", "remove"};
//   };
// variants[i] names the i-th alternative; the tag may stand anywhere among the members.
template <typename V> struct JsonTagged;

template <typename V>
concept JsonTaggedType = requires {
  { JsonTagged<V>::name } -> std::convertible_to<std::string_view>;
  { JsonTagged<V>::tag } -> std::convertible_to<std::string_view>;
  JsonTagged<V>::variants;
};

namespace detail {
template <typename V, size_t... I>
JsonRead<V> read_alternative(size_t index, const Json& v, std::index_sequence<I...>) {
  JsonRead<V> out = json_refuse("");
  ((I == index ? (void)(out = [&]() -> JsonRead<V> {
     auto r = read_json<std::variant_alternative_t<I, V>>(v);
     if (!r) return json_refuse(std::move(r.error()));
     return V(std::in_place_index<I>, std::move(*r));
   }())
               : (void)0),
   ...);
  return out;
}
}  // namespace detail

template <JsonTaggedType V> JsonRead<V> read_tagged(const Json& v) {
  using Spec = JsonTagged<V>;
  static_assert(std::size(Spec::variants) == std::variant_size_v<V>);
  if (!v.is_object())
    return json_refuse(invalid_type_text(v, fmt::format("internally tagged enum {}", Spec::name)));
  auto tag = v.find(Spec::tag);
  if (tag == v.end()) return json_refuse(missing_field_text(Spec::tag));
  if (!tag->is_string()) return json_refuse(invalid_type_text(*tag, "variant identifier"));
  const auto& name = tag->template get_ref<const std::string&>();
  for (size_t i = 0; i < std::size(Spec::variants); ++i)
    if (Spec::variants[i] == name)
      return detail::read_alternative<V>(i, v, std::make_index_sequence<std::variant_size_v<V>>{});
  return json_refuse(unknown_variant_text(name, Spec::variants));
}

// The tag first, then the variant's members in their order.
template <JsonTaggedType V> OrderedJson write_tagged(const V& value) {
  OrderedJson out = OrderedJson::object();
  out[std::string(JsonTagged<V>::tag)] = std::string(JsonTagged<V>::variants[value.index()]);
  std::visit(
      [&](const auto& alt) {
        OrderedJson members = write_json(alt);
        for (auto& [k, member] : members.items()) out[k] = member;
      },
      value);
  return out;
}

template <JsonTaggedType V> struct JsonReader<V> {
  static JsonRead<V> read(const Json& v) { return read_tagged<V>(v); }
};
template <JsonTaggedType V> struct JsonWriter<V> {
  static OrderedJson write(const V& v) { return write_tagged<V>(v); }
};

// ---- The one writer ------------------------------------------------------------------------

// Every record, list and value goes out through write_json; modules call it by this name
// (`using core::to_json;`) so a record of theirs is written the same way wherever it is sent.
template <typename T>
requires requires(const T& v) { JsonWriter<T>::write(v); }
OrderedJson to_json(const T& v) { return write_json(v); }

// ---- Straight to text ----------------------------------------------------------------------

// The text that dump(write_json(v)) gives, written without building the JSON tree first. A long
// reply (the shop's whole item list) spends more on the tree's nodes than on everything else;
// this writer walks the same field tables, so the two cannot drift apart. Values of a kind it
// does not know (a free JSON value, a tagged record, a member with its own writer) go through
// write_json and dump.
template <typename T> void append_json_text(std::string& out, const T& v);
std::string dump(const Json& v);
std::string dump(const OrderedJson& v);

namespace detail {

// `s` as a JSON string, byte for byte as dump() writes it: the short escapes, \u00XX for the
// other control characters, everything else as it stands, invalid UTF-8 replaced.
void append_json_string(std::string& out, std::string_view s);
// `"name":`: member names are the records' own plain words, written as they stand (escaped
// like any text should one ever need it).
inline void append_json_key(std::string& out, std::string_view name) {
  bool plain = true;
  for (char c : name)
    plain &= c >= 0x20 && c != '"' && c != '\\' && static_cast<unsigned char>(c) < 0x80;
  if (plain) {
    out.push_back('"');
    out += name;
    out += "\":";
  } else {
    append_json_string(out, name);
    out.push_back(':');
  }
}
void append_json_int(std::string& out, int64_t v);
void append_json_uint(std::string& out, uint64_t v);

template <typename T> struct is_vector_of : std::false_type {};
template <typename T> struct is_vector_of<std::vector<T>> : std::true_type {};
template <typename T> struct is_patch : std::false_type {};
template <typename T> struct is_patch<Patch<T>> : std::true_type {};

template <typename R, typename T>
void append_member(std::string& out, const Field<R, T>& f, const R& in, bool& first) {
  if (!first) out.push_back(',');
  first = false;
  append_json_key(out, f.name);
  if (f.writer)
    out += dump(f.writer(in.*f.member));
  else
    append_json_text(out, in.*f.member);
}

template <typename R, typename... F>
void append_member(std::string& out, const FieldGroup<R, F...>& g, const R& in, bool& first) {
  if (!first) out.push_back(',');
  first = false;
  append_json_key(out, g.name);
  out.push_back('{');
  bool inner_first = true;
  std::apply([&](const auto&... f) { (append_member(out, f, in, inner_first), ...); }, g.fields);
  out.push_back('}');
}

}  // namespace detail

template <typename T> void append_json_text(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    detail::append_json_string(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    detail::append_json_int(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    detail::append_json_uint(out, v);
  } else if constexpr (detail::is_optional<T>::value && !detail::is_patch<T>::value) {
    if (v)
      append_json_text(out, *v);
    else
      out += "null";
  } else if constexpr (detail::is_patch<T>::value) {
    append_json_text(out, v.value);
  } else if constexpr (detail::is_vector_of<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      const size_t before = out.size();
      append_json_text(out, e);
      // Room for the rest at the first element's length, so a long list grows its text once
      // or twice rather than at every doubling.
      if (first && v.size() > 64)
        out.reserve(out.size() + (out.size() - before + 1) * (v.size() - 1) * 9 / 8);
      first = false;
    }
    out.push_back(']');
  } else if constexpr (JsonEnumType<T>) {
    detail::append_json_string(out, enum_text(v));
  } else if constexpr (JsonRecordType<T> && !JsonTaggedType<T>) {
    // The table is made once: a long list would otherwise build it again for every element.
    static const auto fields = JsonRecord<T>::fields();
    out.push_back('{');
    bool first = true;
    std::apply([&](const auto&... f) { (detail::append_member(out, f, v, first), ...); }, fields);
    out.push_back('}');
  } else {
    out += dump(write_json(v));
  }
}

template <typename T> std::string write_json_text(const T& v) {
  std::string out;
  append_json_text(out, v);
  return out;
}

// ---- Command arguments --------------------------------------------------------------------

// One argument of a command, found by its key in the call's argument object. `body` is the
// parsed argument value, or null when the call carried raw bytes. An absent key (or a body that
// is not an object) gives none for an optional T and is refused otherwise. Every refusal is the
// whole text "invalid args `{key}` for command `{command}`: {cause}".
template <typename T>
JsonRead<T> read_argument(std::string_view command, std::string_view key, const Json* body) {
  if (body == nullptr)
    return json_refuse(invalid_args_text(key, command, bytes_payload_text(command, key)));
  if (body->is_object()) {
    if (auto it = body->find(key); it != body->end()) {
      auto v = read_json<T>(*it);
      if (!v) return json_refuse(invalid_args_text(key, command, v.error()));
      return v;
    }
  }
  if constexpr (detail::is_optional<T>::value) {
    return T{};
  } else {
    return json_refuse(invalid_args_text(key, command, missing_key_text(command, key)));
  }
}

// One argument of a phone's command. The arguments form one record "A" of the row's keys: read
// from an object by key (other keys skipped, an optional one absent or null gives none) or from
// an array by position, which the caller has checked holds one element per key. A refusal is
// the reader's own text ("missing field `id`", "invalid type: …").
template <typename T>
JsonRead<T> read_phone_argument(std::string_view key, size_t index, const Json* body) {
  if (body == nullptr || !(body->is_object() || body->is_array()))
    return json_refuse(invalid_type_text(body ? *body : Json(), "struct A"));
  const Json* v = nullptr;
  if (body->is_object()) {
    if (auto it = body->find(key); it != body->end()) v = &*it;
  } else if (index < body->size()) {
    v = &(*body)[index];
  }
  if (v == nullptr) {
    if constexpr (detail::is_optional<T>::value) {
      return T{};
    } else {
      return json_refuse(missing_field_text(key));
    }
  }
  return read_json<T>(*v);
}

// ---- Parsing and writing ------------------------------------------------------------------

enum class RepeatedKeys { KeepLast, Refuse };

// Parses JSON text. With RepeatedKeys::Refuse a key given twice in one object is refused with
// "duplicate field `{}`"; otherwise the last value stands. Never throws.
JsonRead<Json> parse_json(std::string_view text, RepeatedKeys repeated = RepeatedKeys::KeepLast);

// Compact text; invalid UTF-8 inside strings is replaced, never thrown.
std::string dump(const Json& v);
std::string dump(const OrderedJson& v);

// Members in ascending key order (byte order), at every depth: audit details, the phone route.
Json sorted(const OrderedJson& v);
std::string dump_sorted(const OrderedJson& v);

}  // namespace vantolo::core
