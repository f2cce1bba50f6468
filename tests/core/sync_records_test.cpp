// The sync records on the wire: golden bytes for every record read back to an equal record, the
// bodies a reader refuses (with the fault named) and those it takes, and the writers' text rules.
#include "core/sync_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vantolo::core {
namespace {

// Fixtures are parsed by the JSON library itself, not by read_sync or read_data_object, so an
// expected value does not rest on the reader being tested. Malformed text throws here instead of
// giving an empty object.
DataObject data(const char* json) { return nlohmann::json::parse(json).get<DataObject>(); }

// Checks one record in both directions: the writer must give exactly these bytes, and the reader
// must turn the same bytes back into an equal record. Comparing bytes as well as values matters
// because value equality is looser: -0.0 equals 0.0, and the JSON library holds 1 equal to 1.0.
template <typename R> void expect_golden(const R& record, std::string_view bytes) {
  // The helper runs for many records inside one test, so the bytes are put in the trace to tell
  // which record failed.
  SCOPED_TRACE(std::string(bytes));
  EXPECT_EQ(write_sync(record), bytes);
  auto back = read_sync<R>(bytes);
  // Must come before the dereference below. ASSERT returns from this helper only, so the calling
  // test still goes on to its next record.
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, record);
}

// The keys are deliberately out of order, and the line break falls between JSON tokens, where
// white space is allowed. The escapes are JSON's own, since the raw string leaves them alone: the
// name holds a real tab and real quotes once parsed.
const Row ITEM_ROW{"items", data(R"({"shop_id":"s1","name":"Tab\tlet \"5\"","sell_price":-500,
                                     "id":"i1","rx_only":false,"deleted_at":null})")};
// The two tills differ in whether a last contact is recorded and in the revoked flag, so a list of
// both covers the number and the null form of last_seen.
const DeviceInfo TILL_A{"dev-1", "Till A", "A", 1767225600, false};
const DeviceInfo TILL_B{"dev-2", "Till B", "B", std::nullopt, true};

