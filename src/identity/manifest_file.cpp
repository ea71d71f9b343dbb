// Reading the manifest document: TOML text onto the ManifestFile records,
// with the key, type and range problems reported on one line.
#include "identity/manifest_file.hpp"

#include <algorithm>
#include <array>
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
  for (std::uint32_t line = 1; line < at.line; ++line) {
    const std::size_t next = text.find('\n', begin);
    if (next == std::string_view::npos) return {};
    begin = next + 1;
  }
  std::size_t end = text.find('\n', begin);
  if (end == std::string_view::npos) end = text.size();
  std::string_view row = text.substr(begin, end - begin);
  if (row.ends_with('\r')) row.remove_suffix(1);

  constexpr std::size_t kWidth = 60;
  if (row.size() <= 2 * kWidth) return one_line(row);
  std::vector<std::size_t> starts;  // byte offset of each code point
  for (std::size_t i = 0; i < row.size(); i += next_utf8_unit(row, i).length) starts.push_back(i);
  const std::size_t column = at.column == 0 ? 0 : at.column - 1;
  const std::size_t first = column > kWidth ? column - kWidth : 0;
  const std::size_t last = std::min(starts.size(), column + kWidth);
  if (first >= last) return one_line(row.substr(0, starts.size() > kWidth ? starts[kWidth] : row.size())) + "...";
  const std::size_t from = starts[first];
  const std::size_t to = last < starts.size() ? starts[last] : row.size();
  return (first > 0 ? "..." : "") + one_line(row.substr(from, to - from)) + (to < row.size() ? "..." : "");
}

ServerError toml_error(std::string_view text, std::optional<TomlPosition> at, std::string_view problem) {
  std::string message = "invalid runtime manifest TOML: ";
  if (at && at->line > 0) {
    message += "TOML parse error at line " + std::to_string(at->line) + ", column " + std::to_string(at->column) +
               ": `" + excerpt(text, *at) + "`: ";
  }
  message += one_line(problem);
  return manifest_error(std::move(message));
}

// ---------------------------------------------------------------------------
// Mapping problems.

struct Problem {
  std::string text;
  std::optional<TomlPosition> at;
};

template <class T>
using Mapped = std::expected<T, Problem>;

std::optional<TomlPosition> position_of(const toml::source_region& region) {
  if (region.begin.line == 0) return std::nullopt;
  return TomlPosition{region.begin.line, region.begin.column};
}

std::string format_float(double value) {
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
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string " + to_json_text(Json(node.as_string()->get()));
    case toml::node_type::integer: return "integer `" + std::to_string(node.as_integer()->get()) + "`";
    case toml::node_type::floating_point:
      return "floating point `" + format_float(node.as_floating_point()->get()) + "`";
    case toml::node_type::boolean: return node.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::date: return "datetime `" + streamed(node.as_date()->get()) + "`";
    case toml::node_type::time: return "datetime `" + streamed(node.as_time()->get()) + "`";
    case toml::node_type::date_time: return "datetime `" + streamed(node.as_date_time()->get()) + "`";
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "unknown";
  }
}

Problem invalid_type(const toml::node& node, std::string_view expected) {
  return {"invalid type: " + describe(node) + ", expected " + std::string(expected), position_of(node.source())};
}

Mapped<std::string> read_text(const toml::node& node) {
  if (const auto* text = node.as_string()) return text->get();
  return std::unexpected(invalid_type(node, "a string"));
}

template <class Unsigned>
Mapped<Unsigned> read_unsigned(const toml::node& node, std::string_view expected) {
  const auto* integer = node.as_integer();
  if (integer == nullptr) return std::unexpected(invalid_type(node, expected));
  const std::int64_t value = integer->get();
  if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<Unsigned>::max()) {
    return std::unexpected(Problem{"invalid value: integer `" + std::to_string(value) + "`, expected " +
                                       std::string(expected),
                                   position_of(node.source())});
  }
  return static_cast<Unsigned>(value);
}

Mapped<std::vector<std::string>> read_text_list(const toml::node& node) {
  const auto* array = node.as_array();
  if (array == nullptr) return std::unexpected(invalid_type(node, "a sequence"));
  std::vector<std::string> out;
  for (const toml::node& element : *array) out.push_back(VK_TRY(read_text(element)));
  return out;
}

// The members of `table` in the order their keys first appear in the text.
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> out;
  for (auto&& [key, node] : table) out.emplace_back(&key, &node);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto& x = a.first->source().begin;
    const auto& y = b.first->source().begin;
    return std::pair(x.line, x.column) < std::pair(y.line, y.column);
  });
  return out;
}

