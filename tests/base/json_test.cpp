/*
 * Pins down the strict JSON reader, the typed getters and the writers. Text goes through
 * parse_strict, which checks syntax, UTF-8, depth and repeated keys; the getters, record_fields
 * and read_tagged then take typed values from the result and report a mismatch as an error. The
 * writer tests compare exact output, key order included, so a change in spacing or escaping fails
 * them.
 */
#include "base/json.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace ostrel::json {
namespace {

// A depth of 3 gives "[[[]]]". The innermost array is empty but counts as a level.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReadTest, acceptsAndRefusesWholeDocuments) {
  struct Case {
    // A std::string rather than a C string, because some cases contain a NUL byte that has to
    // reach the parser.
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[true,false,null],"c":"x"})", true},
      {" \t\r\n{} \t\r\n", true},                 // white space around the value
      {R"({"a":1,"a":1})", false},                  // duplicate key
      {R"([{"x":{"a":1,"b":2,"a":3}}])", false},    // duplicate key deep inside
      {"{} x", false},                              // garbage after the value
      {std::string("{}\0x", 4), false},             // garbage after a NUL byte
      {std::string("{} \0", 4), false},
      {"1 2", false},
      {"{}}", false},
      {"", false},
      {"   ", false},
      {"\xEF\xBB\xBF{}", false},                    // byte-order mark
      {"\"\xFF\"", false},                          // invalid UTF-8 byte
      {"\"\xC0\xAF\"", false},                      // overlong form of "/"
      {"\"\xED\xA0\x80\"", false},                  // an encoded surrogate
      {"{\"\xFF\":1}", false},                      // invalid UTF-8 in a key
      {R"("\ud800")", false},                       // a lone surrogate escape
      {R"("\ud83d\ude00")", true},                  // a surrogate pair
      {"01", false},
      {"[1,]", false},
      {"{'a':1}", false},
      {"/**/1", false},
      {"NaN", false},
      {"1e400", false},                             // does not fit a double
      {nested_arrays(64), true},                    // the default depth limit, exactly
      {nested_arrays(65), false},
      {R"({"a":)" + nested_arrays(63) + "}", true},
      {R"({"a":)" + nested_arrays(64) + "}", false},
  };
  for (const auto& c : cases) {
    // An object counts as a level like an array: one object around 63 arrays makes 64 and passes,
    // around 64 arrays it makes 65 and is refused.
    auto value = parse_strict(c.text);
    EXPECT_EQ(value.has_value(), c.accepted) << c.text;
    if (!value) {
      EXPECT_EQ(value.error().kind, ErrorKind::Invalid);
      // The message may quote the input; it must still be text a writer can write.
      EXPECT_TRUE(base::is_valid_utf8(value.error().message)) << value.error().message;
    }
  }
}

TEST(JsonReadTest, duplicateKeysInAMapKeepTheLastValueWhenAsked) {
  auto value = parse_strict(R"({"a":1,"b":2,"a":3})", {.duplicate_keys = DuplicateKeys::KeepLast});
  ASSERT_TRUE(value);
  // The repeated "a" takes the value 3 but keeps its first place, ahead of "b".
  EXPECT_EQ(dump_compact(*value).value(), R"({"a":3,"b":2})");
}

TEST(JsonReadTest, mapMembersKeepTheLastValueWhileRecordsRefuseRepeats) {
  // The named member's value is treated as a map, whose keys are data and may repeat. Objects
  // elsewhere count as records, where a repeat is refused.
  const ReadOptions options{.map_members = {"files"}};
  auto value = parse_strict(R"({"files":{"a":{"n":1},"a":{"n":2}},"other":{}})", options);
  ASSERT_TRUE(value);
  // The second "a" replaces the first one whole; the two inner objects are not merged.
  EXPECT_EQ(dump_compact(*value).value(), R"({"files":{"a":{"n":2}},"other":{}})");
  // Here the repeated key is "files" itself, which belongs to the outer record and not to the map.
  EXPECT_FALSE(parse_strict(R"({"files":{},"files":{}})", options));         // the record itself
  // The exception reaches one level down only: values inside the map are records again.
  EXPECT_FALSE(parse_strict(R"({"files":{"a":{"n":1,"n":2}}})", options));   // a record in the map
  EXPECT_FALSE(parse_strict(R"({"other":{"a":1,"a":2}})", options));
  // The member holds an array here, so the object inside it is not the map and its repeat is
  // refused.
  EXPECT_FALSE(parse_strict(R"({"files":[{"a":1,"a":2}]})", options));       // not the member's value
}

