// The binder: makes a command row from its name, kind, phone flag, typed argument keys and the
// operation it calls. The row's handler takes the App (when the operation's first parameter is
// one), reads the arguments in order with their refusals, calls the operation and writes its
// result through the one JSON writer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/stock/stock.hpp"
#include "commands/contract.hpp"
#include "commands/dispatcher.hpp"
#include "core/json.hpp"
#include "core/json_sorted_text.hpp"

namespace vantolo::commands {

// One argument of a row: its key, read as T.
template <typename T> struct Arg { std::string_view key; };
template <typename T> constexpr Arg<T> arg(std::string_view key) { return Arg<T>{key}; }

// Whether phones may call a command through the main computer.
enum class Reach { WindowOnly, Phones };

// What an operation returns when the call is never answered (the program restarts).
struct Unanswered {};

namespace detail {

template <typename T> struct is_vector : std::false_type {};
template <typename T> struct is_vector<std::vector<T>> : std::true_type {};
template <typename T> struct is_optional : std::false_type {};
template <typename T> struct is_optional<std::optional<T>> : std::true_type {};

// The type of an argument as the table lists it: "text", "boolean", "u32", "i64",
// "optional text", "list of text", or the record's name.
template <typename T> std::string type_text() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "text";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(core::detail::int_name<T>());
  } else if constexpr (is_optional<T>::value) {
    return "optional " + type_text<typename T::value_type>();
  } else if constexpr (is_vector<T>::value) {
    return "list of " + type_text<typename T::value_type>();
  } else if constexpr (core::JsonRecordType<T>) {
    return std::string(core::JsonRecord<T>::name);
  } else if constexpr (core::JsonTaggedType<T>) {
    return std::string(core::JsonTagged<T>::name);
  } else {
    static_assert(core::JsonEnumType<T>, "an argument type needs a JSON reader");
    return std::string(core::JsonEnum<T>::name);
  }
}

template <typename... P> struct first { using type = void; };
template <typename F, typename... P> struct first<F, P...> { using type = F; };

template <auto Op> struct Operation;
template <typename R, typename... P, R (*F)(P...)> struct Operation<F> {
  using Result = R;
  static constexpr size_t arity = sizeof...(P);
  using First = typename first<P...>::type;
  static constexpr bool takes_app = std::is_same_v<First, app::App&>;
  static constexpr bool takes_shell = std::is_same_v<std::remove_cvref_t<First>, Shell>;
};

// Results answered as JSON text written straight from the value, not through a JSON tree: a
// list as long as the shop's whole catalogue costs more as a tree than everything else the
// command does. The text is the tree's, byte for byte.
template <typename T> inline constexpr bool written_as_text = false;
template <> inline constexpr bool written_as_text<std::vector<app::ItemView>> = true;

// The reply of an operation's result: its value by the one writer, null for none, the error.
// A phone's text is written with every object's keys in order, as its values are sent.
template <typename R> std::optional<Outcome> reply(R&& r, Reading reading = Reading::Till) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, Unanswered>) {
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, core::Status>) {
    if (!r) return Outcome(std::move(r.error()));
    return Outcome(ojson(nullptr));
  } else if constexpr (requires {
                         typename T::error_type;
                         typename T::value_type;
                       }) {
    if (!r) return Outcome(std::move(r.error()));
    if constexpr (std::is_same_v<typename T::value_type, RawReply>) {
      return Outcome(std::move(*r));
    } else if constexpr (std::is_same_v<typename T::value_type, app::ItemListText>) {
      // A phone's copy, with its keys in order, is made by the phone route, which keeps what
      // it made for the same state of the list.
      return Outcome(RawReply{std::string(JSON_CONTENT_TYPE),
                              {},
                              std::move(r->json),
                              reading == Reading::Phone ? r->version : 0});
    } else if constexpr (written_as_text<typename T::value_type>) {
      return Outcome(RawReply{std::string(JSON_CONTENT_TYPE), reading == Reading::Phone
                                                                  ? core::write_sorted_json_text(*r)
                                                                  : core::write_json_text(*r)});
    } else {
      return Outcome(core::write_json(*r));
    }
  } else {
    return Outcome(core::write_json(r));
  }
}

