// Codes, texts and JSON body of AppError, and the conversion of database failures.
#include "core/error.hpp"

#include <fmt/format.h>

#include <array>

namespace vantolo::core {

namespace {
// Builds errors through named factories that fix the kind and fill the payload that kind uses,
// then renders them as a code, a sentence, a diagnostic string or a JSON object. The kind steers
// all of it: it indexes kCodes and kNames and picks the branch in the switches. Both tables
// therefore follow the declaration order of AppError::Kind, and a kind inserted in the enum needs
// an entry at the same position in each. Database failures come in through error_from_db, which
// decides whether the user gets a plain refusal or a Db error.
constexpr std::array<std::string_view, 13> kCodes{
    "internal",   "internal",     "internal",        "invalid",   "not_found",
    "signed_out", "forbidden",    "needs_owner_pin", "wrong_pin", "pin_locked",
    "offline",    "disconnected", "internal"};
// Position 0 is Db and position 12 is Internal. The lookups do not check the bound, so a new kind
// also needs a larger array size.
constexpr std::array<std::string_view, 13> kNames{
    "Db",        "Io",           "Key",           "Invalid",  "NotFound",
    "SignedOut", "Forbidden",    "NeedsOwnerPin", "WrongPin", "PinLocked",
    "Offline",   "Disconnected", "Internal"};
// Kept by hand: a new Reason must be added here and in reason_name, or all_reasons leaves it out.
constexpr std::array<AppError::Reason, 4> kReasons{
    AppError::Reason::SaleIdTaken, AppError::Reason::PriceChanged, AppError::Reason::PlaceTaken,
    AppError::Reason::SaleGivenUp};
// The trailing space is part of the prefix, so what remains after it starts directly with the
// sentence.
constexpr std::string_view kGuardPrefix = "vantolo: ";
}  // namespace

// The message goes into db_, not text_, so text() stays empty for this kind.
AppError AppError::db(int code, std::string message) {
  AppError e(Kind::Db);
  e.db_ = DbFailure{code, std::move(message)};
  return e;
}
AppError AppError::io(std::string system_text) {
  return AppError(Kind::Io, std::move(system_text));
}
AppError AppError::key(std::string text) { return AppError(Kind::Key, std::move(text)); }
AppError AppError::invalid(std::string sentence) {
  return AppError(Kind::Invalid, std::move(sentence));
}
AppError AppError::refused(Reason reason, std::string sentence) {
  AppError e(Kind::Invalid, std::move(sentence));
  e.reason_ = reason;
  return e;
}
AppError AppError::not_found(const char* noun) { return AppError(Kind::NotFound, noun); }
AppError AppError::signed_out() { return AppError(Kind::SignedOut); }
// Keeps the kind SignedOut, so a caller that looks only at the code handles it as an ordinary
// sign-out.
AppError AppError::place_taken() {
  AppError e(Kind::SignedOut);
  e.reason_ = Reason::PlaceTaken;
  return e;
}
AppError AppError::forbidden() { return AppError(Kind::Forbidden); }
AppError AppError::needs_owner_pin() { return AppError(Kind::NeedsOwnerPin); }
AppError AppError::wrong_pin(uint32_t tries_left) {
  AppError e(Kind::WrongPin);
  e.tries_left_ = tries_left;
  return e;
}
AppError AppError::pin_locked(int64_t seconds_left) {
  AppError e(Kind::PinLocked);
  e.seconds_left_ = seconds_left;
  return e;
}
AppError AppError::offline(std::string text) { return AppError(Kind::Offline, std::move(text)); }
AppError AppError::disconnected(std::string text) {
  return AppError(Kind::Disconnected, std::move(text));
}

AppError AppError::internal() { return AppError(Kind::Internal); }

// Changes a copy and leaves this error as it was. Repeated calls stack outermost first: adding "a:
// " and then "b: " to "x" gives "b: a: x".
AppError AppError::with_context(std::string_view context) const {
  AppError e = *this;
  switch (kind_) {
  case Kind::Db:
    e.db_.message.insert(0, context);
    break;
  case Kind::Io:
  case Kind::Key:
  case Kind::Invalid:
  case Kind::Offline:
  case Kind::Disconnected:
    e.text_.insert(0, context);
    break;
  // NotFound does hold text, but it is the noun of its sentence, so a context is not put before
  // it.
  case Kind::NotFound:
  case Kind::SignedOut:
  case Kind::Forbidden:
  case Kind::NeedsOwnerPin:
  case Kind::WrongPin:
  case Kind::PinLocked:
  case Kind::Internal:
    break;
  }
  return e;
}

// Db, Io, Key and Internal share "internal", so only kind() or debug() tells them apart.
std::string_view AppError::code() const { return kCodes[static_cast<size_t>(kind_)]; }

std::string AppError::message() const {
  switch (kind_) {
  case Kind::Db:
    return "database error: " + db_.message;
  case Kind::Io:
    return "file error: " + text_;
  case Kind::Key:
    return "encryption key error: " + text_;
  case Kind::NotFound:
    return text_ + " not found";
  // The sentence is the same for place_taken(); the difference travels in the reason alone.
  case Kind::SignedOut:
    return "signed out: enter your PIN";
  case Kind::Forbidden:
    return "you don't have access to that";
  case Kind::NeedsOwnerPin:
    return "this needs the owner's PIN";
  case Kind::Internal:
    return "something went wrong";
  case Kind::WrongPin:
    return "wrong PIN";
  case Kind::PinLocked: {
    // Whole minutes left, rounded up: 1-60 s show 1, 61 s show 2.
    int64_t minutes = (seconds_left_ + 59) / 60;
    return fmt::format("too many wrong PINs: try again in {} minute(s)", minutes);
  }
  // Shown word for word with no prefix, so the text given to these factories must read as a whole
  // message.
  case Kind::Invalid:
  case Kind::Offline:
  case Kind::Disconnected:
    return text_;
  }
  return text_;
}

std::string_view reason_name(AppError::Reason reason) {
  switch (reason) {
  case AppError::Reason::None:
    return "";
  case AppError::Reason::SaleIdTaken:
    return "sale_id_taken";
  case AppError::Reason::PriceChanged:
    return "price_changed";
  case AppError::Reason::PlaceTaken:
    return "place_taken";
  case AppError::Reason::SaleGivenUp:
    return "sale_given_up";
  }
  return "";
}

std::span<const AppError::Reason> all_reasons() { return kReasons; }

// Has to agree with the factories: place_taken() pairs its reason with SignedOut, while refused()
// makes Invalid errors.
std::string_view reason_code(AppError::Reason reason) {
  return reason == AppError::Reason::PlaceTaken ? "signed_out" : "invalid";
}

// For example, db(5, "busy") gives Db(5: busy), and refused(PriceChanged, "x") gives
// Invalid[price_changed]("x").
std::string AppError::debug() const {
  std::string name(kNames[static_cast<size_t>(kind_)]);
  if (reason_ != Reason::None) name += fmt::format("[{}]", reason_name(reason_));
  switch (kind_) {
  case Kind::Db:
    return fmt::format("{}({}: {})", name, db_.code, db_.message);
  case Kind::WrongPin:
    return fmt::format("{} {{ tries_left: {} }}", name, tries_left_);
  case Kind::PinLocked:
    return fmt::format("{} {{ seconds_left: {} }}", name, seconds_left_);
  case Kind::SignedOut:
  case Kind::Forbidden:
  case Kind::NeedsOwnerPin:
  case Kind::Internal:
    return name;
  // Covers the kinds whose payload is text_. A new kind with another payload needs its own case,
  // or that payload is not printed.
  default:
    return fmt::format("{}(\"{}\")", name, text_);
  }
}

nlohmann::ordered_json error_body(const AppError& e) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = std::string(e.code());
  out["message"] = e.message();
  // Chosen by kind, not by value, so a count of 0 is still sent.
  if (e.kind() == AppError::Kind::WrongPin) out["tries_left"] = e.tries_left();
  if (e.kind() == AppError::Kind::PinLocked) out["seconds_left"] = e.seconds_left();
  if (e.reason() != AppError::Reason::None) out["reason"] = std::string(reason_name(e.reason()));
  return out;
}

// The guard prefix is tested first and only at the very start: "vantolo: no stock" becomes Invalid
// with "no stock", and the engine's code is dropped.
AppError error_from_db(int code, std::string_view message) {
  if (message.size() >= kGuardPrefix.size() &&
      message.substr(0, kGuardPrefix.size()) == kGuardPrefix) {
    return AppError::invalid(std::string(message.substr(kGuardPrefix.size())));
  }
  // The engine's SUM() refuses a total that leaves 64 bits; every such total here is money or
  // a quantity of it, and the user is told so rather than shown an engine failure.
  if (message == "integer overflow") return AppError::invalid("that amount is too large");
  return AppError::db(code, std::string(message));
}

}  // namespace vantolo::core
