// Reading a pulled JSON text while handing over the elements of one array.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/piecewise_input.hpp"

namespace vk {
namespace {

constexpr std::array<std::string_view, 2> kPath = {"results", "bindings"};

using test_support::PiecewiseInput;

// Keeps the elements of the last array begun, and when each arrived.
class RecordingSink final : public JsonElementSink {
 public:
  explicit RecordingSink(const PiecewiseInput* input = nullptr) : input_(input) {}

  void array_begins() override {
    ++arrays;
    elements.clear();
  }
  void element(Json&& value) override {
    elements.push_back(std::move(value));
    if (input_ != nullptr) served_at_element.push_back(input_->served());
  }

  int arrays = 0;
  std::vector<Json> elements;
  std::vector<std::size_t> served_at_element;

 private:
  const PiecewiseInput* input_;
};

// What parse_json makes of `text`: its error, or the array at results.bindings.
struct Expected {
  std::string error;
  bool found = false;
  std::vector<Json> elements;
};

Expected expected_from_parse_json(std::string_view text) {
  const auto parsed = parse_json(text);
  if (!parsed) return {parsed.error().to_string(), false, {}};
  Expected out;
  if (parsed->is_object() && parsed->contains("results") && (*parsed)["results"].is_object() &&
      (*parsed)["results"].contains("bindings") && (*parsed)["results"]["bindings"].is_array()) {
    out.found = true;
    for (const Json& element : (*parsed)["results"]["bindings"]) out.elements.push_back(element);
  }
  return out;
}

// Reads `text` in pieces of `piece` bytes and checks the outcome against parse_json's.
void expect_same_as_parse_json(std::string_view text, std::size_t piece) {
  SCOPED_TRACE(testing::Message() << "piece " << piece << ", text " << testing::PrintToString(std::string(text)));
  const Expected expected = expected_from_parse_json(text);
  PiecewiseInput input(text, piece);
  RecordingSink sink;
  const auto read = read_json_array_elements(input, kPath, sink);
  if (!expected.error.empty()) {
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().to_string(), expected.error);
    return;
  }
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, expected.found);
  if (expected.found) {
    EXPECT_EQ(sink.elements, expected.elements);
  }
}

std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

const std::string kDocument =
    "{\"head\": {\"vars\": [\"a\", \"b\"]},\r\n"
    " \"results\": {\n"
    "  \"bindings\": [\n"
    "   {\"a\": {\"type\": \"literal\", \"value\": \"caf\xc3\xa9 \\u00e9\\ud83d\\ude00\\n\"}},\n"
    "   7, -12.5e-3, \"x\", null, true, [1, [2, {}]],\n"
    "   {\"b\": {\"value\": \"\xf0\x9f\x98\x80\"}, \"b\": {\"value\": \"last\"}}\n"
    "  ]\n"
    " },\n"
    " \"tail\": [{\"bindings\": [0]}, 18446744073709551615, 1e-400]\n"
    "}\n";

TEST(JsonArrayElements, EveryMalformedTextFailsAsParseJsonDoesWhateverThePieces) {
  std::vector<std::string> texts = {
      "",
      "   ",
      "{",
      "[1,",
      "\"abc",
      "{} {}",
      "x",
      "nulx",
      "{1:2}",
      "{\"a\" 1}",
      "[1 2]",
      "[1,]",
      "{\"a\":1,}",
      "01",
      "-x",
      "1.e5",
      "1e999",
      "\"\\q\"",
      "\"a\tb\"",
      "\"\xff\"",
      "\"\\ud800x\"",
      "\"\\ud800\\u0041\"",
      "\"\\udc00\"",
      "\"\xe2\x82\"",
      "[\n1\n2]",
      // Faults inside the handed array, inside an element, and after it.
      "{\"results\":{\"bindings\":[{\"a\":1},{\"a\":}]}}",
      "{\"results\":{\"bindings\":[1,2,]}}",
      "{\"results\":{\"bindings\":[1,2]\n,}}",
      "{\"results\":{\"bindings\":[{\"a\":1}]}}\n\n  x",
      "{\"results\":{\"bindings\":[{\"a\":1}]},\"tail\":[1e999]}",
      "{\"results\":{\"bindings\":[{\"a\":1}]}",
      "{\"results\":{\"bindings\":[{\"a\":\"\\u12\"}]}}",
  };
  // Every cut of a well-formed multi-line document ends too early.
  for (std::size_t cut = 0; cut + 1 < kDocument.size(); ++cut) texts.push_back(kDocument.substr(0, cut));
  // Every byte replaced by one that breaks it somewhere.
  for (std::size_t at = 0; at < kDocument.size(); ++at) {
    std::string broken = kDocument;
    broken[at] = broken[at] == '}' ? ']' : '}';
    texts.push_back(std::move(broken));
  }
  for (const std::string& text : texts) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      expect_same_as_parse_json(text, piece);
    }
  }
}