// Reads the row's arguments in order into `values`; the first refusal stops the reading.
template <typename... A, size_t... I>
std::optional<Refusal> read_args(const Context& ctx, std::tuple<std::optional<A>...>& values,
                                 std::index_sequence<I...>) {
  std::optional<Refusal> refusal;
  auto read_one = [&](auto index, auto& slot) {
    if (refusal) return;
    using T = typename std::remove_cvref_t<decltype(slot)>::value_type;
    auto v = ctx.arg<T>(decltype(index)::value);
    if (auto* r = std::get_if<Refusal>(&v)) {
      refusal = std::move(*r);
    } else {
      slot = std::move(std::get<0>(v));
    }
  };
  (read_one(std::integral_constant<size_t, I>{}, std::get<I>(values)), ...);
  (void)read_one;  // a row without arguments reads none
  return refusal;
}

// The handler of every row: App, arguments in order, the operation, its reply.
template <auto Op, typename... A> std::optional<Outcome> run_row(const Context& ctx) {
  using Traits = Operation<Op>;
  std::shared_ptr<app::App> app;
  if constexpr (Traits::takes_app) {
    auto a = ctx.app();
    if (auto* r = std::get_if<Refusal>(&a)) return Outcome(std::move(*r));
    app = std::move(std::get<0>(a));
  }
  std::tuple<std::optional<A>...> values;
  if (auto refusal = read_args<A...>(ctx, values, std::index_sequence_for<A...>{})) {
    return ctx.refused(std::move(*refusal));
  }
  auto call = [&](auto&... v) -> decltype(auto) {
    if constexpr (Traits::takes_app) {
      return Op(*app, std::move(*v)...);
    } else if constexpr (Traits::takes_shell) {
      return Op(ctx.shell(), std::move(*v)...);
    } else {
      return Op(std::move(*v)...);
    }
  };
  if constexpr (std::is_void_v<typename Traits::Result>) {
    std::apply(call, values);
    return Outcome(ojson(nullptr));
  } else {
    return reply(std::apply(call, values), ctx.reading());
  }
}

// What a call answers when the operation returns R: its value, null for none, "bytes" for a
// raw reply, "never" for a call the program never answers (it restarts).
template <typename R> ojson describe_result(ContractTypes& out) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_void_v<T> || std::is_same_v<T, core::Status>) {
    return "null";
  } else if constexpr (std::is_same_v<T, RawReply>) {
    return "bytes";
  } else if constexpr (std::is_same_v<T, Unanswered>) {
    return "never";
  } else if constexpr (std::is_same_v<T, app::ItemListText>) {
    return describe_type<std::vector<app::ItemView>>(out);
  } else if constexpr (is_expected_of<T>::value) {
    return describe_result<typename T::value_type>(out);
  } else {
    return describe_type<T>(out);
  }
}

template <auto Op, typename... A> ojson describe_row(ContractTypes& out) {
  ojson args = ojson::array();
  (args.push_back(describe_type<A>(out)), ...);
  return ojson{{"args", std::move(args)},
               {"result", describe_result<typename Operation<Op>::Result>(out)}};
}

}  // namespace detail

// A row of the table: `command<app::sign_in>("sign_in", Kind::Immediate, Reach::Phones,
// arg<std::string>("userId"), arg<std::string>("pin"))`.
template <auto Op, typename... A>
CommandRow command(std::string_view name, Kind kind, Reach reach, Arg<A>... args) {
  static_assert(
      detail::Operation<Op>::arity ==
          sizeof...(A) +
              (detail::Operation<Op>::takes_app || detail::Operation<Op>::takes_shell ? 1 : 0),
      "the operation takes the row's arguments, in order");
  return CommandRow{name,
                    kind,
                    reach == Reach::Phones,
                    std::vector<ArgSpec>{ArgSpec{args.key, detail::type_text<A>()}...},
                    &detail::run_row<Op, A...>,
                    &detail::describe_row<Op, A...>};
}

}  // namespace vantolo::commands
