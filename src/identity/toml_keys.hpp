// A forgiving scan of the keys of a TOML text, in document order, with the
// table each key is defined in. It does not judge the document (the TOML
// reader does); it names keys for reports and bounds key nesting before the
// reader builds its tree.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

/// A line and column (1-based, columns in code points) of a TOML text.
struct TomlPosition {
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  friend auto operator<=>(const TomlPosition&, const TomlPosition&) = default;
};

/// One segment of a possibly dotted key, as written (quotes removed, escapes kept).
struct TomlKeySegment {
  std::string name;
  TomlPosition position;
};

/// One key seen by the scan: a table header or the key of a key-value pair.
struct TomlKeyEvent {
  bool header = false;                    ///< `[a.b]` or `[[a.b]]`
  TomlPosition position;                  ///< the `[` of a header, the first key character of a pair
  const std::vector<std::string>* table;  ///< path of the table the pair is written in (empty for headers)
  std::vector<TomlKeySegment> segments;   ///< the key's segments
};

/// How a scan ended.
struct TomlKeyScanEnd {
  bool too_deep = false;  ///< a key nested more tables than the limit allows
  TomlPosition where;     ///< position of the key that went too deep
};

/// The deepest table nesting a key may reach.
inline constexpr std::size_t kMaxTomlKeyDepth = 256;

/// Scans `text`, calling `visit` for every key in document order until it
/// returns false, the text stops looking like TOML, or a key nests deeper than
/// kMaxTomlKeyDepth tables.
TomlKeyScanEnd scan_toml_keys(std::string_view text, const std::function<bool(const TomlKeyEvent&)>& visit);

}  // namespace vk
