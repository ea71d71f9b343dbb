// Reading the manifest document: TOML text onto the ManifestFile records,
// with the key, type and range problems reported on one line.
#include "identity/manifest_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "common/json.hpp"
#include "common/record_reader.hpp"
#include "common/text.hpp"
#include "common/try.hpp"
#include "identity/toml_keys.hpp"

namespace vk {
namespace {

// ---------------------------------------------------------------------------
// The one-line report.

// Control characters would break the report line; they are shown escaped.
// Bytes that are not UTF-8 become U+FFFD.
std::string one_line(std::string_view bytes) {
  // The lossy decode comes first, so multi-byte UTF-8 passes through untouched. Only bytes below
  // 0x20 (except tab) and 0x7F are escaped.
  const std::string text = utf8_lossy(bytes);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
      constexpr char hex[] = "0123456789abcdef";
      // For example, byte 0x1B becomes "\x1b": the high nibble 1 and the low nibble b are looked
      // up in hex.
      out += "\\x";
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The source line `line` (1-based); long lines are cut to a window around
// `column` (code points), marked with "...".
std::string excerpt(std::string_view text, TomlPosition at) {
  std::size_t begin = 0;
  // The scan walks to the start of the 1-based line. A line past the end of the text gives an
  // empty excerpt.
  for (std::uint32_t line = 1; line < at.line; ++line) {
    const std::size_t next = text.find('\n', begin);
    if (next == std::string_view::npos) return {};
    begin = next + 1;
  }
  std::size_t end = text.find('\n', begin);
  if (end == std::string_view::npos) end = text.size();
  std::string_view row = text.substr(begin, end - begin);
  // A CRLF line ending would otherwise leave a trailing \r, which would show as "\r" in the
  // report.
  if (row.ends_with('\r')) row.remove_suffix(1);

  constexpr std::size_t kWidth = 60;
  // Rows of at most 120 bytes are shown whole. The window is only computed for longer rows.
  if (row.size() <= 2 * kWidth) return one_line(row);
  std::vector<std::size_t> starts;  // byte offset of each code point
  // starts holds the byte offset of each code point, so the window never splits a multi-byte
  // character.
  for (std::size_t i = 0; i < row.size(); i += next_utf8_unit(row, i).length) starts.push_back(i);
  // Column is 1-based, and column 0 is treated as the first code point.
  const std::size_t column = at.column == 0 ? 0 : at.column - 1;
  // The window spans 60 code points on each side. For a 200-code-point row at column 150: index
  // 149, first 89, last 200, giving "..." followed by the tail with no trailing "...".
  const std::size_t first = column > kWidth ? column - kWidth : 0;
  const std::size_t last = std::min(starts.size(), column + kWidth);
  // This handles a column beyond the row. At column 300 on 200 code points, first is 239 and last
  // is 200, so the first 60 code points are shown followed by "...".
  if (first >= last) return one_line(row.substr(0, starts.size() > kWidth ? starts[kWidth] : row.size())) + "...";
  const std::size_t from = starts[first];
  const std::size_t to = last < starts.size() ? starts[last] : row.size();
  return (first > 0 ? "..." : "") + one_line(row.substr(from, to - from)) + (to < row.size() ? "..." : "");
}

ServerError toml_error(std::string_view text, std::optional<TomlPosition> at, std::string_view problem) {
  std::string message = "invalid runtime manifest TOML: ";
  // The position part appears only when a line is known (line above 0). Otherwise the message is
  // just the prefix and the problem.
  if (at && at->line > 0) {
    message += "TOML parse error at line " + std::to_string(at->line) + ", column " + std::to_string(at->column) +
               ": `" + excerpt(text, *at) + "`: ";
  }
  // The problem text is also made one line, since a reader description may contain newlines or
  // control characters.
  message += one_line(problem);
  return manifest_error(std::move(message));
}

// ---------------------------------------------------------------------------
// Mapping problems.

struct Problem {
  // The report text, without the "invalid runtime manifest TOML: " prefix that toml_error adds.
  std::string text;
  // The source position of the node or key the problem is about, if the reader recorded one.
  std::optional<TomlPosition> at;
};

template <class T>
using Mapped = std::expected<T, Problem>;

std::optional<TomlPosition> position_of(const toml::source_region& region) {
  if (region.begin.line == 0) return std::nullopt;
  return TomlPosition{region.begin.line, region.begin.column};
}

std::string format_float(double value) {
  // NaN and the infinities get fixed spellings before any other formatting of the number.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return number_text(value);
}

template <class T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// The found-value wording of the reports: `string "x"`, `integer `7``, `map`.
std::string describe_toml_value(const toml::node& node) {
  switch (node.type()) {
    // String values are quoted through JSON text, so embedded quotes and control characters show
    // escaped.
    case toml::node_type::string: return "string " + to_json_text(Json(node.as_string()->get()));
    case toml::node_type::integer: return "integer `" + std::to_string(node.as_integer()->get()) + "`";
    case toml::node_type::floating_point:
      return "floating point `" + format_float(node.as_floating_point()->get()) + "`";
    case toml::node_type::boolean: return node.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
    // Dates, times and date-times are all worded as "datetime". Only the streamed value differs.
    case toml::node_type::date: return "datetime `" + streamed(node.as_date()->get()) + "`";
    case toml::node_type::time: return "datetime `" + streamed(node.as_time()->get()) + "`";
    case toml::node_type::date_time: return "datetime `" + streamed(node.as_date_time()->get()) + "`";
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    // Any other node type is worded "unknown".
    default: return "unknown";
  }
}

// The members of `table` in the order their keys first appear in the text.
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> out;
  for (auto&& [key, node] : table) out.emplace_back(&key, &node);
  // The sort uses the key's start line and column. stable_sort keeps the table's own order for
  // keys reporting equal positions.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto& x = a.first->source().begin;
    const auto& y = b.first->source().begin;
    return std::pair(x.line, x.column) < std::pair(y.line, y.column);
  });
  return out;
}

