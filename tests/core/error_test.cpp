// Error kinds: codes, display texts, JSON bodies and the conversion of database failures.
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vantolo::core {
namespace {

// Checks how errors are built, worded and written as JSON. A database failure becomes either a
// refusal with the guard's own sentence or an internal error. Every error then yields a code, a
// message, a debug text and a body, and these must agree with each other. Context may be added to
// an error on its way up, and a refusal may carry a reason; neither may change the code.
TEST(ErrorFromDb, OnlyTheExactGuardPrefixBecomesInvalid) {
  struct Case {
    std::string_view message;
    const char* code;
    const char* text;
  };
  // The prefix includes exactly one space and is compared with case. What follows it is kept
  // untouched, so a second space stays and an empty rest gives an empty message. Other texts keep
  // their full wording behind "database error: ".
  const Case cases[] = {
      {"vantolo: that day is closed", "invalid", "that day is closed"},
      {"vantolo: ", "invalid", ""},
      {"vantolo:  two spaces", "invalid", " two spaces"},
      {"vantolo:that day is closed", "internal", "database error: vantolo:that day is closed"},
      {"vantolo:", "internal", "database error: vantolo:"},
      {"Vantolo: x", "internal", "database error: Vantolo: x"},
      {"UNIQUE constraint failed: items.barcode", "internal",
       "database error: UNIQUE constraint failed: items.barcode"},
      {"FOREIGN KEY constraint failed", "internal",
       "database error: FOREIGN KEY constraint failed"},
      {"", "internal", "database error: "},
  };
  for (const auto& c : cases) {
    // The number is the same in each case, so the text alone decides the kind.
    AppError e = error_from_db(19, c.message);
    EXPECT_EQ(e.code(), c.code) << c.message;
    EXPECT_EQ(e.message(), c.text) << c.message;
  }
  // The database's own number stays readable on the error, though the message doesn't show it.
  EXPECT_EQ(error_from_db(5, "database is locked").db_failure().code, 5);
}

TEST(AppErrorBody, HoldsCodeMessageAndOnlyThePinNumbers) {
  // Bodies are compared here as plain JSON objects, where the order of members doesn't count. The
  // order is fixed by the reason test further down, which compares the written text.
  struct Case {
    AppError error;
    nlohmann::json body;
  };
  // tries_left is written even when it is 0. The lock's message speaks in minutes while the body
  // keeps the exact seconds: 299 is told as 5 minutes.
  const Case cases[] = {
      {AppError::wrong_pin(0),
       {{"code", "wrong_pin"}, {"message", "wrong PIN"}, {"tries_left", 0}}},
      {AppError::wrong_pin(3),
       {{"code", "wrong_pin"}, {"message", "wrong PIN"}, {"tries_left", 3}}},
      {AppError::pin_locked(299),
       {{"code", "pin_locked"},
        {"message", "too many wrong PINs: try again in 5 minute(s)"},
        {"seconds_left", 299}}},
      {AppError::signed_out(), {{"code", "signed_out"}, {"message", "signed out: enter your PIN"}}},
      {AppError::forbidden(),
       {{"code", "forbidden"}, {"message", "you don't have access to that"}}},
      {AppError::needs_owner_pin(),
       {{"code", "needs_owner_pin"}, {"message", "this needs the owner's PIN"}}},
      {AppError::not_found("sale"), {{"code", "not_found"}, {"message", "sale not found"}}},
      {invalid_input("the cart is empty"), {{"code", "invalid"}, {"message", "the cart is empty"}}},
      {AppError::io("No such file"),
       {{"code", "internal"}, {"message", "file error: No such file"}}},
      {AppError::key("bad key"),
       {{"code", "internal"}, {"message", "encryption key error: bad key"}}},
      {AppError::db(1, "boom"), {{"code", "internal"}, {"message", "database error: boom"}}},
      {AppError::offline("no answer"), {{"code", "offline"}, {"message", "no answer"}}},
      {AppError::disconnected("removed"), {{"code", "disconnected"}, {"message", "removed"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_error_body(c.error), c.body) << c.error.debug();
    // The bare text of an error must be the same sentence as the message in its body.
    EXPECT_EQ(app_error_text(c.error), c.body["message"]);
  }
}

TEST(AppErrorBody, LockMinutesRoundUp) {
  struct Case {
    int64_t seconds;
    int minutes;
  };
  // Whole minutes stay as they are and a started one counts in full: 60 seconds give 1, 61 give 2.
  // The message so never names a time at which the till would still be locked.
  const Case cases[] = {{1, 1}, {60, 1}, {61, 2}, {120, 2}, {299, 5}, {300, 5}, {301, 6}};
  for (const auto& c : cases)
    EXPECT_EQ(AppError::pin_locked(c.seconds).message(),
              "too many wrong PINs: try again in " + std::to_string(c.minutes) + " minute(s)")
        << c.seconds;
}

TEST(AppErrorDebug, NamesTheKindAndPayload) {
  EXPECT_EQ(AppError::wrong_pin(2).debug(), "WrongPin { tries_left: 2 }");
  EXPECT_EQ(AppError::pin_locked(30).debug(), "PinLocked { seconds_left: 30 }");
  EXPECT_EQ(AppError::forbidden().debug(), "Forbidden");
  // Debug texts show what the error was built from, here the quoted "item", not the sentence "item
  // not found".
  EXPECT_EQ(AppError::not_found("item").debug(), "NotFound(\"item\")");
  EXPECT_EQ(AppError::db(19, "x").debug(), "Db(19: x)");
}

// Context goes before the text of an error and leaves its kind, and so its code, as it was;
// kinds whose message is fixed are left whole.
TEST(AppErrorContext, LeadsTheTextAndKeepsTheCode) {
  struct Case {
    AppError error;
    const char* code;
    const char* message;
  };
  // Context goes between the kind's own lead and the detail: "file error: " stays in front, then
  // "copying: ", then the text. Kinds without a lead, such as invalid and offline, begin with the
  // context. The last two have fixed sentences and ignore it.
  const Case cases[] = {
      {AppError::io("No space left on device"), "internal",
       "file error: copying: No space left on device"},
      {AppError::db(13, "database or disk is full"), "internal",
       "database error: copying: database or disk is full"},
      {AppError::key("damaged"), "internal", "encryption key error: copying: damaged"},
      {AppError::invalid("no room"), "invalid", "copying: no room"},
      {AppError::offline("no answer"), "offline", "copying: no answer"},
      {AppError::signed_out(), "signed_out", "signed out: enter your PIN"},
      {AppError::internal(), "internal", "something went wrong"},
  };
  for (const auto& c : cases) {
    // with_context gives back a new error and leaves the one in the table as it was, so the two
    // kinds can be compared.
    AppError e = c.error.with_context("copying: ");
    EXPECT_EQ(e.code(), c.code) << c.message;
    EXPECT_EQ(e.kind(), c.error.kind()) << c.message;
    EXPECT_EQ(e.message(), c.message);
  }
  // The database's number must survive the added context.
  EXPECT_EQ(AppError::db(13, "full").with_context("copying: ").db_failure().code, 13);
}

// A refusal's reason goes beside its sentence, after the members every body has; a refusal
// without one, and every kind with a code of its own, carry none.
TEST(AppErrorBody, CarriesTheReasonOfARefusalThatHasOne) {
  struct Case {
    AppError error;
    const char* body;
  };
  // Here the body is compared as written text, which fixes the order: code, message, then reason.
  // Without a reason the member is left out, not written as null.
  const Case cases[] = {
      {AppError::refused(AppError::Reason::SaleIdTaken, "already saved"),
       R"({"code":"invalid","message":"already saved","reason":"sale_id_taken"})"},
      {AppError::refused(AppError::Reason::PriceChanged, "the price of Rice is now Le 1.00"),
       R"({"code":"invalid","message":"the price of Rice is now Le 1.00","reason":"price_changed"})"},
      {invalid_input("the cart is empty"), R"({"code":"invalid","message":"the cart is empty"})"},
      {AppError::needs_owner_pin(),
       R"({"code":"needs_owner_pin","message":"this needs the owner's PIN"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_body(c.error).dump(), c.body) << c.error.debug();
  // Every reason has a name of its own, and only None has none.
  std::set<std::string_view> names;
  // None is not among all_reasons, since each reason listed there must have a name and None's is
  // empty.
  for (auto r : all_reasons()) {
    EXPECT_FALSE(reason_name(r).empty());
    names.insert(reason_name(r));
  }
  // Names are gathered in a set, so two reasons sharing one name would make it smaller than the
  // list.
  EXPECT_EQ(names.size(), all_reasons().size());
  EXPECT_EQ(reason_name(AppError::Reason::None), "");
  EXPECT_EQ(AppError::refused(AppError::Reason::SaleIdTaken, "x").debug(),
            "Invalid[sale_id_taken](\"x\")");
}

}  // namespace
}  // namespace vantolo::core
