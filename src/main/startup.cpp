#include "main/startup.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "common/io.hpp"
#include "common/json.hpp"
#include "common/os_error.hpp"
#include "identity/runtime_manifest.hpp"
#include "semantic_authority/fuseki_backend/bounds.hpp"
#include "semantic_authority/fuseki_backend/fuseki_backend.hpp"
#include "transport_stdio/server.hpp"

namespace vk {
namespace {

// The manifest the server was built from; it lives until the process ends.
std::optional<RuntimeManifest>& loaded_manifest() {
  static std::optional<RuntimeManifest> manifest;
  return manifest;
}

RuntimeManifest load_manifest_or_exit() {
  auto manifest = RuntimeManifest::from_environment();
  if (!manifest) exit_with_report(manifest.error().to_string(), 1);
  return std::move(*manifest);
}

}  // namespace

void exit_with_report(const std::string& line, int status) {
  std::string text = line;
  text.push_back('\n');
  (void)write_all(STDERR_FILENO, text);
  ::_exit(status);
}

std::unique_ptr<ToolServer> prepare_server() {
  const RuntimeManifest& manifest = loaded_manifest().emplace(load_manifest_or_exit());
  if (auto ready = manifest.require_ready_stdio_gateway(); !ready) {
    exit_with_report(ready.error().to_string(), 1);
  }
  if (auto mode = semantic_authority::fuseki_backend::catalogue_query_mode_from_environment(); !mode) {
    exit_with_report(ServerError(ServerErrorCode::StdioGatewayIneligible, mode.error()).to_string(), 1);
  }
  if (auto bounds = semantic_authority::fuseki_backend::check_bound_variables(); !bounds) {
    exit_with_report(ServerError(ServerErrorCode::StdioGatewayIneligible, bounds.error().detail).to_string(), 1);
  }
  RuntimeIdentity identity = manifest.identity;
  manifest.configure_semantic_authority_environment();
  auto authority = semantic_authority::semantic_authority_from_environment();
  if (!authority) {
    exit_with_report(std::string(authority.error().code()) + ": " + authority.error().to_string(), 1);
  }
  using Authority = semantic_authority::BackendSemanticAuthority<semantic_authority::fuseki_backend::FusekiBackend>;
  return std::make_unique<ServiceMcpServer<Authority>>(std::move(*authority), std::move(identity));
}

void run_installed_runtime_preflight() {
  const RuntimeManifest manifest = load_manifest_or_exit();
  if (manifest.identity.runtime_id() != "production") {
    exit_with_report("installed-runtime preflight requires a production manifest", 1);
  }
  auto composition = manifest.composition.to_json();
  if (!composition) exit_with_report(composition.error().to_string(), 1);
  Json report = Json::object();
  report["composition"] = std::move(*composition);
  report["identity"] = manifest.identity.to_json();
  std::string line;
  write_json(report, line);
  line.push_back('\n');
  if (!write_all(STDOUT_FILENO, line)) exit_with_report("AUTHORITY_ERROR: " + os_error_text(errno), 1);
}

}  // namespace vk