// TOML as the record reader sees it: tables are read in document order,
// records are never positional, and a failure points at the node or key it
// is about.
struct TomlTableFormat {
  using Node = toml::node;
  using Error = Problem;
  using Member = std::pair<const toml::key*, const toml::node*>;
  // Records are always matched by key, never by position.
  static constexpr bool kPositional = false;

  // A node that is not a table yields no members.
  static std::optional<std::vector<Member>> members(const toml::node& node) {
    const auto* table = node.as_table();
    if (table == nullptr) return std::nullopt;
    return in_document_order(*table);
  }
  static std::string_view key(const Member& member) { return member.first->str(); }
  static const toml::node& value(const Member& member) { return *member.second; }
  static const toml::array* sequence(const toml::node& node) { return node.as_array(); }
  static std::string describe(const toml::node& node) { return describe_toml_value(node); }
  // Value problems point at the value's position, and key problems at the key's.
  static Problem value_error(std::string text, const toml::node& node) {
    return {std::move(text), position_of(node.source())};
  }
  static Problem key_error(std::string text, const Member& member) {
    return {std::move(text), position_of(member.first->source())};
  }
};

// The document itself: the root table is written nowhere, so its own
// failures (a missing table) carry no position.
struct TomlDocumentFormat : TomlTableFormat {
  // Only value errors lose their position here. Key errors inside the document still point at the
  // key.
  static Problem value_error(std::string text, const toml::node&) { return {std::move(text), std::nullopt}; }
};

template <class R, std::size_t N>
using Shape = RecordShape<TomlTableFormat, R, N>;

template <const auto& S>
constexpr auto read_shape = read_record_of<TomlTableFormat, S>;

Mapped<std::string> read_text(const toml::node& node) {
  // Only TOML strings are accepted. An integer or boolean where text is expected is an
  // invalid-type problem.
  if (const auto* text = node.as_string()) return text->get();
  return std::unexpected(invalid_type<TomlTableFormat>(node, "a string"));
}

template <class Unsigned>
Mapped<Unsigned> read_unsigned(const toml::node& node, std::string_view expected) {
  const auto* integer = node.as_integer();
  if (integer == nullptr) return std::unexpected(invalid_type<TomlTableFormat>(node, expected));
  const std::int64_t value = integer->get();
  // Negative values and values above the type's maximum are refused at the value. Port 70000 gives
  // "invalid value: integer `70000`, expected u16". The check for negatives comes first, so the
  // unsigned cast is exact.
  if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<Unsigned>::max()) {
    return std::unexpected(TomlTableFormat::value_error(
        "invalid value: integer `" + std::to_string(value) + "`, expected " + std::string(expected), node));
  }
  return static_cast<Unsigned>(value);
}

constexpr auto read_text_list = read_sequence<TomlTableFormat, read_text>;

Mapped<std::uint32_t> read_u32(const toml::node& node) { return read_unsigned<std::uint32_t>(node, "u32"); }
Mapped<std::uint16_t> read_u16(const toml::node& node) { return read_unsigned<std::uint16_t>(node, "u16"); }