TEST(JsonArrayElements, HandsOverTheLastArrayAtThePathAsParseJsonSeesIt) {
  const std::vector<std::string> texts = {
      kDocument,
      R"({"results":{"bindings":[]}})",
      R"({"results":{"bindings":{}}})",
      R"({"results":{"bindings":null}})",
      R"({"results":[{"bindings":[1]}]})",
      R"({"results":{"x":{"bindings":[1]}}})",
      R"({"bindings":[1]})",
      R"([{"results":{"bindings":[1]}}])",
      R"({})",
      R"(5)",
      // A later duplicate member replaces an earlier one at either level.
      R"({"results":{"bindings":[1]},"results":{"bindings":[2,3]}})",
      R"({"results":{"bindings":[1],"bindings":[4]},"head":{}})",
      R"({"results":{"bindings":[1]},"results":{}})",
      R"({"results":{"bindings":[1]},"results":7})",
      R"({"results":{"bindings":[1],"bindings":"no"}})",
      R"({"results":{"bindings":"no","bindings":[5]}})",
      R"({"head":{"results":{"bindings":[0]}},"results":{"bindings":[6]},"tail":{"bindings":[0]}})",
  };
  for (const std::string& text : texts) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{1} << 20}) {
      expect_same_as_parse_json(text, piece);
    }
  }
}

TEST(JsonArrayElements, LongTextsReadAcrossManyRefillsAndKeepLineCounts) {
  // Well over the reader's window, with numbers, escapes and multi-byte
  // characters falling on every kind of piece boundary.
  std::string text = "{\"results\":{\"bindings\":[\n";
  for (int i = 0; i < 4000; ++i) {
    if (i > 0) text += ",\n";
    text += "{\"n\":" + std::to_string(i * 7919) + ".25e1,\"s\":\"r\xc3\xa9sum\xc3\xa9 \\u00e9\\ud83d\\ude00 " +
            std::string(static_cast<std::size_t>(i % 37), 'x') + "\",\"big\":123456789012345678901234567890}";
  }
  text += "\n]}}\n";
  ASSERT_GT(text.size(), std::size_t{300'000});
  for (const std::size_t piece : {std::size_t{1}, std::size_t{4093}, std::size_t{1} << 20}) {
    expect_same_as_parse_json(text, piece);
  }
  // A fault near the end is placed by lines counted over the whole text.
  const std::string broken = text.substr(0, text.size() - 4) + "\n\n  ,]}}";
  EXPECT_EQ(parse_json(broken).error().to_string(), "trailing comma at line 4004 column 4");
  for (const std::size_t piece : {std::size_t{1}, std::size_t{4093}}) expect_same_as_parse_json(broken, piece);
}

TEST(JsonArrayElements, HandsEachElementOverAsSoonAsItIsComplete) {
  const std::string text = R"({"results":{"bindings":[{"a":1}, 22 ,"b",[3]]},"tail":"x"})";
  PiecewiseInput input(text, 1);
  RecordingSink sink(&input);
  const auto read = read_json_array_elements(input, kPath, sink);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_TRUE(*read);
  EXPECT_EQ(sink.arrays, 1);
  ASSERT_EQ(sink.elements.size(), 4U);
  EXPECT_EQ(to_json_text(Json(sink.elements)), R"([{"a":1},22,"b",[3]])");
  // Each element arrives once its last byte was read (a number once the byte
  // after it was), long before the text ends.
  const std::size_t ends[] = {text.find("{\"a\":1}") + 7, text.find("22") + 3, text.find("\"b\"") + 3,
                              text.find("[3]") + 3};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(sink.served_at_element[i], ends[i]) << i;
}

TEST(JsonArrayElements, NestingBudgetCountsTheLevelsAboveTheElements) {
  // The root object, "results" and the array take three of the 127 levels.
  const auto document = [](int element_depth) {
    return "{\"results\":{\"bindings\":[" + nested(element_depth) + "]}}";
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{1} << 20}) {
    expect_same_as_parse_json(document(124), piece);
    expect_same_as_parse_json(document(125), piece);
    expect_same_as_parse_json("{\"x\":{\"y\":[" + nested(125) + "]}}", piece);
  }
  const std::string too_deep = document(125);
  PiecewiseInput input(too_deep, 5);
  RecordingSink sink;
  EXPECT_EQ(read_json_array_elements(input, kPath, sink).error().to_string(),
            "recursion limit exceeded at line 1 column 149");
  const std::string deepest_allowed = document(124);
  PiecewiseInput deepest(deepest_allowed, 5);
  ASSERT_TRUE(read_json_array_elements(deepest, kPath, sink).has_value());
  EXPECT_EQ(sink.elements.size(), 1U);
}

}  // namespace
}  // namespace vk