// Record members are written in one fixed order without white space, while the keys inside a row's
// data are sorted. Any change to member order, number format or escaping shows up here as a byte
// difference.
TEST(SyncRecords, GoldenBytesOfEveryRecordReadBackEqual) {
  expect_golden(RegisterRequest{"REG-1", "shop-1", "Kings \"Corner\"", "dev-1", "Till A", "A"},
                R"({"registration_code":"REG-1","shop_id":"shop-1","shop_name":"Kings \"Corner\"",)"
                R"("device_id":"dev-1","device_name":"Till A","receipt_prefix":"A"})");
  expect_golden(RegisterResponse{std::string(64, 'a')},
                R"({"token":")" + std::string(64, 'a') + R"("})");
  expect_golden(PairingCodeRequest{"own-1", "1234"}, R"({"owner_user_id":"own-1","pin":"1234"})");
  expect_golden(PairingCodeResponse{"ABCD2345", 1767226200},
                R"({"code":"ABCD2345","expires_at":1767226200})");
  expect_golden(RedeemRequest{"ABCD2345", "dev-2", "Caisse n°2"},
                R"({"code":"ABCD2345","device_id":"dev-2","device_name":"Caisse n°2"})");
  expect_golden(RedeemResponse{"tok", "shop-1", "B"},
                R"({"token":"tok","shop_id":"shop-1","receipt_prefix":"B"})");
  // The same data as ITEM_ROW with its keys now in byte order, from deleted_at to shop_id. The
  // null member is written, not dropped. The string is reused below because a row has the same
  // bytes alone and inside a push, a conflict list or any other record.
  const std::string item_row_bytes =
      R"({"table":"items","data":{"deleted_at":null,"id":"i1","name":"Tab\tlet \"5\"",)"
      R"("rx_only":false,"sell_price":-500,"shop_id":"s1"}})";
  expect_golden(ITEM_ROW, item_row_bytes);
  // A row with no data still writes its data member, as an empty object.
  expect_golden(PushRequest{{ITEM_ROW, Row{"day_closes", {}}}},
                R"({"rows":[)" + item_row_bytes + R"(,{"table":"day_closes","data":{}}]})");
  expect_golden(PushRequest{}, R"({"rows":[]})");
  // The capital in the table name and the empty id survive the trip: reading a record does not
  // check them against the table registry.
  expect_golden(Rejected{"Items", "", "unknown table"},
                R"({"table":"Items","id":"","reason":"unknown table"})");
  // 18446744073709551615 is the largest unsigned 64-bit value. It must not pass through a signed
  // integer or a double on the way, as either would change it.
  expect_golden(PushResponse{18446744073709551615u, 0, {ITEM_ROW}, {Rejected{"x", "1", "no id"}}},
                R"({"accepted":18446744073709551615,"kept":0,"conflicts":[)" + item_row_bytes +
                    R"(],"rejected":[{"table":"x","id":"1","reason":"no id"}]})");
  // Both members sit at the edge of their type: the lowest signed 64-bit value and the highest
  // unsigned 32-bit one. The third member is left at its default, and so no include_own key
  // appears.
  expect_golden(PullRequest{INT64_MIN, 4294967295u, {}},
                R"({"since":-9223372036854775808,"limit":4294967295})");
  // The nested values test the writer below the top level: z comes before a here but after it in
  // the bytes, and the same holds for the object inside the list. 1e300 is written as 1e+300, and
  // -0.0 keeps both its sign and its fraction.
  const PulledRow pulled{
      INT64_MAX, "sales",
      data(R"({"z":[1,2.5,-0.0,1e300,{"b":true,"a":null}],"a":{"y":"é","x":[]}})")};
  const std::string pulled_bytes =
      R"({"seq":9223372036854775807,"table":"sales","data":{"a":{"x":[],"y":"é"},)"
      R"("z":[1,2.5,-0.0,1e+300,{"a":null,"b":true}]}})";
  expect_golden(pulled, pulled_bytes);
  // Here next is 42 although the only row has seq 9223372036854775807: the reader takes both as
  // they come and does not check one against the other.
  expect_golden(PullResponse{{pulled}, 42, true, {}},
                R"({"rows":[)" + pulled_bytes + R"(],"next":42,"more":true})");
  expect_golden(PullResponse{{}, 0, false, {}}, R"({"rows":[],"next":0,"more":false})");
  // The flag of a pull that includes the caller's own rows is written only when set.
  expect_golden(PullRequest{5, 1000, true}, R"({"since":5,"limit":1000,"include_own":true})");
  // The response carries the flag under the same rule: this one writes it, while the two responses
  // above, with the member defaulted, do not.
  expect_golden(PullResponse{{}, 9, false, true},
                R"({"rows":[],"next":9,"more":false,"include_own":true})");
  expect_golden(TILL_A, R"({"id":"dev-1","name":"Till A","receipt_prefix":"A",)"
                        R"("last_seen":1767225600,"revoked":false})");
  // A device list is a bare JSON array with no object around it. Till B has no recorded contact
  // and is written with an explicit null, unlike include_own, whose key is left out.
  expect_golden(DeviceList{TILL_A, TILL_B},
                R"([{"id":"dev-1","name":"Till A","receipt_prefix":"A","last_seen":1767225600,)"
                R"("revoked":false},{"id":"dev-2","name":"Till B","receipt_prefix":"B",)"
                R"("last_seen":null,"revoked":true}])");
  expect_golden(DeviceList{}, "[]");
  expect_golden(ApiError{"unknown_device", "this device is not known"},
                R"({"code":"unknown_device","message":"this device is not known"})");
}