Mapped<std::map<std::string, std::string>> read_text_map(const toml::node& node) {
  const auto* table = node.as_table();
  if (table == nullptr) return std::unexpected(invalid_type<TomlTableFormat>(node, "a map"));
  std::map<std::string, std::string> out;
  // Every value must be a string. VK_TRY returns the first failing value's problem from this
  // function.
  for (const auto& [key, value] : in_document_order(*table)) out.emplace(key->str(), VK_TRY(read_text(*value)));
  return out;
}

// ---------------------------------------------------------------------------
// Records: each table is read field by field against its declared keys.

constexpr Shape<Schema, 1> kSchemaShape{"Schema", {{field<&Schema::version, read_u32>("version")}}};

constexpr Shape<Runtime, 2> kRuntimeShape{"Runtime",
                                          {{
                                              field<&Runtime::id, read_text>("id"),
                                              field<&Runtime::kind, read_text>("kind"),
                                          }}};

constexpr Shape<Paths, 3> kPathsShape{"Paths",
                                      {{
                                          field<&Paths::home, read_text>("home"),
                                          field<&Paths::runtime, read_text>("runtime"),
                                          field<&Paths::data, read_text>("data"),
                                      }}};

constexpr Shape<Source, 2> kSourceShape{"Source",
                                        {{
                                            field<&Source::kind, read_text>("kind"),
                                            field<&Source::root, read_text>("root"),
                                        }}};

// field entries map to plain members and optional_field entries to std::optional members, so
// command and executable may be absent.
constexpr Shape<Mcp, 3> kMcpShape{"Mcp",
                                  {{
                                      field<&Mcp::transport, read_text>("transport"),
                                      optional_field<&Mcp::command, read_text_list>("command"),
                                      optional_field<&Mcp::executable, read_text>("executable"),
                                  }}};

constexpr Shape<Fuseki, 4> kFusekiShape{"Fuseki",
                                        {{
                                            field<&Fuseki::bind, read_text>("bind"),
                                            field<&Fuseki::port, read_u16>("port"),
                                            field<&Fuseki::dataset, read_text>("dataset"),
                                            field<&Fuseki::config, read_text>("config"),
                                        }}};

// The table is read through a required field, while its bind key is optional.
constexpr Shape<PublicGateway, 1> kPublicGatewayShape{"PublicGateway",
                                                      {{optional_field<&PublicGateway::bind, read_text>("bind")}}};

constexpr Shape<Lifecycle, 1> kLifecycleShape{"Lifecycle", {{field<&Lifecycle::owner, read_text>("owner")}}};

constexpr Shape<Versions, 3> kVersionsShape{"Versions",
                                            {{
                                                field<&Versions::semantic, read_text>("semantic"),
                                                field<&Versions::runtime, read_text>("runtime"),
                                                optional_field<&Versions::release, read_text>("release"),
                                            }}};

constexpr Shape<Installation, 3> kInstallationShape{"Installation",
                                                    {{
                                                        field<&Installation::root, read_text>("root"),
                                                        field<&Installation::environment, read_text>("environment"),
                                                        field<&Installation::python, read_text>("python"),
                                                    }}};

constexpr Shape<Instance, 6> kInstanceShape{
    "Instance",
    {{
        field<&Instance::marker, read_text>("marker"),
        field<&Instance::state, read_text>("state"),
        field<&Instance::plan_digest, read_text>("plan_digest"),
        field<&Instance::artifact_set_digest, read_text>("artifact_set_digest"),
        field<&Instance::native_mcp_distribution, read_text>("native_mcp_distribution"),
        field<&Instance::native_mcp_version, read_text>("native_mcp_version"),
    }}};

// The root reads with TomlDocumentFormat, so value errors about the document itself carry no
// position. Nested tables read with TomlTableFormat through read_shape.
constexpr RecordShape<TomlDocumentFormat, ManifestFile, 12> kManifestShape{
    "ManifestFile",
    {{
        field<&ManifestFile::schema, read_shape<kSchemaShape>>("schema"),
        field<&ManifestFile::runtime, read_shape<kRuntimeShape>>("runtime"),
        field<&ManifestFile::paths, read_shape<kPathsShape>>("paths"),
        field<&ManifestFile::source, read_shape<kSourceShape>>("source"),
        field<&ManifestFile::tools, read_text_map>("tools"),
        field<&ManifestFile::mcp, read_shape<kMcpShape>>("mcp"),
        field<&ManifestFile::fuseki, read_shape<kFusekiShape>>("fuseki"),
        field<&ManifestFile::public_gateway, read_shape<kPublicGatewayShape>>("public_gateway"),
        field<&ManifestFile::lifecycle, read_shape<kLifecycleShape>>("lifecycle"),
        field<&ManifestFile::versions, read_shape<kVersionsShape>>("versions"),
        optional_field<&ManifestFile::installation, read_shape<kInstallationShape>>("installation"),
        optional_field<&ManifestFile::instance, read_shape<kInstanceShape>>("instance"),
    }}};

