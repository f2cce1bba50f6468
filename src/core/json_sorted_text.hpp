// JSON text with every object's keys in byte order, written straight from a value's field
// tables, for the answers phones are sent.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace vantolo::core {

// The text that dump(sorted(write_json(v))) gives, written without a JSON tree, as
// append_json_text writes the record order: a phone's copy of the shop's whole item list would
// otherwise be parsed, re-sorted and written again on every call.
template <typename T> void append_sorted_json_text(std::string& out, const T& v);

namespace detail {

// A record's member with its writer, so a record's members can be written in key order.
template <typename R>
using SortedMember = std::pair<std::string_view, std::function<void(std::string&, const R&)>>;

template <typename R>
void append_sorted_members(std::string& out, const std::vector<SortedMember<R>>& members,
                           const R& in) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, write] : members) {
    if (!first) out.push_back(',');
    first = false;
    append_json_key(out, name);
    write(out, in);
  }
  out.push_back('}');
}

template <typename R> void sort_members(std::vector<SortedMember<R>>& members) {
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
}

template <typename R, typename T> SortedMember<R> sorted_member(const Field<R, T>& f) {
  return {f.name, [f](std::string& out, const R& in) {
            if (f.writer)
              out += dump(sorted(f.writer(in.*f.member)));
            else
              append_sorted_json_text(out, in.*f.member);
          }};
}

template <typename R, typename... F> SortedMember<R> sorted_member(const FieldGroup<R, F...>& g) {
  std::vector<SortedMember<R>> inner;
  std::apply([&](const auto&... f) { (inner.push_back(sorted_member(f)), ...); }, g.fields);
  sort_members(inner);
  return {g.name, [inner = std::move(inner)](std::string& out, const R& in) {
            append_sorted_members(out, inner, in);
          }};
}

}  // namespace detail

template <typename T> void append_sorted_json_text(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                std::is_integral_v<T> || JsonEnumType<T>) {
    append_json_text(out, v);
  } else if constexpr (detail::is_optional<T>::value && !detail::is_patch<T>::value) {
    if (v)
      append_sorted_json_text(out, *v);
    else
      out += "null";
  } else if constexpr (detail::is_patch<T>::value) {
    append_sorted_json_text(out, v.value);
  } else if constexpr (detail::is_vector_of<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      const size_t before = out.size();
      append_sorted_json_text(out, e);
      if (first && v.size() > 64)
        out.reserve(out.size() + (out.size() - before + 1) * (v.size() - 1) * 9 / 8);
      first = false;
    }
    out.push_back(']');
  } else if constexpr (JsonRecordType<T> && !JsonTaggedType<T>) {
    // The order is worked out once per record type.
    static const auto members = [] {
      std::vector<detail::SortedMember<T>> m;
      std::apply([&](const auto&... f) { (m.push_back(detail::sorted_member(f)), ...); },
                 JsonRecord<T>::fields());
      detail::sort_members(m);
      return m;
    }();
    detail::append_sorted_members(out, members, v);
  } else {
    out += dump(sorted(write_json(v)));
  }
}

template <typename T> std::string write_sorted_json_text(const T& v) {
  std::string out;
  append_sorted_json_text(out, v);
  return out;
}

// JSON text as the writers give it (no spaces between tokens), with every object's members
// moved into the byte order of their keys and every value copied as it stands: the text
// write_sorted_json_text gives of the same value, made from the text alone. Text of any other
// shape (spaces, escaped keys, repeated keys) is read and written again through dump_sorted.
std::string sort_json_keys(std::string_view text);

}  // namespace vantolo::core