TEST(JsonReadTest, duplicateKeysAreFoundInLargeObjects) {
  std::string text = "{";
  // Builds the keys k0 to k99 and ends in a comma, so that each check below can add its own last
  // members and the closing brace.
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_TRUE(parse_strict(text + "\"last\":0}"));
  // "k3" stands near the start, so the repeat must be found across almost the whole object.
  EXPECT_FALSE(parse_strict(text + "\"k3\":0}"));
  auto kept = parse_strict(text + "\"k3\":7}", {.duplicate_keys = DuplicateKeys::KeepLast});
  ASSERT_TRUE(kept);
  EXPECT_EQ(get_u64(*kept, "k3").value(), 7u);
  // The repeat replaced a value and added no member, so the count stays at 100.
  EXPECT_EQ(kept->size(), 100u);
  // A key first seen after the index was built is found again too, in its own place.
  auto appended =
      parse_strict(text + "\"new\":1,\"k99\":5,\"new\":2}", {.duplicate_keys = DuplicateKeys::KeepLast});
  ASSERT_TRUE(appended);
  // The 100 keys plus "new" make 101; the repeats of "k99" and "new" add nothing.
  EXPECT_EQ(appended->size(), 101u);
  EXPECT_EQ(get_u64(*appended, "new").value(), 2u);
  EXPECT_EQ(get_u64(*appended, "k99").value(), 5u);
  // "new" was first seen after the 100 keys, so it stays last, and the later "k99" changes its
  // value without moving.
  EXPECT_EQ(std::prev(appended->end()).key(), "new");
}

TEST(JsonReadTest, integerGettersCheckKindAndRange) {
  enum Kind { U64, U32, U16, I32, I64 };
  struct Case {
    Kind kind;
    const char* literal;
    bool accepted;
  };
  const Case cases[] = {
      {U64, "18446744073709551615", true},   // u64 max
      {U64, "18446744073709551616", false},  // u64 max + 1 (reads as a float)
      {U64, "0", true},
      {U64, "-0", true},
      {U64, "-1", false},
      {U64, "1.0", false},                   // a float literal, even if whole
      {U64, "1e2", false},
      {U64, "\"1\"", false},
      {U64, "true", false},
      {U64, "null", false},
      {U32, "4294967295", true},
      {U32, "4294967296", false},
      {U16, "65535", true},
      {U16, "65536", false},
      {U16, "-1", false},
      {I32, "2147483647", true},
      {I32, "2147483648", false},
      {I32, "-2147483648", true},
      {I32, "-2147483649", false},
      {I64, "9223372036854775807", true},
      {I64, "9223372036854775808", false},
      {I64, "-9223372036854775808", true},
      {I64, "-1.5", false},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"n":)") + c.literal + "}";
    // The literal is put into the text as it stands, so the test covers how the parser classifies
    // a number as well as the getter's range check.
    auto obj = parse_strict(text);
    ASSERT_TRUE(obj) << text;
    std::string got;  // the value read, in decimal, or empty on refusal
    // Generic because the getters return results of different integer types. Turned into decimal
    // text, they can all be compared with the literal.
    auto show = [&](const auto& r) { got = r ? std::to_string(*r) : ""; };
    switch (c.kind) {
      case U64: show(get_u64(*obj, "n")); break;
      case U32: show(get_u32(*obj, "n")); break;
      case U16: show(get_u16(*obj, "n")); break;
      case I32: show(get_i32(*obj, "n")); break;
      case I64: show(get_i64(*obj, "n")); break;
    }
    if (c.accepted) {
      // "-0" is accepted as the integer zero, which prints without its sign; every other accepted
      // literal must come back digit for digit.
      EXPECT_EQ(got, std::string(c.literal) == "-0" ? "0" : c.literal) << text;
    } else {
      EXPECT_EQ(got, "") << text;
    }
  }
}

TEST(JsonReadTest, gettersNameTheFieldInTheirErrors) {
  auto obj = parse_strict(R"({"port":70000,"name":5,"flag":true,"gone":null})").value();
  // 70000 is a valid number but above 65535, so the message speaks of the range and not of the
  // kind. The same field reads well as 32 bits further down.
  EXPECT_EQ(get_u16(obj, "port").error().message, "\"port\": out of range for an unsigned 16-bit integer");
  EXPECT_EQ(get_string(obj, "name").error().message, "\"name\": expected a string, found number");
  EXPECT_EQ(get_bool(obj, "missing").error().message, "missing field \"missing\"");
  EXPECT_TRUE(get_bool(obj, "flag").value());
  EXPECT_EQ(get_u32(obj, "port").value(), 70000u);
  // Values built in code are signed integers even when positive; the getters take them too.
  EXPECT_EQ(get_u16(Json{{"p", 5}}, "p").value(), 5u);
}

