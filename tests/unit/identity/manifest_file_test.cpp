/*
 * Tests ManifestFile::parse, which maps runtime manifest TOML onto the ManifestFile record before
 * any semantic validation. Each case edits kBase, a complete and parseable manifest, by exact text
 * replacement. It then compares either the resulting record or a one-line error. That error is the
 * fixed prefix, then line and column, the offending line in backquotes, and a description. Range
 * and content rules such as port 0 or an empty id belong to validation, so those inputs must parse
 * here. Later tests cover duplicate keys in every TOML spelling, and bounded reports for
 * malformed, deeply nested or very long input.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/text.hpp"
#include "identity/manifest_file.hpp"
#include "runtime_fixture.hpp"

namespace vk {
namespace {

// Line numbers in the expectations below refer to this document.
const std::string kBase = R"([schema]
version = 2
[runtime]
id = "development"
kind = "development"
[paths]
home = "/h"
runtime = "/h/runtimes/development"
data = "/h/data/development"
[source]
kind = "working-tree"
root = "/src"
[tools]
fuseki = "5.1.0"
java = "17"
[mcp]
transport = "stdio"
command = ["vk"]
[fuseki]
bind = "127.0.0.1"
port = 3030
dataset = "services"
config = "/h/runtimes/development/fuseki/config"
[public_gateway]
[lifecycle]
owner = "vk-runtime"
[versions]
semantic = "rev"
runtime = "1.0"
)";

// Replaces only the first match, and throws when there is none, so a mistyped pattern fails loudly
// instead of leaving kBase unchanged. For example, "port = 3030" occurs only in the [fuseki]
// table.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("no " + from);
  return text.replace(at, from.size(), to);
}

TEST(ManifestFileParse, ReadsEveryFieldAsWritten) {
  // The padded semantic value comes back unchanged, so parse keeps strings exactly as written.
  // Trimming and blank checks are left to validation.
  const auto file = ManifestFile::parse(replaced(kBase, R"(semantic = "rev")", R"(semantic = "  rev ")"));
  ASSERT_TRUE(file.has_value()) << file.error().message;
  EXPECT_EQ(file->schema.version, 2u);
  EXPECT_EQ(file->runtime.id, "development");
  EXPECT_EQ(file->paths.runtime, "/h/runtimes/development");
  EXPECT_EQ(file->source.root, "/src");
  EXPECT_EQ(file->tools, (std::map<std::string, std::string>{{"fuseki", "5.1.0"}, {"java", "17"}}));
  EXPECT_EQ(file->mcp.command, std::vector<std::string>{"vk"});
  // Keys absent from kBase, such as mcp.executable and the optional tables, come back as empty
  // optionals.
  EXPECT_FALSE(file->mcp.executable.has_value());
  EXPECT_EQ(file->fuseki.port, 3030);
  EXPECT_FALSE(file->public_gateway.bind.has_value());
  EXPECT_EQ(file->versions.semantic, "  rev ");
  EXPECT_FALSE(file->versions.release.has_value());
  EXPECT_FALSE(file->installation.has_value());
  EXPECT_FALSE(file->instance.has_value());
}

TEST(ManifestFileParse, StandardInlineAndDottedTablesGiveTheSameRecord) {
  const auto standard = ManifestFile::parse(kBase);
  ASSERT_TRUE(standard.has_value());
  const std::string fuseki_table = R"([fuseki]
bind = "127.0.0.1"
port = 3030
dataset = "services"
config = "/h/runtimes/development/fuseki/config"
)";
  // The inline table goes before [schema] because a root-level key placed after a header would
  // belong to that header's table.
  const std::string inline_form =
      R"(fuseki = { bind = "127.0.0.1", port = 3030, dataset = "services", config = "/h/runtimes/development/fuseki/config" })"
      "\n" +
      replaced(kBase, fuseki_table, "");
  // Dotted keys also go before any header so they attach to the root. The spaced, quoted form
  // fuseki . "config" is the same key as fuseki.config. schema.version replaces the [schema]
  // header too, because a header after a dotted key of the same table is refused as a duplicate.
  const std::string dotted_form = R"(fuseki.bind = "127.0.0.1"
fuseki.port = 3030
fuseki.dataset = "services"
fuseki . "config" = "/h/runtimes/development/fuseki/config"
schema.version = 2
)" + replaced(replaced(kBase, fuseki_table, ""), "[schema]\nversion = 2\n", "");
  for (const auto& text : {inline_form, dotted_form}) {
    const auto other = ManifestFile::parse(text);
    ASSERT_TRUE(other.has_value()) << other.error().message;
    // Relies on ManifestFile's equality, so every field must match the record parsed from the
    // standard form.
    EXPECT_EQ(*other, *standard);
  }
}

TEST(ManifestFileParse, AcceptsWhatOnlyValidationRefuses) {
  // 4294967295 and 65535 are the largest u32 and u16 values and still parse. One more than each is
  // refused by the next test.
  for (const auto& [from, to] : std::initializer_list<std::pair<std::string, std::string>>{
           {"port = 3030", "port = 0"},
           {"version = 2", "version = 3"},
           {"version = 2", "version = 4294967295"},
           {"port = 3030", "port = 65535"},
           {R"(java = "17")", "java = \"17\"\npython = \"3\""},
           {R"(command = ["vk"])", "command = []"},
           {R"(id = "development")", R"(id = "")"},
       }) {
    EXPECT_TRUE(ManifestFile::parse(replaced(kBase, from, to)).has_value()) << to;
  }
}

struct ReadFailure {
  std::string from;
  std::string to;
  std::string detail;
  std::string from2 = "[schema]";  // a second replacement, where needed
  std::string to2 = "[schema]";
};

TEST(ManifestFileParse, ReportsMappingFailuresOnOneLine) {
  const ReadFailure cases[] = {
      {"port = 3030", R"(port = "x")",
       R"(TOML parse error at line 21, column 8: `port = "x"`: invalid type: string "x", expected u16)"},
      {"port = 3030", "port = 65536",
       "TOML parse error at line 21, column 8: `port = 65536`: invalid value: integer `65536`, expected u16"},
      {"port = 3030", "port = -1",
       "TOML parse error at line 21, column 8: `port = -1`: invalid value: integer `-1`, expected u16"},
      {"version = 2", "version = 2.0",
       "TOML parse error at line 2, column 11: `version = 2.0`: invalid type: floating point `2.0`, expected u32"},
      {"version = 2", "version = 1e23",
       "TOML parse error at line 2, column 11: `version = 1e23`: invalid type: floating point `1e23`, expected u32"},
      {"version = 2", "version = 1e-7",
       "TOML parse error at line 2, column 11: `version = 1e-7`: invalid type: floating point `1e-7`, expected u32"},
      {"version = 2", "version = 4294967296",
       "TOML parse error at line 2, column 11: `version = 4294967296`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"port = 3030", "port = 3030\nextra = 1",
       "TOML parse error at line 22, column 1: `extra = 1`: unknown field `extra`, expected one of `bind`, `port`, "
       "`dataset`, `config`"},
      {"[lifecycle]", "[extra]\n[lifecycle]",
       "TOML parse error at line 25, column 2: `[extra]`: unknown field `extra`, expected one of `schema`, "
       "`runtime`, `paths`, `source`, `tools`, `mcp`, `fuseki`, `public_gateway`, `lifecycle`, `versions`, "
       "`installation`, `instance`"},
      {"version = 2", "version = 2\nv = 1",
       "TOML parse error at line 3, column 1: `v = 1`: unknown field `v`, expected `version`"},
      {R"(kind = "development")", "kind = \"development\"\nname = \"x\"",
       "TOML parse error at line 6, column 1: `name = \"x\"`: unknown field `name`, expected `id` or `kind`"},
      {"[public_gateway]\n", "", "missing field `public_gateway`"},
      {"[schema]\nversion = 2\n", "", "missing field `schema`"},
      {"dataset = \"services\"\n", "", "TOML parse error at line 19, column 1: `[fuseki]`: missing field `dataset`"},
      {"[schema]", "fuseki = \"x\"\n[schema]",
       "TOML parse error at line 1, column 10: `fuseki = \"x\"`: invalid type: string \"x\", expected struct Fuseki",
       "[fuseki]", "[other]"},
      {R"(command = ["vk"])", R"(command = ["vk", 1])",
       R"(TOML parse error at line 18, column 18: `command = ["vk", 1]`: invalid type: integer `1`, expected a string)"},
      {R"(command = ["vk"])", R"(command = "vk")",
       R"(TOML parse error at line 18, column 11: `command = "vk"`: invalid type: string "vk", expected a sequence)"},
      {R"(java = "17")", "java = 17",
       "TOML parse error at line 15, column 8: `java = 17`: invalid type: integer `17`, expected a string"},
      {"[schema]", "tools = true\n[schema]",
       "TOML parse error at line 1, column 9: `tools = true`: invalid type: boolean `true`, expected a map", "[tools]",
       "[other]"},
      {R"(owner = "vk-runtime")", "owner = 1979-05-27",
       R"(TOML parse error at line 26, column 9: `owner = 1979-05-27`: invalid type: datetime `1979-05-27`, expected a string)"},
      // Keys defined twice, in a table, at the root and through dotted keys.
      {"port = 3030", "port = 3030\nport = 3031",
       "TOML parse error at line 22, column 1: `port = 3031`: duplicate key `port` in table `fuseki`"},
      {"[lifecycle]", "[fuseki]\n[lifecycle]",
       "TOML parse error at line 25, column 2: `[fuseki]`: duplicate key `fuseki` in document root"},
      {"[schema]\nversion = 2", "[schema]\nversion = 2\nversion = 2",
       "TOML parse error at line 3, column 1: `version = 2`: duplicate key `version` in table `schema`"},
      // The first problem in document order wins over later ones and over missing keys.
      {"version = 2", "version = \"2\"\n[extra]",
       R"(TOML parse error at line 2, column 11: `version = "2"`: invalid type: string "2", expected u32)"},
  };
  for (const auto& c : cases) {
    const auto file = ManifestFile::parse(replaced(replaced(kBase, c.from2, c.to2), c.from, c.to));
    ASSERT_FALSE(file.has_value()) << c.to;
    EXPECT_EQ(file.error(),
              ServerError(ServerErrorCode::InvalidRuntimeManifest, "invalid runtime manifest TOML: " + c.detail));
  }
}

}  // namespace
}  // namespace vk

namespace vk {
namespace {

// Before returning the message, checks that every failure carries the manifest code and no path,
// fits on one line and is valid UTF-8, even for binary input. The string "parsed" makes an
// unexpected success fail the caller's comparison.
std::string parse_error(const std::string& text) {
  const auto file = ManifestFile::parse(text);
  if (file) return "parsed";
  EXPECT_EQ(file.error().code, ServerErrorCode::InvalidRuntimeManifest);
  EXPECT_FALSE(file.error().path.has_value());
  EXPECT_EQ(file.error().message.find('\n'), std::string::npos);
  EXPECT_TRUE(is_valid_utf8(file.error().message));
  return file.error().message;
}

TEST(ManifestFileParse, NamesKeysDefinedTwiceWhereverTheyAreWritten) {
  // Each of these counts as a duplicate: a key repeated in an inline table, the same key spelled
  // differently with dots, a dotted key added to an inline table, and a header after a dotted key.
  // The CRLF row shows \r\n counts as a single line end.
  const std::pair<std::string, std::string> cases[] = {
      {"fuseki = { port = 1, port = 2 }\n",
       "TOML parse error at line 1, column 22: `fuseki = { port = 1, port = 2 }`: duplicate key `port` in table "
       "`fuseki`"},
      {"fuseki.port = 1\nfuseki . \"port\" = 2\n",
       "TOML parse error at line 2, column 10: `fuseki . \"port\" = 2`: duplicate key `port` in table `fuseki`"},
      {"fuseki = { port = 1 }\nfuseki.bind = \"x\"\n",
       "TOML parse error at line 2, column 1: `fuseki.bind = \"x\"`: duplicate key `fuseki` in document root"},
      {"schema.version = 2\n[schema]\n",
       "TOML parse error at line 2, column 2: `[schema]`: duplicate key `schema` in document root"},
      {"a = 1\r\na = 2\r\n", "TOML parse error at line 2, column 1: `a = 2`: duplicate key `a` in document root"},
  };
  for (const auto& [text, detail] : cases) {
    EXPECT_EQ(parse_error(text), "invalid runtime manifest TOML: " + detail);
  }
}

TEST(ManifestFileParse, HostileTextFailsWithAOneLineReport) {
  // The line end the parser saw is written as an escape, keeping the message on one line.
  EXPECT_EQ(parse_error("[schema]\nversion = \n"),
            "invalid runtime manifest TOML: TOML parse error at line 2, column 11: `version = `: Error while "
            "parsing key-value pair: expected value, saw '\\n'");
  // The control character is echoed in escaped form; only the prefix up to that point is compared.
  EXPECT_EQ(parse_error(std::string("a = \"\x01\"\n"))
                .find("invalid runtime manifest TOML: TOML parse error at line 1, column 6: `a = \"\\x01\"`: "),
            0u);
  EXPECT_NE(parse_error(std::string("\x00\x01\xff\xfe", 4)).find("TOML parse error at line 1"), std::string::npos);

  // Deep keys are refused before the reader builds one table per segment.
  std::string deep_key = "a";
  // 100,001 segments, far past the limit of 256 named in the message.
  for (int i = 0; i < 100000; ++i) deep_key += ".a";
  // A dotted key and a header of the same depth are both refused, with a message short enough that
  // the huge line is not echoed in full.
  for (const auto& text : {deep_key + " = 1\n", "[" + deep_key + "]\n"}) {
    const std::string message = parse_error(text);
    EXPECT_TRUE(message.ends_with(": exceeded maximum nested table depth of 256")) << message.substr(0, 200);
    EXPECT_LT(message.size(), 300u);
  }
  std::string deep_value = "x = ";
  // The arrays of inline tables are never closed, so the value-depth limit is reported before the
  // missing closing brackets.
  for (int i = 0; i < 100000; ++i) deep_value += "[{a=";
  EXPECT_NE(parse_error(deep_value).find("exceeded maximum nested value depth"), std::string::npos);
  // A 100,000-character string followed by stray text gives a report under 400 characters, so the
  // echoed line is shortened.
  const std::string long_line = "x = \"" + std::string(100000, 'y') + "\" z\n";
  EXPECT_LT(parse_error(long_line).size(), 400u);
}

}  // namespace
}  // namespace vk