// Only the quote, the backslash and control characters below 0x20 are escaped. The slash, 0x7f and
// everything outside ASCII go out as they are, and bytes that are not UTF-8 become U+FFFD, so the
// output is valid JSON text whatever the record holds.
TEST(SyncRecords, TextsEscapeOnlyWhatJsonNeedsAndRepairBadUtf8) {
  // The written form includes its surrounding quotes, so the same string can stand as a member's
  // value or as an object key.
  struct Case {
    std::string text;
    std::string written;
  };
  // The length 4 keeps the leading zero byte, which would otherwise end the text. Literals are
  // split after \xff and \x98 so that a following letter cannot be read as part of the hex escape.
  // Replacement goes by the longest start of a valid sequence: f0 9f 98 is a good beginning cut
  // short and gives one U+FFFD, while in ed a0 80 the byte a0 may not follow ed, so each of the
  // three bytes gives its own.
  const Case cases[] = {
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"é😀", "\"é😀\""},
      {"a\xff"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xc3", "\"\xEF\xBF\xBD\""},                                  // a sequence cut short
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate
      {"\xf0\x9f\x98"
       "x",
       "\"\xEF\xBF\xBDx\""},  // one replacement for the whole cut sequence
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    // An empty message keeps the expected bytes down to the one text under test.
    EXPECT_EQ(write_sync(ApiError{c.text, ""}), R"({"code":)" + c.written + R"(,"message":""})");
    // Keys of a data object follow the same rule.
    EXPECT_EQ(write_data_object(DataObject{{c.text, 1}}), "{" + c.written + ":1}");
  }
  // What the writer repairs reads back as valid text.
  auto back = read_sync<ApiError>(write_sync(ApiError{"a\xff", "\xc0\xaf"}));
  ASSERT_TRUE(back.has_value());
  // The byte c0 can never begin a valid sequence and af cannot stand alone, so the message becomes
  // two replacement characters, not one.
  EXPECT_EQ(*back, (ApiError{"a\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"}));
  // A float that happens to be whole stays a float; non-finite numbers, which JSON lacks, go as
  // null.
  EXPECT_EQ(
      write_data_object(DataObject{{"a", 2.0}, {"b", std::numeric_limits<double>::infinity()}}),
      R"({"a":2.0,"b":null})");
}

// Turns a read into text: the error when the body is refused, or "(read)" when it is taken. No
// expected fault contains that marker, so a body wrongly accepted fails its case and the message
// says why.
template <typename R> std::string record_refusal(std::string_view body) {
  auto r = read_sync<R>(body);
  return r ? std::string("(read)") : r.error();
}

// Builds a row whose data value is a stack of empty lists. nested(2) gives
// {"table":"t","data":{"k":[[]]}}: the depth counts the lists only, not the two objects around
// them.
std::string nested(int depth) {
  return R"({"table":"t","data":{"k":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
}