TEST(JsonReadTest, optionalGettersTreatMissingAndNullAlike) {
  auto obj = parse_strict(R"({"a":null,"b":"x","c":1})").value();
  // Missing and null both give a success that holds nothing, which is different from the error for
  // a value of the wrong kind below.
  EXPECT_EQ(get_optional_string(obj, "a").value(), std::nullopt);
  EXPECT_EQ(get_optional_string(obj, "missing").value(), std::nullopt);
  EXPECT_EQ(get_optional_string(obj, "b").value(), "x");
  EXPECT_FALSE(get_optional_string(obj, "c"));  // present with the wrong kind
  EXPECT_FALSE(get_optional_u64(obj, "b"));
}

TEST(JsonReadTest, checkKeysRefusesUnknownFields) {
  auto obj = parse_strict(R"({"a":1,"b":2})").value();
  // The list names what is allowed, not what is required: "c" is absent and the check still
  // passes.
  EXPECT_TRUE(check_keys(obj, {"a", "b", "c"}));
  EXPECT_EQ(check_keys(obj, {"a"}).error().message, "unknown field \"b\"");
  // A value that is not an object is refused, even an empty array that has no unknown fields to
  // report.
  EXPECT_FALSE(check_keys(Json::array(), {"a"}));
}

TEST(JsonReadTest, recordsComeAsObjectsOrAsArraysOfExactlyTheirFields) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"name":"a","size":3})", true},
      {R"({"size":3,"extra":[],"name":"a"})", true},  // any order; unknown members skipped
      {R"(["a",3])", true},
      {R"(["a"])", false},
      {R"(["a",3,4])", false},
      {R"([])", false},
      {R"([3,"a"])", false},                          // fields in the wrong order
      {R"({"name":"a"})", false},                     // a field missing
      {R"("a")", false},
  };
  for (const auto& c : cases) {
    auto value = parse_strict(c.text).value();
    // The order of the names matters: in the array form "name" is element 0 and "size" element 1,
    // while an object is read by key.
    auto record = record_fields(value, {"name", "size"});
    // If the record itself is refused, its error is passed on, so one check covers a bad shape and
    // a bad field alike.
    Result<std::uint64_t> size = record ? record->get_u64("size") : std::unexpected(record.error());
    Result<std::string> name = record ? record->get_string("name") : std::unexpected(record.error());
    EXPECT_EQ(size.has_value() && name.has_value(), c.accepted) << c.text;
    if (c.accepted) {
      EXPECT_EQ(*size, 3u);
      EXPECT_EQ(*name, "a");
    }
  }
  // A shorter array where the record allows it: the fields past its end are missing.
  auto short_form = parse_strict(R"(["a"])").value();
  // The last argument is the smallest number of elements allowed. With 1 and two fields, arrays of
  // one or two elements pass; none or three are refused.
  auto shorter = record_fields(short_form, {"name", "size"}, 1);
  ASSERT_TRUE(shorter);
  EXPECT_EQ(shorter->get_string("name").value(), "a");
  // A field past the end counts as missing: the optional getter gives nothing, and the required
  // one below fails.
  EXPECT_EQ(shorter->get_optional_u64("size").value(), std::nullopt);
  EXPECT_FALSE(shorter->get_u64("size"));
  EXPECT_FALSE(record_fields(parse_strict("[]").value(), {"name", "size"}, 1));
  EXPECT_FALSE(record_fields(parse_strict(R"(["a",1,2])").value(), {"name", "size"}, 1));

  auto with_null = parse_strict(R"(["a",null])").value();
  auto record = record_fields(with_null, {"name", "size"});
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->is_array_form());
  // A null inside the array is treated like a missing field, the same as in an object.
  EXPECT_EQ(record->get_optional_u64("size").value(), std::nullopt);
}