Mapped<std::map<std::string, std::string>> read_text_map(const toml::node& node) {
  const auto* table = node.as_table();
  if (table == nullptr) return std::unexpected(invalid_type(node, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : in_document_order(*table)) out.emplace(key->str(), VK_TRY(read_text(*value)));
  return out;
}

// ---------------------------------------------------------------------------
// Records: each table is read field by field against its declared keys.

using Step = std::expected<void, Problem>;

template <class Record>
struct Field {
  std::string_view name;
  bool required;
  Step (*read)(const toml::node&, Record&);
};

template <class Record, std::size_t N>
std::string accepted_keys(const std::array<Field<Record>, N>& fields) {
  const auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  if constexpr (N == 1) {
    return quoted(fields[0].name);
  } else if constexpr (N == 2) {
    return quoted(fields[0].name) + " or " + quoted(fields[1].name);
  } else {
    std::string out = "one of ";
    for (std::size_t i = 0; i < N; ++i) out += (i > 0 ? ", " : "") + quoted(fields[i].name);
    return out;
  }
}

template <class Record, std::size_t N>
Mapped<Record> read_record(const toml::node& node, std::string_view type_name,
                           const std::array<Field<Record>, N>& fields, bool document_root = false) {
  const auto* table = node.as_table();
  if (table == nullptr) return std::unexpected(invalid_type(node, "struct " + std::string(type_name)));
  Record record{};
  std::array<bool, N> seen{};
  for (const auto& [key, value] : in_document_order(*table)) {
    const auto field = std::find_if(fields.begin(), fields.end(),
                                    [&](const Field<Record>& f) { return f.name == key->str(); });
    if (field == fields.end()) {
      return std::unexpected(Problem{"unknown field `" + std::string(key->str()) + "`, expected " + accepted_keys(fields),
                                     position_of(key->source())});
    }
    VK_TRY(field->read(*value, record));
    seen[static_cast<std::size_t>(field - fields.begin())] = true;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required && !seen[i]) {
      return std::unexpected(Problem{"missing field `" + std::string(fields[i].name) + "`",
                                     document_root ? std::nullopt : position_of(table->source())});
    }
  }
  return record;
}

#define VK_TEXT(record, member)                                   \
  [](const toml::node& node, record& out) -> Step {               \
    out.member = VK_TRY(read_text(node));                         \
    return {};                                                    \
  }

const std::array<Field<Schema>, 1> kSchemaFields{{
    {"version", true,
     [](const toml::node& node, Schema& out) -> Step {
       out.version = VK_TRY(read_unsigned<std::uint32_t>(node, "u32"));
       return {};
     }},
}};

const std::array<Field<Runtime>, 2> kRuntimeFields{{
    {"id", true, VK_TEXT(Runtime, id)},
    {"kind", true, VK_TEXT(Runtime, kind)},
}};

const std::array<Field<Paths>, 3> kPathsFields{{
    {"home", true, VK_TEXT(Paths, home)},
    {"runtime", true, VK_TEXT(Paths, runtime)},
    {"data", true, VK_TEXT(Paths, data)},
}};

const std::array<Field<Source>, 2> kSourceFields{{
    {"kind", true, VK_TEXT(Source, kind)},
    {"root", true, VK_TEXT(Source, root)},
}};

const std::array<Field<Mcp>, 3> kMcpFields{{
    {"transport", true, VK_TEXT(Mcp, transport)},
    {"command", false,
     [](const toml::node& node, Mcp& out) -> Step {
       out.command = VK_TRY(read_text_list(node));
       return {};
     }},
    {"executable", false, VK_TEXT(Mcp, executable)},
}};

const std::array<Field<Fuseki>, 4> kFusekiFields{{
    {"bind", true, VK_TEXT(Fuseki, bind)},
    {"port", true,
     [](const toml::node& node, Fuseki& out) -> Step {
       out.port = VK_TRY(read_unsigned<std::uint16_t>(node, "u16"));
       return {};
     }},
    {"dataset", true, VK_TEXT(Fuseki, dataset)},
    {"config", true, VK_TEXT(Fuseki, config)},
}};

const std::array<Field<PublicGateway>, 1> kPublicGatewayFields{{
    {"bind", false, VK_TEXT(PublicGateway, bind)},
}};

const std::array<Field<Lifecycle>, 1> kLifecycleFields{{
    {"owner", true, VK_TEXT(Lifecycle, owner)},
}};