// Each case pairs a reader for one record type with a body that breaks one rule. The fault is
// compared as part of the error text, so callers can rely on its wording and on the member or
// value it names.
TEST(SyncRecords, RefusedBodiesNameTheirFault) {
  using Reader = std::function<std::string(std::string_view)>;
  // Reader gives the record_refusal instances one common type, which lets cases for different
  // records share a single table.
  struct Case {
    const char* what;
    Reader read;
    std::string body;
    std::string fault;
  };
  // Opens a push up to the value of data. A case adds its value and then closes the row, the list
  // and the push with }]}.
  const std::string row_head = R"({"rows":[{"table":"items","data":)";
  // Number limits are tested one step past the edge: 18446744073709551616, 4294967296,
  // 9223372036854775808 and -9223372036854775809 are each the first value that no longer fits. A
  // float is refused for an integer member even when whole, so 1.0 and 1e2 fail, the latter
  // reported as 100.0. A wrong text is quoted only up to 64 characters, which keeps a
  // 100000-character value out of the error. Repeated members are faults in a record, though not
  // inside data. In the trailing text case the object ends at column 13, so the stray x stands at
  // column 15.
  const Case cases[] = {
      {"missing key", record_refusal<RegisterResponse>, "{}",
       "missing field `token` at line 1 column 2"},
      {"missing key among others", record_refusal<RedeemResponse>,
       R"({"token":"t","receipt_prefix":"A"})", "missing field `shop_id`"},
      {"empty push", record_refusal<PushRequest>, "{}", "missing field `rows`"},
      {"null text", record_refusal<RegisterResponse>, R"({"token":null})",
       "invalid type: null, expected a string"},
      {"number for text", record_refusal<ApiError>, R"({"code":5,"message":"m"})",
       "invalid type: integer `5`, expected a string"},
      {"text for last_seen", record_refusal<DeviceList>,
       R"([{"id":"a","name":"n","receipt_prefix":"A","last_seen":"x","revoked":false}])",
       "invalid type: string \"x\", expected i64"},
      {"negative u64", record_refusal<PushResponse>,
       R"({"accepted":0,"kept":-1,"conflicts":[],"rejected":[]})",
       "invalid value: integer `-1`, expected u64"},
      {"fraction for u64", record_refusal<PushResponse>,
       R"({"accepted":0,"kept":1.0,"conflicts":[],"rejected":[]})",
       "invalid type: floating point `1.0`, expected u64"},
      {"u64 overflow", record_refusal<PushResponse>,
       R"({"accepted":18446744073709551616,"kept":0,"conflicts":[],"rejected":[]})",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {"negative u32", record_refusal<PullRequest>, R"({"since":0,"limit":-5})",
       "invalid value: integer `-5`, expected u32"},
      {"u32 overflow", record_refusal<PullRequest>, R"({"since":0,"limit":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"fraction for i64", record_refusal<PullRequest>, R"({"since":1.5,"limit":1})",
       "invalid type: floating point `1.5`, expected i64"},
      {"exponent for i64", record_refusal<PullRequest>, R"({"since":1e2,"limit":1})",
       "invalid type: floating point `100.0`, expected i64"},
      {"i64 overflow", record_refusal<PulledRow>,
       R"({"seq":9223372036854775808,"table":"t","data":{}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64 underflow", record_refusal<PullRequest>, R"({"since":-9223372036854775809,"limit":1})",
       "invalid value: integer `-9223372036854775809`, expected i64"},
      {"text for boolean", record_refusal<PullResponse>, R"({"rows":[],"next":1,"more":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"null own-rows flag", record_refusal<PullRequest>,
       R"({"since":0,"limit":1,"include_own":null})", "invalid type: null, expected a boolean"},
      {"repeated own-rows flag", record_refusal<PullResponse>,
       R"({"rows":[],"next":1,"more":false,"include_own":true,"include_own":true})",
       "duplicate field `include_own`"},
      {"data as list", record_refusal<PushRequest>, row_head + "[]}]}",
       "invalid type: sequence, expected a map"},
      {"data as text", record_refusal<PushRequest>, row_head + R"("x"}]})",
       "invalid type: string \"x\", expected a map"},
      {"long text named by its start", record_refusal<PushRequest>,
       row_head + "\"" + std::string(100000, 'Q') + "\"}]}",
       "invalid type: string \"" + std::string(64, 'Q') + "…\", expected a map"},
      {"data as null", record_refusal<PushRequest>, row_head + "null}]}",
       "invalid type: null, expected a map"},
      {"rows as object", record_refusal<PushRequest>, R"({"rows":{}})",
       "invalid type: map, expected a sequence"},
      {"device list as object", record_refusal<DeviceList>, "{}",
       "invalid type: map, expected a sequence"},
      {"record as list", record_refusal<ApiError>, R"(["a","b"])",
       "invalid type: sequence, expected struct ApiError"},
      {"repeated record key", record_refusal<PushRequest>,
       R"({"rows":[{"table":"items","table":"sales","data":{}}]})", "duplicate field `table`"},
      {"repeated key at the top", record_refusal<PullRequest>, R"({"since":1,"limit":1,"since":1})",
       "duplicate field `since`"},
      {"trailing text", record_refusal<RegisterResponse>, R"({"token":"a"} x)",
       "trailing characters at line 1 column 15"},
      {"second value", record_refusal<RegisterResponse>, R"({"token":"a"}{})",
       "trailing characters"},
      {"empty body", record_refusal<RegisterResponse>, "", "EOF while parsing a value"},
      {"cut short", record_refusal<PullRequest>, R"({"since":1,"limit":)",
       "EOF while parsing a value"},
      {"cut inside a text", record_refusal<RegisterResponse>, R"({"token":"ab)",
       "EOF while parsing a string"},
      {"trailing comma", record_refusal<RegisterResponse>, R"({"token":"a",})",
       "key must be a string"},
      {"leading zero", record_refusal<PullRequest>, R"({"since":01,"limit":1})",
       "expected `,` or `}`"},
      {"raw control character", record_refusal<RegisterResponse>, "{\"token\":\"a\nb\"}",
       "control character"},
      {"invalid UTF-8", record_refusal<RegisterResponse>, "{\"token\":\"a\xff\"}", "invalid UTF-8"},
      {"lone surrogate", record_refusal<RegisterResponse>, R"({"token":"\ud800"})",
       "lone leading surrogate"},
      {"bad escape", record_refusal<RegisterResponse>, R"({"token":"\x"})", "invalid escape"},
      {"bad literal in data", record_refusal<Row>, R"({"table":"t","data":{"a":nul}})",
       "expected value"},
      {"number too large for a float", record_refusal<Row>, R"({"table":"t","data":{"a":1e999}})",
       "number out of range"},
      {"nesting too deep", record_refusal<Row>, nested(DATA_VALUE_DEPTH + 1),
       "recursion limit exceeded"},
      {"malformed unknown member", record_refusal<RegisterResponse>, R"({"x":[1,},"token":"a"})",
       "expected value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string fault = c.read(c.body);
    // A search instead of an equality lets a case leave out the position that may follow the
    // fault, while the failure message still prints the whole error.
    EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
  }
  // A nesting far past the limit is refused, never a crash.
  EXPECT_NE(record_refusal<Row>(nested(100000)).find("recursion limit"), std::string::npos);
  // The lists are never closed and sit under a key the record does not know. The depth limit must
  // therefore also hold while a value is being skipped, and must strike before the end of the text
  // is reached.
  std::string deep_unknown = R"({"x":)" + std::string(100000, '[');
  EXPECT_NE(record_refusal<RegisterResponse>(deep_unknown).find("recursion limit"),
            std::string::npos);
}

// The counterpart of the refusals: bodies that differ from what the writer produces but must still
// be read, such as other member orders, unknown members, white space and escapes.
TEST(SyncRecords, AcceptedBodiesTolerateWhatTheRulesAllow) {
  // Unknown members at any level are skipped with their values, whatever they hold.
  auto resp = read_sync<PushResponse>(
      R"({"server":{"x":[1,{"y":null}],"z":"\u00e9"},"accepted":2,"kept":-0,"conflicts":[],)"
      R"("rejected":[{"table":"t","id":"1","reason":"no id","hint":[true]}],"extra":1.5e3})");
  ASSERT_TRUE(resp.has_value()) << resp.error();
  // The server, hint and extra members leave no trace in the record, and -0 is taken as 0 for the
  // unsigned kept count although -1 is refused.
  EXPECT_EQ(*resp, (PushResponse{2, 0, {}, {Rejected{"t", "1", "no id"}}}));

  // last_seen absent or null: no recorded contact.
  auto devices = read_sync<DeviceList>(
      R"([{"id":"a","name":"n","receipt_prefix":"A","revoked":false},)"
      R"({"revoked":true,"last_seen":null,"receipt_prefix":"B","name":"m","id":"b"}])");
  ASSERT_TRUE(devices.has_value()) << devices.error();
  // Both entries end with an empty last_seen, the first from a missing key and the second from a
  // null. The second also lists its members in reverse, which makes no difference.
  EXPECT_EQ(*devices, (DeviceList{{"a", "n", "A", std::nullopt, false},
                                  {"b", "m", "B", std::nullopt, true}}));

  // A repeated data key keeps its last value and the keys come back in byte order.
  auto row = read_sync<Row>(
      R"({"data":{"updated_at":"b","id":"x","shop_id":"s","id":"y","Z":1},"table":"items"})");
  ASSERT_TRUE(row.has_value()) << row.error();
  // The body gives id twice, first x and then y. Data is a free map, so the later value replaces
  // the earlier one, where a repeated member of a record would be refused.
  EXPECT_EQ(row->data.at("id"), "y");
  // Byte order puts the capital Z (0x5A) before every lower-case key. Rewriting also puts table
  // ahead of data, whatever order they arrived in.
  EXPECT_EQ(write_sync(*row),
            R"({"table":"items","data":{"Z":1,"id":"y","shop_id":"s","updated_at":"b"}})");

  struct Case {
    const char* what;
    std::string body;
    PullRequest want;
  };
  // A limit of zero is a valid request to this reader; any lower bound is up to its caller. The
  // white space case uses all four kinds JSON allows and also swaps the two members.
  const Case pulls[] = {
      {"limit zero", R"({"since":0,"limit":0})", {0, 0, {}}},
      {"white space around", " \n\t{ \"limit\" : 7 ,\r\n\"since\" : -3 }\r\n ", {-3, 7, {}}},
      {"extreme values",
       R"({"since":-9223372036854775808,"limit":4294967295})",
       {INT64_MIN, 4294967295u, {}}},
      {"own rows asked", R"({"include_own":true,"since":1,"limit":2})", {1, 2, true}},
      {"own rows declined", R"({"since":1,"limit":2,"include_own":false})", {1, 2, false}},
  };
  for (const Case& c : pulls) {
    SCOPED_TRACE(c.what);
    auto r = read_sync<PullRequest>(c.body);
    // Stops the whole test at the first body refused, since the next line reads the record.
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.want);
  }

  auto escaped = read_sync<RegisterResponse>(R"({"token":"\u00e9\ud83d\ude00\/\u0000"})");
  ASSERT_TRUE(escaped.has_value()) << escaped.error();
  // The length counts 2 bytes for é, 4 for the emoji, 1 for the slash and 1 for the zero byte.
  // Without it the expected text would stop before the zero, and a reader that lost the byte would
  // pass.
  EXPECT_EQ(escaped->token, std::string("é😀/\0", 8));

  // Nesting up to the limit is held whole.
  auto deep = read_sync<Row>(nested(DATA_VALUE_DEPTH));
  ASSERT_TRUE(deep.has_value()) << deep.error();
  // This is the deepest row taken, as one more list is refused above. Writing it back shows that
  // no level was lost.
  EXPECT_EQ(write_sync(*deep), nested(DATA_VALUE_DEPTH));

  // Numbers keep their kind: integers of both signs, floats, and integers past 64 bits as floats.
  auto numbers = read_data_object(R"({"a":-1,"b":18446744073709551615,"c":0.5,"d":1E2,)"
                                  R"("e":-18446744073709551616})");
  ASSERT_TRUE(numbers.has_value()) << numbers.error();
  // The kinds are asked for directly because the JSON library's equality would not tell 100 from
  // 100.0.
  EXPECT_TRUE(numbers->at("a").is_number_integer());
  EXPECT_TRUE(numbers->at("b").is_number_unsigned());
  EXPECT_TRUE(numbers->at("d").is_number_float());
  // 1E2 comes back as 100.0, so it stays a float on the next read. The last value is minus 2 to
  // the 64th: too large for an integer, but a power of two that a double holds exactly, hence the
  // unchanged digits.
  EXPECT_EQ(write_data_object(*numbers),
            R"({"a":-1,"b":18446744073709551615,"c":0.5,"d":100.0,"e":-18446744073709551616.0})");
}

// Guards against a size limit or truncation in the writer or reader: four photos of a little over
// 1 MiB each make a body above 4 MiB.
TEST(SyncRecords, PhotosTravelWholeInALargePush) {
  PushRequest push;
  const std::string photo = "data:image/jpeg;base64," + std::string(1 << 20, 'Q');
  for (int i = 0; i < 4; ++i)
    push.rows.push_back(
        Row{"item_photos", DataObject{{"id", "p" + std::to_string(i)}, {"photo", photo}}});
  std::string body = write_sync(push);
  auto back = read_sync<PushRequest>(body);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, push);
  // Writing the read-back push again must give the same bytes, so a push can be stored and sent on
  // without changing.
  EXPECT_EQ(write_sync(*back), body);
}

}  // namespace
}  // namespace vantolo::core
