// AppError: the one error type of every operation and command, with its codes, texts and
// JSON body. It lives in core because the pure rules and the database layer answer it too.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vantolo::core {

class AppError {
 public:
  enum class Kind {
    Db,
    Io,
    Key,
    Invalid,
    NotFound,
    SignedOut,
    Forbidden,
    NeedsOwnerPin,
    WrongPin,
    PinLocked,
    Offline,
    Disconnected,
    // A fault of the program itself (an operation that threw): never the user's doing.
    Internal,
  };

  // Why an `Invalid` error refused, where a caller acts on the kind of refusal rather than
  // showing its sentence. The kinds that have a code of their own (a wrong PIN, the owner's PIN
  // needed, ...) need no reason: their code is the reason.
  enum class Reason {
    None,
    // The sale's id is already saved with another cart: the cart needs a new id.
    SaleIdTaken,
    // A line's price differs from the item's price now: the items need reading again.
    PriceChanged,
    // Signed out: the phone's session was given up for another phone's sign-in at a full table.
    PlaceTaken,
    // The sale's id was settled as never to be saved: its cart was given back to the page.
    SaleGivenUp,
  };

  // Payload of a database failure: the engine's result code and its message.
  struct DbFailure {
    int code = 0;
    std::string message;
  };

  static AppError db(int code, std::string message);
  static AppError io(std::string system_text);
  static AppError key(std::string text);
  static AppError invalid(std::string sentence);
  // An `Invalid` refusal that callers tell apart by `reason`, not by its sentence.
  static AppError refused(Reason reason, std::string sentence);
  // `noun` must be a constant text such as "sale": it is never built at run time.
  static AppError not_found(const char* noun);
  static AppError signed_out();
  // Signed out because another phone's sign-in took this phone's place (Reason::PlaceTaken).
  static AppError place_taken();
  static AppError forbidden();
  static AppError needs_owner_pin();
  static AppError wrong_pin(uint32_t tries_left);
  static AppError pin_locked(int64_t seconds_left);
  static AppError offline(std::string text);
  static AppError disconnected(std::string text);
  // Shown as "something went wrong"; what went wrong goes to the log, not to the user.
  static AppError internal();

  // The same error with `context` (what was being done, ending ": ") before its text: the
  // kind, and so the code the interface branches on, stays. Kinds whose message is fixed come
  // back as they are.
  AppError with_context(std::string_view context) const;

  Kind kind() const { return kind_; }
  Reason reason() const { return reason_; }
  // The machine-readable code the interface branches on ("internal", "invalid", ...).
  std::string_view code() const;
  // The display text (also what is logged or kept).
  std::string message() const;
  // Kind name and payload, for diagnostics only.
  std::string debug() const;

  const std::string& text() const { return text_; }
  const DbFailure& db_failure() const { return db_; }
  uint32_t tries_left() const { return tries_left_; }
  int64_t seconds_left() const { return seconds_left_; }

  bool operator==(const AppError&) const = default;

 private:
  explicit AppError(Kind k) : kind_(k) {}
  AppError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  Reason reason_ = Reason::None;
  std::string text_;  // Io/Key/Invalid/Offline/Disconnected text, or NotFound's noun
  DbFailure db_;
  uint32_t tries_left_ = 0;
  int64_t seconds_left_ = 0;
};

template <typename T> using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

inline std::unexpected<AppError> fail(AppError e) {
  return std::unexpected<AppError>(std::move(e));
}

// The constructor every rule check uses.
inline AppError invalid_input(std::string_view sentence) {
  return AppError::invalid(std::string(sentence));
}

// A failure of the engine: a guard trigger's "vantolo: " text becomes Invalid, all else Db.
AppError error_from_db(int code, std::string_view message);

// Display text of an error (the same as AppError::message).
inline std::string app_error_text(const AppError& e) { return e.message(); }

// The wire name of a reason ("sale_id_taken"); empty for None.
std::string_view reason_name(AppError::Reason reason);
// Every reason but None, in declaration order (the interface's contract lists them).
std::span<const AppError::Reason> all_reasons();
// The code of the errors that carry the reason ("invalid", "signed_out").
std::string_view reason_code(AppError::Reason reason);

// The one maker of the error object sent over the bridge and the phone route:
// {"code","message"} plus "tries_left" or "seconds_left" for the two PIN kinds and "reason"
// for a refusal that has one.
nlohmann::ordered_json error_body(const AppError& e);
// The same object with sorted keys (its members already are in key order).
inline nlohmann::json write_error_body(const AppError& e) { return nlohmann::json(error_body(e)); }

// Ends the enclosing function with the error of a std::expected that failed, else yields its
// value: `auto conn = VANTOLO_TRY(db::Db::open(path));`. The one macro of the error layer, kept
// for this early return, which no function can make. The error passes up unchanged whatever its
// type (an AppError, the sync service's StoreError), so the enclosing function returns an
// expected of that same error type. Variadic, so an expression with a comma in a template's
// arguments needs no extra parentheses; a named result is copied from, never moved from.
#define VANTOLO_TRY(...)                                                                           \
  ({                                                                                               \
    auto&& vantolo_try_result_ = (__VA_ARGS__);                                                    \
    if (!vantolo_try_result_)                                                                      \
      return std::unexpected(                                                                      \
          std::forward<decltype(vantolo_try_result_)>(vantolo_try_result_).error());               \
    std::forward<decltype(vantolo_try_result_)>(vantolo_try_result_).value();                      \
  })

}  // namespace vantolo::core