// ---------------------------------------------------------------------------
// Reader errors.

// The problem of a key defined twice: segment `index` of the key `event` reads.
Problem duplicate_key_problem(const TomlKeyEvent& event, std::size_t index) {
  // The name is built by joining the table path and the segments before index with dots. In [a]
  // with key b.c.d where segment c is the duplicate (index 1), the result is "duplicate key `c` in
  // table `a.b`".
  std::string table;
  const auto append = [&](std::string_view name) {
    if (!table.empty()) table += '.';
    table += name;
  };
  for (const std::string& name : *event.table) append(name);
  for (std::size_t i = 0; i < index; ++i) append(event.segments[i].name);
  // A table named by empty keys still is a table, not the document root.
  const bool root = event.table->empty() && index == 0;
  return Problem{"duplicate key `" + event.segments[index].name + "` " +
                     (root ? std::string("in document root") : "in table `" + table + "`"),
                 event.segments[index].position};
}

// The reader reports a key defined twice as a redefinition at the value (or
// at the header); this names the key and the table it was defined in.
std::optional<Problem> name_duplicate_key(std::string_view text, TomlPosition at, std::string_view description) {
  // Two scans are made. The first finds the key event at the error for a header, or the last
  // non-header key at or before it. The second picks a segment: the last one, or for a dotted pair
  // the one at the error position. If nothing matches, the reader's own description is used.
  const bool header = description.starts_with("Error while parsing table header");
  const bool dotted = description.ends_with("as dotted key-value pair");
  std::optional<TomlPosition> target;
  scan_toml_keys(text, [&](const TomlKeyEvent& event) {
    // Returning false ends the scan at the first key event past the error position.
    if (event.position > at) return false;
    if (header ? event.position == at && event.header : !event.header) target = event.position;
    return true;
  });
  if (!target) return std::nullopt;

  std::optional<Problem> named;
  scan_toml_keys(text, [&](const TomlKeyEvent& event) {
    if (event.position != *target || event.header != header) return true;
    std::size_t index = event.segments.size() - 1;
    if (dotted) {
      const auto segment = std::find_if(event.segments.begin(), event.segments.end(),
                                        [&](const TomlKeySegment& s) { return s.position == at; });
      // If no segment starts at the error position, the scan stops with no named problem, and the
      // reader's description is used instead.
      if (segment == event.segments.end()) return false;
      index = static_cast<std::size_t>(segment - event.segments.begin());
    }
    named = duplicate_key_problem(event, index);
    return false;
  });
  return named;
}

ServerError reader_error(std::string_view text, const toml::parse_error& error) {
  const std::string_view description = error.description();
  const TomlPosition at{error.source().begin.line, error.source().begin.column};
  // Only redefinition errors are renamed, and they take the position of the duplicate key's
  // segment. Any other reader error keeps its description and position.
  if (description.find("cannot redefine existing") != std::string_view::npos) {
    if (auto named = name_duplicate_key(text, at, description)) return toml_error(text, named->at, named->text);
  }
  return toml_error(text, at, description);
}

}  // namespace

ServerError manifest_error(std::string message) {
  return ServerError(ServerErrorCode::InvalidRuntimeManifest, std::move(message));
}

std::expected<ManifestFile, ServerError> ManifestFile::parse(std::string_view text) {
  // The reader builds one table per key segment and recurses through them;
  // absurdly deep keys are refused before they reach it.
  const TomlKeyScanEnd scan = scan_toml_keys(text, [](const TomlKeyEvent&) { return true; });
  if (scan.too_deep) {
    return std::unexpected(
        toml_error(text, scan.where, "exceeded maximum nested table depth of " + std::to_string(kMaxTomlKeyDepth)));
  }
  try {
    const toml::table document = toml::parse(text);
    auto manifest = read_record<TomlDocumentFormat>(document, kManifestShape);
    // A mapping problem becomes the same one-line report, with the position of its node or key
    // when known.
    if (!manifest) return std::unexpected(toml_error(text, manifest.error().at, manifest.error().text));
    return *std::move(manifest);
  } catch (const toml::parse_error& error) {
    return std::unexpected(reader_error(text, error));
  } catch (const std::exception& error) {
    // Any other exception is reported with no position, using its what() text.
    return std::unexpected(toml_error(text, std::nullopt, error.what()));
  }
}

}  // namespace vk
