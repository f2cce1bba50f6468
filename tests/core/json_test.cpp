// The strict JSON readers and writers: integers, texts, records, enums, tagged records,
// command arguments, repeated keys and dumps.
#include "core/json.hpp"

#include <gtest/gtest.h>

#include "core/input_rules.hpp"
#include "core/json_sorted_text.hpp"

namespace vantolo::core {

// Records of the shape a stock adjustment has, to exercise tagged records.
struct CountIn {
  std::string item_id;
  int64_t counted = 0;
  std::optional<std::string> note;
  // The tests compare whole records, also inside AdjustIn, and std::variant can be compared only
  // if its alternatives can.
  bool operator==(const CountIn&) const = default;
};
struct RemoveIn {
  std::string item_id;
  int64_t qty = 0;
  bool operator==(const RemoveIn&) const = default;
};
using AdjustIn = std::variant<CountIn, RemoveIn>;

// The specialisations stand in vantolo::core, outside the unnamed namespace below, because the
// language requires a namespace that encloses the template.
template <> struct JsonRecord<CountIn> {
  static constexpr std::string_view name = "CountIn";
  // The order of this tuple matters twice: members are written in it, and an array is read by
  // position in it. The keys are given as texts, so renaming a C++ member leaves the JSON
  // unchanged.
  static auto fields() {
    return std::tuple{field("item_id", &CountIn::item_id), field("counted", &CountIn::counted),
                      field("note", &CountIn::note)};
  }
};
template <> struct JsonRecord<RemoveIn> {
  static constexpr std::string_view name = "RemoveIn";
  static auto fields() {
    return std::tuple{field("item_id", &RemoveIn::item_id), field("qty", &RemoveIn::qty)};
  }
};
template <> struct JsonTagged<AdjustIn> {
  static constexpr std::string_view name = "AdjustIn";
  static constexpr std::string_view tag = "kind";
  // The names follow the order of the alternatives in AdjustIn: "count" goes with CountIn and
  // "remove" with RemoveIn. Swapping one list without the other would read a record as the wrong
  // type.
  static constexpr std::array<std::string_view, 2> variants{"count", "remove"};
};

// A record with a patch member and a defaulted one.
struct PhotoEdit {
  std::string item_id;
  // Patch tells three states apart: key absent, key present with null, and key present with a
  // text. A plain optional would merge the first two.
  Patch<std::string> photo;
  int64_t discount = 0;
};
template <> struct JsonRecord<PhotoEdit> {
  static constexpr std::string_view name = "PhotoEdit";
  static auto fields() {
    // The default of field_or stands in for an absent key only. A null for "discount" is still
    // refused as a wrong type.
    return std::tuple{field("item_id", &PhotoEdit::item_id), field("photo", &PhotoEdit::photo),
                      field_or("discount", &PhotoEdit::discount, int64_t{0})};
  }
};

// A record whose amount is read by a reader of its own.
struct Priced {
  int64_t amount = 0;
};
// The type is checked first, so a text or a fraction keeps the refusal of read_i64, and the sign
// is looked at only once there is a number. The input -5 gives "invalid value: integer `-5`,
// expected an amount of 0 or more".
JsonRead<int64_t> read_non_negative(const Json& v) {
  auto n = read_i64(v);
  if (n && *n < 0) return json_refuse(invalid_value_text(v, "an amount of 0 or more"));
  return n;
}
// This writes the number as a JSON text, 7 as "7", so the output shows plainly whether the
// member's own writer was used or the usual integer one.
OrderedJson write_amount(const int64_t& n) { return fmt::format("{}", n); }
template <> struct JsonRecord<Priced> {
  static constexpr std::string_view name = "Priced";
  static auto fields() {
    return std::tuple{field_with("amount", &Priced::amount, &read_non_negative, &write_amount)};
  }
};

// A record with a member of every kind the text writer walks: texts, integers at their ends,
// booleans, optionals, an enum, a list of records, a patch, a member with its own writer, a
// group of members, a tagged record and a free JSON value.
enum class Shade : uint8_t { Light, Dark };
template <> struct JsonEnum<Shade> {
  static constexpr std::string_view name = "Shade";
  // One table serves both directions, text to value and value to text. Its order is also the order
  // in which a refusal lists the accepted names.
  static constexpr std::array<std::pair<std::string_view, Shade>, 2> variants{
      {{"light", Shade::Light}, {"dark", Shade::Dark}}};
};
struct Everything {
  std::string text;
  std::optional<std::string> maybe;
  int64_t low = 0;
  int64_t high = 0;
  uint64_t big = 0;
  // This member is described by two fields, "small" and "small2", so its value has to come out
  // twice.
  uint32_t small = 0;
  bool flag = false;
  // The text test leaves this unset, so null is written even in the otherwise filled record.
  std::optional<int64_t> none;
  std::optional<Shade> shade;
  std::vector<CountIn> counts;
  Patch<std::string> patch;
  int64_t priced = 0;
  std::string grouped;
  AdjustIn adjust;
  Json detail;
  std::vector<std::string> texts;
};
// A prefix makes this differ from the plain number, so a text writer that skipped the member's own
// function would not match: 1250 has to come out as "Le 1250".
OrderedJson write_priced(const int64_t& n) { return fmt::format("Le {}", n); }
template <> struct JsonRecord<Everything> {
  static constexpr std::string_view name = "Everything";
  static auto fields() {
    using R = Everything;
    // The keys are deliberately out of alphabetical order ("text" before "maybe"), which gives the
    // sorting checks below something to move. The order here is the one the unsorted output must
    // keep.
    return std::tuple{field("text", &R::text),
                      field("maybe", &R::maybe),
                      field("low", &R::low),
                      field("high", &R::high),
                      field("big", &R::big),
                      field("small", &R::small),
                      field("flag", &R::flag),
                      field("none", &R::none),
                      field("shade", &R::shade),
                      field("counts", &R::counts),
                      field("patch", &R::patch),
                      field_with("priced", &R::priced, &read_non_negative, &write_priced),
                      group("inner", field("grouped", &R::grouped), field("small2", &R::small)),
                      field("adjust", &R::adjust),
                      field("detail", &R::detail),
                      field("texts", &R::texts)};
  }
};

namespace {

// The result is dereferenced unchecked, so use this only with texts known to be valid JSON. Tests
// of bad text call parse_json themselves.
Json j(std::string_view text) { return *parse_json(text); }

// An accepted value gives a fixed text and no access to the error, which would be undefined. An
// unexpected success then appears as a readable mismatch.
template <typename T> std::string refusal(const JsonRead<T>& r) {
  return r ? std::string("(accepted)") : r.error();
}

TEST(JsonInt, RefusesFractionsExponentsAndOutOfRange) {
  struct Case {
    const char* text;
    const char* u32;
    const char* i64;
    const char* u8;
  };
  // A nullptr means the reader must accept the text. 9223372036854775808 is one past the int64_t
  // maximum but still parses as an unsigned integer, so it is refused for its range and not its
  // type. 20.0 is refused although it is whole, and 2e1 is reported as `20.0` because the parser
  // keeps the number and not its spelling.
  const Case cases[] = {
      {"0", nullptr, nullptr, nullptr},
      {"255", nullptr, nullptr, nullptr},
      {"256", nullptr, nullptr, "invalid value: integer `256`, expected u8"},
      {"4294967295", nullptr, nullptr, "invalid value: integer `4294967295`, expected u8"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32", nullptr,
       "invalid value: integer `4294967296`, expected u8"},
      {"-1", "invalid value: integer `-1`, expected u32", nullptr,
       "invalid value: integer `-1`, expected u8"},
      {"9223372036854775807", "invalid value: integer `9223372036854775807`, expected u32", nullptr,
       "invalid value: integer `9223372036854775807`, expected u8"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u32",
       nullptr, "invalid value: integer `-9223372036854775808`, expected u8"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected u32",
       "invalid value: integer `9223372036854775808`, expected i64",
       "invalid value: integer `9223372036854775808`, expected u8"},
      {"20.0", "invalid type: floating point `20.0`, expected u32",
       "invalid type: floating point `20.0`, expected i64",
       "invalid type: floating point `20.0`, expected u8"},
      {"20.5", "invalid type: floating point `20.5`, expected u32",
       "invalid type: floating point `20.5`, expected i64",
       "invalid type: floating point `20.5`, expected u8"},
      {"2e1", "invalid type: floating point `20.0`, expected u32",
       "invalid type: floating point `20.0`, expected i64",
       "invalid type: floating point `20.0`, expected u8"},
      {"\"5\"", "invalid type: string \"5\", expected u32",
       "invalid type: string \"5\", expected i64", "invalid type: string \"5\", expected u8"},
      {"null", "invalid type: null, expected u32", "invalid type: null, expected i64",
       "invalid type: null, expected u8"},
      {"true", "invalid type: boolean `true`, expected u32",
       "invalid type: boolean `true`, expected i64", "invalid type: boolean `true`, expected u8"},
      {"[1]", "invalid type: sequence, expected u32", "invalid type: sequence, expected i64",
       "invalid type: sequence, expected u8"},
  };
  for (const auto& c : cases) {
    Json v = j(c.text);
    // The parameter is generic because the three readers return different types.
    auto expect = [&](const auto& r, const char* want) {
      if (want)
        EXPECT_EQ(refusal(r), want) << c.text;
      else
        EXPECT_TRUE(r) << c.text << ": " << refusal(r);
    };
    expect(read_u32(v), c.u32);
    expect(read_i64(v), c.i64);
    expect(read_int<uint8_t>(v), c.u8);
  }
  // The table proves only acceptance, so these two lines check that values at the ends of the
  // ranges arrive unchanged.
  EXPECT_EQ(read_i64(j("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(read_u32(j("4294967295")), 4294967295u);
}

TEST(JsonScalars, TextsBooleansOptionalsAndLists) {
  EXPECT_EQ(read_text(j("\"x\"")), "x");
  EXPECT_EQ(refusal(read_text(j("null"))), "invalid type: null, expected a string");
  EXPECT_EQ(refusal(read_text(j("{}"))), "invalid type: map, expected a string");
  EXPECT_EQ(refusal(read_bool(j("1"))), "invalid type: integer `1`, expected a boolean");
  // Here value() takes the optional out of the read result. A null that was read is a success
  // holding nothing, and has to be kept apart from a refusal.
  EXPECT_EQ(read_json<std::optional<std::string>>(j("null")).value(), std::nullopt);
  EXPECT_EQ(refusal(read_json<std::optional<std::string>>(j("3"))),
            "invalid type: integer `3`, expected a string");
  EXPECT_EQ(read_json<std::vector<std::string>>(j("[\"a\",\"b\"]")),
            (std::vector<std::string>{"a", "b"}));
  // One bad element refuses the whole list, with the refusal of that element and no position.
  EXPECT_EQ(refusal(read_json<std::vector<std::string>>(j("[\"a\",2]"))),
            "invalid type: integer `2`, expected a string");
  EXPECT_EQ(refusal(read_json<std::vector<std::string>>(j("\"a\""))),
            "invalid type: string \"a\", expected a sequence");
}

// "cashier_can_wholesale" is left out on purpose, so reading this text also tests that its default
// is false.
const char* kSettings =
    R"({"name":"Kamara","address":"","phone":"076","receipt_footer":"Thanks","pharmacy_mode":true,)"
    R"("idle_lock_minutes":5,"cashier_discount_cap_pct":10,"cashier_can_receive":false,"expiry_alert_days":90})";

TEST(JsonRecord, ReadsMembersByNameWithDefaultsAndRefusals) {
  auto s = read_json<ShopSettings>(j(kSettings));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, (ShopSettings{"Kamara", "", "076", "Thanks", true, 5, 10, false, 90, false}));

  struct Case {
    void (*edit)(Json&);
    const char* error;
  };
  // A nullptr means the edited settings must still be read. An unknown key is ignored, and with
  // both "name" and "address" gone the refusal names the one declared first. A default does not
  // excuse a null: "cashier_can_wholesale" may be absent, but null is a wrong type.
  const Case cases[] = {
      {[](Json& v) { v["unknown"] = 1; }, nullptr},
      {[](Json& v) { v.erase("address"); }, "missing field `address`"},
      {[](Json& v) {
         v.erase("name");
         v.erase("address");
       },
       "missing field `name`"},
      {[](Json& v) { v["cashier_can_wholesale"] = nullptr; },
       "invalid type: null, expected a boolean"},
      {[](Json& v) { v["cashier_discount_cap_pct"] = 300; },
       "invalid value: integer `300`, expected u8"},
      {[](Json& v) { v["idle_lock_minutes"] = -1; }, "invalid value: integer `-1`, expected u32"},
      {[](Json& v) { v["idle_lock_minutes"] = 5.0; },
       "invalid type: floating point `5.0`, expected u32"},
      {[](Json& v) { v["phone"] = nullptr; }, "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    // Each case edits its own parsed copy, so erased keys are back for the next one.
    Json v = j(kSettings);
    c.edit(v);
    auto r = read_json<ShopSettings>(v);
    if (c.error)
      EXPECT_EQ(refusal(r), c.error);
    else
      EXPECT_TRUE(r) << r.error();
  }
  EXPECT_EQ(refusal(read_json<ShopSettings>(j("\"x\""))),
            "invalid type: string \"x\", expected struct ShopSettings");
  EXPECT_EQ(refusal(read_json<ShopSettings>(j("null"))),
            "invalid type: null, expected struct ShopSettings");
}

TEST(JsonRecord, ReadsArraysInDeclarationOrder) {
  EXPECT_EQ(read_json<MobileMoney>(j(R"(["orange", null])")),
            (MobileMoney{"orange", std::nullopt}));
  EXPECT_EQ(read_json<Prescription>(j(R"(["P", "D", "R1"])")), (Prescription{"P", "D", "R1"}));
  // An array must have exactly as many elements as the record has fields. The optional third one
  // has to be there as null, although an object may leave its key out.
  EXPECT_EQ(refusal(read_json<Prescription>(j(R"(["P", "D"])"))),
            "invalid length 2, expected struct Prescription with 3 elements");
  // Too many elements give a different sentence from too few, and it does not name the record.
  EXPECT_EQ(refusal(read_json<Prescription>(j(R"(["P", "D", null, 1])"))),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(refusal(read_json<Prescription>(j(R"(["P", 5, null])"))),
            "invalid type: integer `5`, expected a string");
}

TEST(JsonRecord, OptionalMembersTakeAbsenceAndNullAsNone) {
  EXPECT_EQ(read_json<Prescription>(j(R"({"patient":"P","prescriber":"D"})")),
            (Prescription{"P", "D", std::nullopt}));
  EXPECT_EQ(read_json<Prescription>(j(R"({"patient":"P","prescriber":"D","reference":null})")),
            (Prescription{"P", "D", std::nullopt}));
  EXPECT_EQ(refusal(read_json<MobileMoney>(j(R"({"reference":"X"})"))), "missing field `provider`");

  auto absent = read_json<PhotoEdit>(j(R"({"item_id":"i"})"));
  ASSERT_TRUE(absent);
  // Absent leaves given false, while null below sets given to true with no value. Code that
  // applies the edit can thus tell "leave the photo" from "remove it".
  EXPECT_FALSE(absent->photo.given);
  auto null = read_json<PhotoEdit>(j(R"({"item_id":"i","photo":null,"discount":7})"));
  ASSERT_TRUE(null);
  EXPECT_EQ(null->photo, (Patch<std::string>{true, std::nullopt}));
  EXPECT_EQ(null->discount, 7);
  EXPECT_EQ(read_json<PhotoEdit>(j(R"({"item_id":"i","photo":"p"})"))->photo,
            (Patch<std::string>{true, "p"}));
  EXPECT_EQ(refusal(read_json<PhotoEdit>(j(R"({"item_id":"i","discount":null})"))),
            "invalid type: null, expected i64");
}

TEST(JsonRecord, WritesMembersInDeclarationOrderWithNulls) {
  ShopSettings s{"K", "A", "P", "F", false, 5, 0, true, 90, false};
  EXPECT_EQ(dump(write_json(s)),
            R"({"name":"K","address":"A","phone":"P","receipt_footer":"F","pharmacy_mode":false,)"
            R"("idle_lock_minutes":5,"cashier_discount_cap_pct":0,"cashier_can_receive":true,)"
            R"("expiry_alert_days":90,"cashier_can_wholesale":false})");
  // A missing optional is written as null and its key is not dropped, so the output has the same
  // keys whatever the value.
  EXPECT_EQ(dump(write_json(Prescription{"P", "D", std::nullopt})),
            R"({"patient":"P","prescriber":"D","reference":null})");
  // The writer makes an OrderedJson and the reader takes a Json, so sorted converts between them.
  // The order of the keys is lost on the way, which is harmless because objects are read by name.
  EXPECT_EQ(read_json<ShopSettings>(sorted(write_json(s))), s);  // written and read back
}

TEST(JsonRecord, MemberWithItsOwnReaderAndWriter) {
  EXPECT_EQ(read_json<Priced>(j(R"({"amount":5})"))->amount, 5);
  EXPECT_EQ(refusal(read_json<Priced>(j(R"({"amount":-5})"))),
            "invalid value: integer `-5`, expected an amount of 0 or more");
  EXPECT_EQ(refusal(read_json<Priced>(j("{}"))), "missing field `amount`");
  // The writer gives a text and the reader wants a number, so this record does not survive a round
  // trip.
  EXPECT_EQ(dump(write_json(Priced{7})), R"({"amount":"7"})");
}

TEST(JsonEnum, ReadsTextOrSingleKeyObject) {
  EXPECT_EQ(read_json<PaymentMethod>(j("\"mobile_money\"")), PaymentMethod::MobileMoney);
  // An enum may also come as an object with a single key whose value is null. The key is then the
  // name, and {"cash":1} is refused because these variants carry no content.
  EXPECT_EQ(read_json<PaymentMethod>(j(R"({"credit":null})")), PaymentMethod::Credit);
  EXPECT_EQ(refusal(read_json<PaymentMethod>(j("\"Cash\""))),
            "unknown variant `Cash`, expected one of `cash`, `mobile_money`, `credit`");
  EXPECT_EQ(refusal(read_json<PaymentMethod>(j("5"))),
            "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(refusal(read_json<PaymentMethod>(j("{}"))),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(refusal(read_json<PaymentMethod>(j(R"({"cash":null,"credit":null})"))),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(refusal(read_json<PaymentMethod>(j(R"({"cash":1})"))),
            "invalid type: integer `1`, expected unit variant");
  EXPECT_EQ(dump(write_json(PaymentMethod::MobileMoney)), "\"mobile_money\"");
}

TEST(JsonTagged, TagNamesTheVariantAnywhereInTheObject) {
  // The tag stands last here, so the reader cannot depend on seeing it before the other members.
  EXPECT_EQ(read_json<AdjustIn>(j(R"({"item_id":"i","counted":3,"kind":"count"})")),
            AdjustIn(CountIn{"i", 3, std::nullopt}));
  EXPECT_EQ(read_json<AdjustIn>(j(R"({"kind":"remove","item_id":"i","qty":2})")),
            AdjustIn(RemoveIn{"i", 2}));
  struct Case {
    const char* text;
    const char* error;
  };
  // The tag is settled before the members: {"kind":"drop"} is refused for its name and not for the
  // missing item_id. Once the variant is known, its own record rules apply, such as the missing
  // `qty`. An array is refused, unlike for plain records.
  const Case cases[] = {
      {R"({"item_id":"i","counted":3})", "missing field `kind`"},
      {R"({"kind":"drop"})", "unknown variant `drop`, expected `count` or `remove`"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"kind":"remove","item_id":"i"})", "missing field `qty`"},
      {R"({"kind":"count","item_id":"i","counted":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"(["count","i",3])", "invalid type: sequence, expected internally tagged enum AdjustIn"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(read_json<AdjustIn>(j(c.text))), c.error) << c.text;
  EXPECT_EQ(dump(write_json(AdjustIn(RemoveIn{"i", 2}))),
            R"({"kind":"remove","item_id":"i","qty":2})");
}

TEST(JsonArgument, RefusalsNameTheKeyAndTheCommand) {
  // The body mixes good and bad values: "limit" is a fraction and "settings" lacks most of its
  // members, so one body yields the refusals of several commands.
  Json body = j(R"({"userId":"u","limit":20.0,"settings":{"name":"K"},"photo":null,"ids":["a"]})");
  EXPECT_EQ(refusal(read_argument<std::string>("sign_in", "pin", &body)),
            "invalid args `pin` for command `sign_in`: command sign_in missing required key pin");
  EXPECT_EQ(refusal(read_argument<uint32_t>("recent_activity", "limit", &body)),
            "invalid args `limit` for command `recent_activity`: invalid type: floating point "
            "`20.0`, expected u32");
  EXPECT_EQ(refusal(read_argument<ShopSettings>("update_settings", "settings", &body)),
            "invalid args `settings` for command `update_settings`: missing field `address`");
  // A null pointer stands for a call whose payload was bytes, and it has a sentence of its own,
  // different from the one for a missing key.
  EXPECT_EQ(
      refusal(read_argument<std::string>("import_preview", "name", nullptr)),
      "invalid args `name` for command `import_preview`: command import_preview expected a value "
      "for key name but the IPC call used a bytes payload");
  EXPECT_EQ(read_argument<std::string>("sign_in", "userId", &body), "u");
  EXPECT_EQ(read_argument<std::optional<std::string>>("set_item_photo", "photo", &body).value(),
            std::nullopt);
  // For an optional argument, a missing key counts as none, just as the null "photo" does above.
  EXPECT_EQ(read_argument<std::optional<std::string>>("set_item_photo", "missing", &body).value(),
            std::nullopt);
  EXPECT_EQ(read_argument<std::vector<std::string>>("give_item_codes", "ids", &body),
            std::vector<std::string>{"a"});

  // This is a JSON null and not a null pointer. It acts as a body without keys, so a required
  // argument is reported missing and an optional one is none.
  Json not_object = nullptr;
  EXPECT_EQ(
      refusal(read_argument<std::string>("sign_in", "userId", &not_object)),
      "invalid args `userId` for command `sign_in`: command sign_in missing required key userId");
  EXPECT_EQ(read_argument<std::optional<int64_t>>("x", "k", &not_object).value(), std::nullopt);
}

TEST(JsonParse, RepeatedKeysKeepTheLastOrAreRefused) {
  auto last = parse_json(R"({"a":1,"a":2})");
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["a"], 2);
  EXPECT_EQ(refusal(parse_json(R"({"a":1,"a":2})", RepeatedKeys::Refuse)), "duplicate field `a`");
  // The repeat lies inside a nested object and has another key between its two places, so the
  // check has to remember the keys of each object and not just compare neighbours.
  EXPECT_EQ(refusal(parse_json(R"({"x":[{"b":1,"c":2,"b":3}]})", RepeatedKeys::Refuse)),
            "duplicate field `b`");
  // The same key in different objects is no repeat: "a" appears at the top and again inside both
  // nested objects.
  EXPECT_TRUE(parse_json(R"({"a":{"a":1},"b":{"a":2}})", RepeatedKeys::Refuse));
  auto bad = parse_json("{\"a\":");
  ASSERT_FALSE(bad);
  // The JSON library starts its messages with its exception name, and that prefix must not reach
  // the caller.
  EXPECT_EQ(bad.error().find("[json.exception"), std::string::npos) << bad.error();
  // Ill-formed UTF-8 is refused on reading, while dump replaces it on writing.
  EXPECT_FALSE(parse_json("\"\xFF\""));
  // The number must stay a floating point one although it is whole, since the integer readers rely
  // on that to refuse it.
  EXPECT_TRUE(parse_json("2.0")->is_number_float());
}

TEST(JsonDump, ReplacesInvalidUtf8AndSortsWhenAsked) {
  OrderedJson o = OrderedJson::object();
  o["b"] = 1;
  // The byte \xFF cannot occur in UTF-8, and dump writes the replacement character, EF BF BD, in
  // its place. The nested keys are out of order as well, so sorting has to reach below the top
  // level.
  o["a"] = {{"d", 1}, {"c", std::string("x\xFFy")}};
  EXPECT_EQ(dump(o), "{\"b\":1,\"a\":{\"d\":1,\"c\":\"x\xEF\xBF\xBDy\"}}");
  EXPECT_EQ(dump_sorted(o), "{\"a\":{\"c\":\"x\xEF\xBF\xBDy\",\"d\":1},\"b\":1}");
  // Sorting the tree and dumping it has to give the same bytes as dump_sorted, which ties the two
  // routes together.
  EXPECT_EQ(dump(to_ordered(sorted(o))), dump_sorted(o));
}

TEST(JsonText, WritesWhatTheTreeDumpsByteForByte) {
  // Texts the string writer treats apart: plain, escaped, control characters, non-ASCII, DEL,
  // a NUL inside, and ill-formed UTF-8 of each kind (which the tree's writer replaces).
  const std::string texts[] = {
      "",
      "Coca-Cola 50cl",
      "say \"hi\" \\ back/slash",
      "tab\there\nline\rret\bbell\fform",
      std::string("nul\0inside", 10),
      "\x01\x1f\x7f",
      "Léone – ₦ 😀",
      "\xc3",                   // cut short
      "a\x80z",                 // a lone continuation byte
      "\xc0\xaf",               // overlong
      "\xed\xa0\x80",           // a surrogate
      "\xf4\x90\x80\x80",       // past U+10FFFF
      "ok \xe2\x82 then more",  // cut short in the middle
  };
  // Each text goes through several kinds of member, since a writer could escape it correctly in
  // one place and not in another.
  for (const std::string& t : texts) {
    Everything e;
    e.text = t;
    e.maybe = t;
    e.low = std::numeric_limits<int64_t>::min();
    e.high = std::numeric_limits<int64_t>::max();
    e.big = std::numeric_limits<uint64_t>::max();
    e.small = 7;
    e.flag = true;
    e.shade = Shade::Dark;
    e.counts = {CountIn{t, -3, std::nullopt}, CountIn{"b", 0, t}};
    e.patch = Patch<std::string>{true, t};
    e.priced = 1250;
    e.grouped = t;
    e.adjust = RemoveIn{t, 2};
    // The keys are given as "z" then "a", but Json keeps an object's keys sorted, so "a" comes
    // first even in the unsorted output.
    e.detail = Json{{"z", t}, {"a", 1}};
    e.texts = {t, t + t};
    // The second record is left at its defaults, which covers unset optionals, empty lists and a
    // patch that was not given. Its variant holds a CountIn, the first alternative, while the
    // filled record holds a RemoveIn, so both are written.
    std::vector<Everything> list{e, Everything{}};
    // The direct writer has to match the tree's output exactly, replaced bytes included. The tree
    // is the slower but independent reference.
    EXPECT_EQ(write_json_text(list), dump(write_json(list))) << dump(Json(t));
    // A phone's copy made from the text is the one written with sorted keys from the value.
    EXPECT_EQ(sort_json_keys(write_json_text(list)), write_sorted_json_text(list)) << dump(Json(t));
    // The sorted text is compared with the tree as well, so two text routes that share a mistake
    // would still be caught.
    EXPECT_EQ(sort_json_keys(write_json_text(list)), dump_sorted(write_json(list)));
  }
  // An empty list has no first element to write, so only the brackets remain.
  EXPECT_EQ(write_json_text(std::vector<Everything>{}), "[]");
}

TEST(JsonText, SortsTheKeysOfWrittenTextAsTheTreeWould) {
  // Compact texts are re-ordered in place; spaced, escaped-key and repeated-key texts go through
  // the parser and give what it gives.
  const char* texts[] = {
      R"({})",
      R"([])",
      R"([{},[],{"b":[]}])",
      R"({"b":1,"a":{"d":[{"z":null,"y":true}],"c":"}{,:]["},"":false})",
      R"({"b":"a \" quote","a":"back\\"})",
      R"([1,-25,"x",null,{"b":{"c":{"e":1,"d":2}},"a":[[{"y":1,"x":2}]]}])",
      R"({"ab":1,"a":2,"b":3,"aa":4})",
      R"( { "b" : 1 , "a" : [ 2 , { "d" : 3 , "c" : 4 } ] } )",
      R"({"b\u0061":1,"ba":2,"a":3})",
      R"({"a":1,"b":2,"a":3})",
      "\"caf\xc3\xa9\"",
      "7",
  };
  for (const char* t : texts) {
    auto tree = parse_json(t);
    ASSERT_TRUE(tree) << t;
    EXPECT_EQ(sort_json_keys(t), dump_sorted(to_ordered(*tree))) << t;
  }
  // Text that is not JSON is given back as it stands.
  for (const char* t : {"", "{", R"({"a":})", R"([1,])", "nope"}) EXPECT_EQ(sort_json_keys(t), t);
}

}  // namespace
}  // namespace vantolo::core