TEST(JsonReadTest, taggedVariantsInTheirThreeForms) {
  auto unit = parse_strict(R"("Pending")").value();
  auto unit_object = parse_strict(R"({"Pending":null})").value();
  auto carrying = parse_strict(R"({"Welcome":"name"})").value();
  // The bare string and the object with a null value are two spellings of one variant and must
  // read the same.
  for (const Json* value : {&unit, &unit_object}) {
    auto variant = read_tagged(*value);
    ASSERT_TRUE(variant);
    EXPECT_EQ(variant->tag, "Pending");
    EXPECT_TRUE(variant->is_unit());
  }
  auto variant = read_tagged(carrying);
  ASSERT_TRUE(variant);
  EXPECT_EQ(variant->tag, "Welcome");
  EXPECT_FALSE(variant->is_unit());
  // The payload is reached through a dereference, so is_unit() is checked first.
  EXPECT_EQ(*variant->payload, "name");
  // A variant is a string or an object with exactly one member, so none, two or any other kind of
  // value is refused.
  for (const char* text : {"{}", R"({"A":1,"B":2})", "5", "null", "[\"A\"]"}) {
    EXPECT_FALSE(read_tagged(parse_strict(text).value())) << text;
  }
}

TEST(JsonWriteTest, compactAndPrettyFormsAreExact) {
  // The keys are deliberately not in alphabetical order, so the output shows that members keep the
  // order in which they were added. The largest 64-bit value must come out as digits and not as a
  // rounded float.
  Json value = {{"b", 1}, {"a", Json::array()}, {"c", Json::object()},
                {"s", "x/\xC3\xA9\x01\x1f\b\t\n\f\r\"\\\x7f"},
                {"d", {std::uint64_t{18446744073709551615u}, {{"e", nullptr}}, -3, true}}};
  // Control characters below 0x20 are escaped, by short name where JSON has one and else as four
  // lower-case hex digits. The slash, the two bytes of é and 0x7F are written as they are. The
  // literal is in pieces because a raw string takes no hex escapes.
  EXPECT_EQ(dump_compact(value).value(),
            R"({"b":1,"a":[],"c":{},"s":"x/)" "\xC3\xA9" R"(\u0001\u001f\b\t\n\f\r\"\\)" "\x7f"
            R"(","d":[18446744073709551615,{"e":null},-3,true]})");
  // Two spaces are added per level, empty containers stay on one line, and no newline follows the
  // last brace.
  EXPECT_EQ(dump_pretty(value).value(),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": [],\n"
            "  \"c\": {},\n"
            "  \"s\": \"x/\xC3\xA9\\u0001\\u001f\\b\\t\\n\\f\\r\\\"\\\\\x7f\",\n"
            "  \"d\": [\n"
            "    18446744073709551615,\n"
            "    {\n"
            "      \"e\": null\n"
            "    },\n"
            "    -3,\n"
            "    true\n"
            "  ]\n"
            "}");
  EXPECT_EQ(dump_pretty(Json::object()).value(), "{}");
  EXPECT_EQ(dump_pretty(Json::array()).value(), "[]");
}

TEST(JsonWriteTest, writersRefuseTextThatIsNotUtf8) {
  // In turn a byte that UTF-8 never uses, an overlong form, an encoded surrogate and a sequence
  // cut short. Each is tried as a value and as a key.
  for (const char* bad : {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "a\xE2\x82"}) {
    EXPECT_FALSE(dump_compact(Json{{"k", bad}})) << bad;
    EXPECT_FALSE(dump_pretty(Json{{bad, 1}})) << bad;
  }
}

TEST(JsonWriteTest, theReplacingWriterPutsU_FFFDForTextThatIsNotUtf8) {
  struct Case {
    const char* text;
    const char* written;
  };
  // The literals are split after the hex escapes because "b" is itself a hex digit and would be
  // read as part of the escape. The cut-short sequence of two bytes yields one replacement
  // character, not two.
  for (const Case& c : {Case{"ok/é", R"(["ok/é"])"}, Case{"a\xFF" "b", "[\"a\xEF\xBF\xBD" "b\"]"},
                        Case{"a\xE2\x82", "[\"a\xEF\xBF\xBD\"]"}}) {
    // This writer returns the text itself, not a Result, as it replaces bad bytes where the others
    // refuse them.
    EXPECT_EQ(dump_compact_replacing(Json::array({c.text})), c.written) << c.text;
  }
  // Keys too, and the result reads back as strict JSON.
  EXPECT_TRUE(parse_strict(dump_compact_replacing(Json{{"\xC0\xAF", "\xED\xA0\x80"}})));
}

TEST(JsonWriteTest, readingAndWritingAgainGivesTheSameText) {
  // Covers what could change on the way: "z" before "a", a negative number, a fraction, an escaped
  // NUL that must stay escaped, and a slash and é that must stay plain.
  const std::string text = R"({"z":[1,-2,1.5,"\u0000/é"],"a":{"n":null,"t":true}})";
  EXPECT_EQ(dump_compact(parse_strict(text).value()).value(), text);
}

}  // namespace
}  // namespace ostrel::json
