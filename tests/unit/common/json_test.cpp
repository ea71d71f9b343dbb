#include "common/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vk {
namespace {

std::string error_of(std::string_view text) {
  auto parsed = parse_json(text);
  return parsed ? std::string("<parsed>") : parsed.error().to_string();
}

std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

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
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(JsonReader, NestingBudgetAllows127LevelsAndRefuses128) {
  EXPECT_TRUE(parse_json(nested(127)).has_value());
  EXPECT_EQ(error_of(nested(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_of(std::string(128, '[')), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(error_of(objects), "recursion limit exceeded at line 1 column 636");
  // Depth is about nesting, not about how many containers follow each other.
  std::string siblings = "[";
  for (int i = 0; i < 1000; ++i) siblings += "[],";
  siblings += "[]]";
  EXPECT_TRUE(parse_json(siblings).has_value());
}

TEST(JsonReader, ReadsValuesAndAllowsSurroundingSpace) {
  auto v = parse_json(" \t\r\n{\"b\":[1,-2,3.5,1e2,true,false,null],\"a\":\"\\u00e9\\ud83d\\ude00\\n\"}\r\n");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["a"], "\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_TRUE((*v)["b"][0].is_number_unsigned());
  EXPECT_TRUE((*v)["b"][1].is_number_integer());
  EXPECT_TRUE((*v)["b"][3].is_number_float());
  EXPECT_EQ(to_json_text(*v), "{\"a\":\"\xc3\xa9\xf0\x9f\x98\x80\\n\",\"b\":[1,-2,3.5,100.0,true,false,null]}");
  // Integers beyond 64 bits still read, as floating point.
  EXPECT_TRUE(parse_json("123456789012345678901234567890")->is_number_float());
  EXPECT_EQ(to_json_text(*parse_json("18446744073709551615")), "18446744073709551615");
  EXPECT_EQ(to_json_text(*parse_json("-9223372036854775808")), "-9223372036854775808");
  EXPECT_EQ(to_json_text(*parse_json("1e-400")), "0.0");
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
