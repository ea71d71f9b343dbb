// The manifest reader on any text: it returns a ManifestFile or an
// INVALID_RUNTIME_MANIFEST error without a path whose message is one line of
// valid UTF-8 under the fixed prefix (it becomes the start-up report line).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "common/text.hpp"
#include "identity/manifest_file.hpp"

using vk::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = vk::ManifestFile::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (file) return 0;
  const vk::ServerError& error = file.error();
  require(error.code == vk::ServerErrorCode::InvalidRuntimeManifest, "refusal is not INVALID_RUNTIME_MANIFEST");
  require(!error.path.has_value(), "manifest refusal carries a path");
  require(error.message.starts_with("invalid runtime manifest TOML: "), "manifest refusal lacks its prefix");
  require(error.message.find_first_of("\r\n") == std::string_view::npos, "manifest refusal spans several lines");
  require(vk::is_valid_utf8(error.message), "manifest refusal is not valid UTF-8");
  return 0;
}