const std::array<Field<Versions>, 3> kVersionsFields{{
    {"semantic", true, VK_TEXT(Versions, semantic)},
    {"runtime", true, VK_TEXT(Versions, runtime)},
    {"release", false, VK_TEXT(Versions, release)},
}};

const std::array<Field<Installation>, 3> kInstallationFields{{
    {"root", true, VK_TEXT(Installation, root)},
    {"environment", true, VK_TEXT(Installation, environment)},
    {"python", true, VK_TEXT(Installation, python)},
}};

const std::array<Field<Instance>, 6> kInstanceFields{{
    {"marker", true, VK_TEXT(Instance, marker)},
    {"state", true, VK_TEXT(Instance, state)},
    {"plan_digest", true, VK_TEXT(Instance, plan_digest)},
    {"artifact_set_digest", true, VK_TEXT(Instance, artifact_set_digest)},
    {"native_mcp_distribution", true, VK_TEXT(Instance, native_mcp_distribution)},
    {"native_mcp_version", true, VK_TEXT(Instance, native_mcp_version)},
}};

#undef VK_TEXT

#define VK_TABLE(member, type, fields)                          \
  [](const toml::node& node, ManifestFile& out) -> Step {       \
    out.member = VK_TRY(read_record(node, #type, fields));      \
    return {};                                                  \
  }

const std::array<Field<ManifestFile>, 12> kManifestFields{{
    {"schema", true, VK_TABLE(schema, Schema, kSchemaFields)},
    {"runtime", true, VK_TABLE(runtime, Runtime, kRuntimeFields)},
    {"paths", true, VK_TABLE(paths, Paths, kPathsFields)},
    {"source", true, VK_TABLE(source, Source, kSourceFields)},
    {"tools", true,
     [](const toml::node& node, ManifestFile& out) -> Step {
       out.tools = VK_TRY(read_text_map(node));
       return {};
     }},
    {"mcp", true, VK_TABLE(mcp, Mcp, kMcpFields)},
    {"fuseki", true, VK_TABLE(fuseki, Fuseki, kFusekiFields)},
    {"public_gateway", true, VK_TABLE(public_gateway, PublicGateway, kPublicGatewayFields)},
    {"lifecycle", true, VK_TABLE(lifecycle, Lifecycle, kLifecycleFields)},
    {"versions", true, VK_TABLE(versions, Versions, kVersionsFields)},
    {"installation", false, VK_TABLE(installation, Installation, kInstallationFields)},
    {"instance", false, VK_TABLE(instance, Instance, kInstanceFields)},
}};

#undef VK_TABLE

// ---------------------------------------------------------------------------
// Reader errors.

// The reader reports a key defined twice as a redefinition at the value (or
// at the header); this names the key and the table it was defined in.
std::optional<Problem> name_duplicate_key(std::string_view text, TomlPosition at, std::string_view description) {
  const bool header = description.starts_with("Error while parsing table header");
  const bool dotted = description.ends_with("as dotted key-value pair");
  std::optional<TomlPosition> target;
  scan_toml_keys(text, [&](const TomlKeyEvent& event) {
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
      if (segment == event.segments.end()) return false;
      index = static_cast<std::size_t>(segment - event.segments.begin());
    }
    std::string table;
    const auto append = [&](std::string_view name) {
      if (!table.empty()) table += '.';
      table += name;
    };
    for (const std::string& name : *event.table) append(name);
    for (std::size_t i = 0; i < index; ++i) append(event.segments[i].name);
    // A table named by empty keys still is a table, not the document root.
    const bool root = event.table->empty() && index == 0;
    named = Problem{"duplicate key `" + event.segments[index].name + "` " +
                        (root ? std::string("in document root") : "in table `" + table + "`"),
                    event.segments[index].position};
    return false;
  });
  return named;
}

ServerError reader_error(std::string_view text, const toml::parse_error& error) {
  const std::string_view description = error.description();
  const TomlPosition at{error.source().begin.line, error.source().begin.column};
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
    return std::unexpected(toml_error(
        text, scan.where, "exceeded maximum nested table depth of " + std::to_string(kMaxTomlKeyDepth)));
  }
  try {
    const toml::table document = toml::parse(text);
    auto manifest = read_record(document, "ManifestFile", kManifestFields, true);
    if (!manifest) return std::unexpected(toml_error(text, manifest.error().at, manifest.error().text));
    return *std::move(manifest);
  } catch (const toml::parse_error& error) {
    return std::unexpected(reader_error(text, error));
  } catch (const std::exception& error) {
    return std::unexpected(toml_error(text, std::nullopt, error.what()));
  }
}

}  // namespace vk
