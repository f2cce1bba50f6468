// The contract of the command table as data: each row's argument and result types, and every
// record, enum and tagged record they reach, described from the same JSON declarations that
// read and write them. `vantolo --list-commands` prints it; the interface's types are made
// from it, so a record changed here changes them.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/money/close.hpp"
#include "commands/dispatcher.hpp"
#include "core/json.hpp"

namespace vantolo::commands {

// The named types met while describing rows, each described once, in the order first met.
struct ContractTypes {
  ojson records = ojson::object();  // name -> [{"name","type","required"}]
  ojson enums = ojson::object();    // name -> [texts]
  ojson unions = ojson::object();   // name -> {"tag", "variants": [{"tag","record"}]}
};

namespace detail {

template <typename T> struct is_vector_of : std::false_type {};
template <typename T> struct is_vector_of<std::vector<T>> : std::true_type {};
template <typename T> struct is_optional_of : std::false_type {};
template <typename T> struct is_optional_of<std::optional<T>> : std::true_type {};
template <typename T> struct is_patch_of : std::false_type {};
template <typename T> struct is_patch_of<core::Patch<T>> : std::true_type { using inner = T; };
template <typename T> struct is_expected_of : std::false_type {};
template <typename T, typename E> struct is_expected_of<std::expected<T, E>> : std::true_type {};

template <typename T> ojson describe_type(ContractTypes& out);
template <typename R> ojson record_fields(ContractTypes& out);

// The contract of a type written by a writer of its own instead of as a record.
template <typename T> struct CustomContract;

// A close as the owner sees it: the close's members, then its verdict and late sales.
template <> struct CustomContract<app::CloseView> {
  static constexpr std::string_view name = "CloseView";
  static ojson fields(ContractTypes& out) {
    ojson fields = record_fields<app::DayClose>(out);
    fields.push_back(ojson{
        {"name", "verdict"}, {"type", describe_type<app::CloseVerdict>(out)}, {"required", true}});
    fields.push_back(ojson{{"name", "late"},
                           {"type", describe_type<std::optional<app::LateSales>>(out)},
                           {"required", false}});
    return fields;
  }
};

template <typename R, typename T>
ojson describe_field(const core::Field<R, T>& f, ContractTypes& out) {
  return ojson{{"name", f.name}, {"type", describe_type<T>(out)}, {"required", f.required}};
}

template <typename R, typename... F>
ojson describe_field(const core::FieldGroup<R, F...>& g, ContractTypes& out) {
  ojson members = ojson::array();
  std::apply([&](const auto&... f) { (members.push_back(describe_field(f, out)), ...); }, g.fields);
  return ojson{
      {"name", g.name}, {"type", ojson{{"object", std::move(members)}}}, {"required", true}};
}

template <typename R> ojson record_fields(ContractTypes& out) {
  ojson fields = ojson::array();
  std::apply([&](const auto&... f) { (fields.push_back(describe_field(f, out)), ...); },
             core::JsonRecord<R>::fields());
  return fields;
}

template <typename R> void describe_record(ContractTypes& out) {
  const std::string name(core::JsonRecord<R>::name);
  if (out.records.contains(name)) return;
  // Claimed before its fields, so a record that reaches itself ends.
  out.records[name] = ojson::array();
  out.records[name] = record_fields<R>(out);
}

template <typename V, size_t... I>
ojson describe_alternatives(ContractTypes& out, std::index_sequence<I...>) {
  ojson variants = ojson::array();
  (variants.push_back(ojson{{"tag", core::JsonTagged<V>::variants[I]},
                            {"type", describe_type<std::variant_alternative_t<I, V>>(out)}}),
   ...);
  return variants;
}

// One value's type: "text", "boolean", "u32"/"i64"/…, "json", or {"optional"|"list": type},
// {"record"|"enum"|"union": name}.
template <typename T> ojson describe_type(ContractTypes& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return "text";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(core::detail::int_name<T>());
  } else if constexpr (std::is_same_v<T, core::Json> || std::is_same_v<T, core::OrderedJson>) {
    return "json";
  } else if constexpr (is_optional_of<T>::value) {
    return ojson{{"optional", describe_type<typename T::value_type>(out)}};
  } else if constexpr (is_patch_of<T>::value) {
    return ojson{{"optional", describe_type<typename is_patch_of<T>::inner>(out)}};
  } else if constexpr (requires { CustomContract<T>::name; }) {
    const std::string name(CustomContract<T>::name);
    if (!out.records.contains(name)) {
      out.records[name] = ojson::array();
      out.records[name] = CustomContract<T>::fields(out);
    }
    return ojson{{"record", name}};
  } else if constexpr (is_vector_of<T>::value) {
    return ojson{{"list", describe_type<typename T::value_type>(out)}};
  } else if constexpr (core::JsonRecordType<T>) {
    describe_record<T>(out);
    return ojson{{"record", core::JsonRecord<T>::name}};
  } else if constexpr (core::JsonTaggedType<T>) {
    const std::string name(core::JsonTagged<T>::name);
    if (!out.unions.contains(name)) {
      out.unions[name] = ojson::object();
      ojson variants =
          describe_alternatives<T>(out, std::make_index_sequence<std::variant_size_v<T>>{});
      out.unions[name] = ojson{{"tag", core::JsonTagged<T>::tag}, {"variants", variants}};
    }
    return ojson{{"union", name}};
  } else {
    static_assert(core::JsonEnumType<T>, "a type of the contract needs a JSON description");
    const std::string name(core::JsonEnum<T>::name);
    if (!out.enums.contains(name)) {
      ojson texts = ojson::array();
      for (const auto& entry : core::JsonEnum<T>::variants) texts.push_back(entry.first);
      out.enums[name] = std::move(texts);
    }
    return ojson{{"enum", name}};
  }
}

}  // namespace detail

// The contract of the whole table: {"commands": [{"name","kind","phones","args":[{"key",
// "type"}],"upload","result"}], "records", "enums", "unions", "codes", "reasons"}. Codes are the
// error bodies' "code" values; reasons their "reason" values, each with the code it comes with.
ojson contract_json(std::span<const CommandRow> rows);

}  // namespace vantolo::commands
