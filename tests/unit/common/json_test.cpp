/*
 * Checks the JSON reader and writer from outside. It covers parse_json's exact error texts with
 * line and column, its nesting budget, the kinds numbers read as, and its policy on repeated
 * members. It checks that to_json_text sorts keys, escapes strings, writes the shortest number
 * text that reads back, and replaces ill-formed UTF-8. It checks that json_text_size predicts the
 * written text and that describe_json_value words each kind. Small helpers turn a parse into one
 * comparable string or build bracket nests, so most cases are tables compared as text.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace vk {
namespace {

// Collapses a parse into one string: the error's text when refused, or the marker "<parsed>" when
// accepted, so text that parses unexpectedly fails with a readable difference instead of reading
// an empty error.
std::string error_of(std::string_view text) {
  auto parsed = parse_json(text);
  return parsed ? std::string("<parsed>") : parsed.error().to_string();
}

// depth opening brackets followed by as many closing ones: nested(2) is "[[]]", with an empty
// array innermost.
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// Each case pairs malformed text with its whole message; the column is that of the offending
// character, or the count of characters read when input ends, so "" reports column 0 and "   "
// column 3, and a newline restarts the count on the next line.
TEST(JsonReader, RefusesMalformedTextWithPositionedDescription) {
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e999", "number out of range at line 1 column 1"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"[\n1\n2]", "expected `,` or `]` at line 3 column 1"},
  };
  // The input is streamed after a mismatch so the failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

// 127 nested arrays parse, and the 128th opening bracket is refused at column 128.
TEST(JsonReader, NestingBudgetAllows127LevelsAndRefuses128) {
  EXPECT_TRUE(parse_json(nested(127)).has_value());
  EXPECT_EQ(error_of(nested(128)), "recursion limit exceeded at line 1 column 128");
  // Unclosed text gives the same message as closed text, so the budget is checked as each
  // container opens, before the missing ends are reached.
  EXPECT_EQ(error_of(std::string(128, '[')), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  // Each "{\"a\":" is 5 characters, so the 128th brace stands at 127 * 5 + 1 = 636: objects draw
  // on the same budget as arrays.
  EXPECT_EQ(error_of(objects), "recursion limit exceeded at line 1 column 636");
  // Depth is about nesting, not about how many containers follow each other.
  std::string siblings = "[";
  // A thousand empty arrays side by side never nest deeper than 2.
  for (int i = 0; i < 1000; ++i) siblings += "[],";
  siblings += "[]]";
  EXPECT_TRUE(parse_json(siblings).has_value());
}

TEST(JsonReader, ReadsValuesAndAllowsSurroundingSpace) {
  // Space, tab, CR and LF are skipped on both sides, and the escaped surrogate pair joins into one
  // four-byte UTF-8 sequence.
  auto v = parse_json(" \t\r\n{\"b\":[1,-2,3.5,1e2,true,false,null],\"a\":\"\\u00e9\\ud83d\\ude00\\n\"}\r\n");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["a"], "\xc3\xa9\xf0\x9f\x98\x80\n");
  // 1 reads as unsigned and -2 as signed; 1e2 reads as floating point although its value is whole,
  // which is why the writer prints it "100.0".
  EXPECT_TRUE((*v)["b"][0].is_number_unsigned());
  EXPECT_TRUE((*v)["b"][1].is_number_integer());
  EXPECT_TRUE((*v)["b"][3].is_number_float());
  EXPECT_EQ(to_json_text(*v), "{\"a\":\"\xc3\xa9\xf0\x9f\x98\x80\\n\",\"b\":[1,-2,3.5,100.0,true,false,null]}");
  // Integers beyond 64 bits still read, as floating point.
  EXPECT_TRUE(parse_json("123456789012345678901234567890")->is_number_float());
  // The largest unsigned and the smallest signed 64-bit values keep every digit.
  EXPECT_EQ(to_json_text(*parse_json("18446744073709551615")), "18446744073709551615");
  EXPECT_EQ(to_json_text(*parse_json("-9223372036854775808")), "-9223372036854775808");
  // A value below the smallest double reads as 0.0 instead of being refused, unlike 1e999 above,
  // which is out of range.
  EXPECT_EQ(to_json_text(*parse_json("1e-400")), "0.0");
}

// By default the last of a repeated member wins, at any depth; asked to, the
// reader refuses the repetition, naming the member at its second place.
TEST(JsonReader, RepeatedMembersKeepTheLastOrAreRefused) {
  // last_wins is the text of the default reading; refused is the strict reading's error, or empty
  // when strict reading accepts.
  const struct {
    std::string_view text;
    std::string_view last_wins;
    std::string_view refused;
  } cases[] = {
      {R"({"a":1,"a":2})", R"({"a":2})", R"(duplicate member "a" at line 1 column 8)"},
      {R"({"a":[{"x":1}],"b":0,"a":{"y":[2]}})", R"({"a":{"y":[2]},"b":0})",
       R"(duplicate member "a" at line 1 column 22)"},
      {"[{\"k\":{\"b\":1,\n  \"b\":null}}]", R"([{"k":{"b":null}}])", R"(duplicate member "b" at line 2 column 3)"},
      {R"({"\u0061\n":1,"a\n":2})", R"({"a\n":2})", R"(duplicate member "a\n" at line 1 column 15)"},
      {R"({"a":1,"A":2,"a ":3})", R"({"A":2,"a":1,"a ":3})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto kept = parse_json(c.text);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(to_json_text(*kept), c.last_wins);
    const auto strict = parse_json(c.text, {.reject_duplicate_members = true});
    if (c.refused.empty()) {
      ASSERT_TRUE(strict.has_value());
      // Where strict reading accepts, it must build the same value as the default one.
      EXPECT_EQ(*strict, *kept);
    } else {
      ASSERT_FALSE(strict.has_value());
      EXPECT_EQ(strict.error().to_string(), c.refused);
    }
  }
}

TEST(JsonWriter, SortsKeysAndEscapesOnlyWhatMustBe) {
  Json v = Json::object();
  v["z"] = 1;
  v["a"] = std::string("q\"\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9");
  v["B"] = 0.1;
  EXPECT_EQ(to_json_text(v), "{\"B\":0.1,\"a\":\"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\",\"z\":1}");
  // Keys order byte-wise, so a non-ASCII key sorts after every ASCII key.
  Json keys = Json::object();
  keys["\xc3\xa9"] = 1;
  keys["z"] = 2;
  EXPECT_EQ(to_json_text(keys), "{\"z\":2,\"\xc3\xa9\":1}");
}

// The digits before any exponent, without sign, point and outer zeros.
std::string significant_digits(std::string_view number) {
  // Traced for "-0.000150e-3": the part before 'e' gives the digits "0000150", the leading zeros
  // end at index 4 and the last non-zero is at index 5, so the result is "15".
  std::string digits;
  for (const char c : number.substr(0, number.find_first_of("eE"))) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  const auto first = digits.find_first_not_of('0');
  // A value with no non-zero digit, such as 0.0, compares as "0".
  if (first == std::string::npos) return "0";
  return digits.substr(first, digits.find_last_not_of('0') - first + 1);
}

TEST(JsonWriter, WritesTheShortestNumberTextThatReadsBack) {
  const struct {
    double value;
    std::string_view text;
  } cases[] = {
      // Plain notation while the point sits within 16 places.
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {-1.5e-5, "-0.000015"},
      {-476.4663769236316, "-476.4663769236316"},
      {1234567890123456.8, "1234567890123456.8"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      // Exponent form beyond: no plus sign, no leading zeros, no lone point.
      {1e16, "1e16"},
      {1e23, "1e23"},
      {8.41e21, "8.41e21"},
      {-2.5e17, "-2.5e17"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.2345678901234568e29, "1.2345678901234568e29"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  // Each value is checked in both the writer and the describer, so the two share one number
  // format.
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_text(Json(c.value)), c.text);
    // A message shows a number with the same text.
    EXPECT_EQ(describe_json_value(Json(c.value)), "floating point `" + std::string(c.text) + "`");
  }
  // Integers stay integers, to the last digit.
  EXPECT_EQ(
      to_json_text(Json::array({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                std::numeric_limits<std::uint64_t>::max(), 0, -1})),
      "[-9223372036854775808,9223372036854775807,18446744073709551615,0,-1]");
}

// A fixed seed makes runs repeat; reading raw 64-bit patterns as doubles reaches subnormals,
// negatives and extreme exponents, which chosen cases would miss.
TEST(JsonWriter, NumberTextReadsBackToTheSameDoubleWithTheShortestDigits) {
  std::mt19937_64 random(20261216);
  for (int i = 0; i < 100000; ++i) {
    const double value = std::bit_cast<double>(random());
    // NaN and infinity are skipped here because they are written as null; the end of this test
    // checks them.
    if (!std::isfinite(value)) continue;
    const std::string text = to_json_text(Json(value));
    const auto read = parse_json(text);
    ASSERT_TRUE(read && read->is_number_float()) << text;
    // Comparing bits rather than doubles catches -0.0 read back as 0.0, which == would accept.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(read->get<double>()), std::bit_cast<std::uint64_t>(value)) << text;
    // The same significant digits as the shortest form.
    char shortest[40];
    // std::to_chars with a format and no precision gives the shortest scientific text that reads
    // back exactly, which serves as the reference; 40 characters hold any double in that form.
    const auto end = std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific).ptr;
    // Only significant digits are compared, so the writer may choose plain or exponent notation on
    // its own.
    ASSERT_EQ(significant_digits(text), significant_digits(std::string_view(shortest, end))) << text;
  }
  // Not representable in JSON: written as null.
  EXPECT_EQ(to_json_text(Json::array({std::numeric_limits<double>::infinity(), std::nan("")})), "[null,null]");
}

TEST(JsonWriter, ReplacesEachMaximalIllFormedUtf8SubpartOnce) {
  // "A", a truncated three-byte sequence, "B", a surrogate, a lone byte.
  EXPECT_EQ(to_json_text(Json(std::string("A\xe2\x82"
                                          "B\xed\xa0\x80\xff\n"))),
            "\"A\xef\xbf\xbd"
            "B\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\\n\"");
  // Keys get the same replacement: a sequence cut off at the end of a key, and a lone lead byte as
  // a whole value, each become one replacement sequence.
  EXPECT_EQ(to_json_text(Json::object({{"k\xf0\x9f\x98", "\xc3"}})), "{\"k\xef\xbf\xbd\":\"\xef\xbf\xbd\"}");
}

// For every value kind, including NaN written as null, ill-formed UTF-8 that grows under
// replacement, nested containers and binary, json_text_size must give the exact written length and
// the count of quote and backslash characters.
TEST(JsonWriter, TextSizeIsWhatIsWrittenAndCountsQuotesAndBackslashes) {
  const Json values[] = {
      Json(nullptr),
      Json(true),
      Json(-12),
      Json(std::numeric_limits<std::uint64_t>::max()),
      Json(0.1),
      Json(std::nan("")),
      Json(std::string("q\"\\/\b\f\n\r\t\x01\x7f\xc3\xa9")),
      Json(std::string("A\xe2\x82"
                       "B\xed\xa0\x80\xff")),
      Json::object({{"k\"", Json::array({1, "\\", Json::object()})}, {"\xf0\x9f\x98", Json::array()}}),
      Json::binary({1, 2, 3}, 7),
  };
  for (const Json& value : values) {
    const std::string text = to_json_text(value);
    const JsonTextSize size = json_text_size(value);
    EXPECT_EQ(size.bytes, text.size()) << text;
    EXPECT_EQ(size.quoted,
              static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return c == '"' || c == '\\'; })))
        << text;
  }
}

// Integers of either sign read "integer", doubles "floating point", strings are quoted with their
// escapes, arrays are "sequence" and objects "map".
TEST(JsonDescribe, NamesValuesAsRecordReadersDo) {
  EXPECT_EQ(describe_json_value(Json(nullptr)), "null");
  EXPECT_EQ(describe_json_value(Json(true)), "boolean `true`");
  EXPECT_EQ(describe_json_value(Json(7)), "integer `7`");
  EXPECT_EQ(describe_json_value(Json(-7)), "integer `-7`");
  EXPECT_EQ(describe_json_value(Json(1.5)), "floating point `1.5`");
  EXPECT_EQ(describe_json_value(Json("x\"")), "string \"x\\\"\"");
  EXPECT_EQ(describe_json_value(Json::array()), "sequence");
  EXPECT_EQ(describe_json_value(Json::object()), "map");
}

}  // namespace
}  // namespace vk
