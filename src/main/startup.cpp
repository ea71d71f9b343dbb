/*
 * Builds the tool server to be served from the runtime manifest and the backend variables, and
 * produces the JSON report of the installed-runtime preflight. prepare_server runs its steps in
 * order (load the manifest, apply the readiness gate, check the backend choices, export the
 * environment, build the backend) and stops at the first failure. Each error is turned into the
 * one-line text a StartupFailure carries, and report_line shapes any such text for output.
 */
#include "main/startup.hpp"

#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "common/text.hpp"
#include "identity/runtime_manifest.hpp"
#include "semantic_authority/fuseki_backend/fuseki_backend.hpp"
#include "gateway/tool_server.hpp"

namespace vk {
namespace {

// Wraps the report text so each step can return the failure straight into its std::expected
// result.
std::unexpected<StartupFailure> failure(std::string report) {
  return std::unexpected(StartupFailure{std::move(report)});
}

}  // namespace

std::string report_line(std::string_view text) {
  // With every control character escaped, a newline inside text cannot start a second line, so the
  // result holds exactly one line feed, at the end.
  std::string line = escape_control_characters(text);
  line.push_back('\n');
  return line;
}

std::expected<PreparedServer, StartupFailure> prepare_server(
    std::optional<std::string_view> manifest_pointer,
    const semantic_authority::fuseki_backend::BackendVariables& backend,
    const semantic_authority::fuseki_backend::BackendDefaults& defaults) {
  auto manifest = RuntimeManifest::from_pointer(manifest_pointer);
  if (!manifest) return failure(manifest.error().to_string());
  // Readiness is checked before the backend variables, so an unready manifest is reported even
  // when those variables are also bad.
  if (auto ready = manifest->require_ready_stdio_gateway(); !ready) return failure(ready.error().to_string());
  auto choices = semantic_authority::fuseki_backend::backend_choices_from_texts(backend, defaults);
  if (!choices) {
    // A refused backend text becomes StdioGatewayIneligible, carrying the backend's own detail.
    return failure(ServerError(ServerErrorCode::StdioGatewayIneligible, choices.error().detail).to_string());
  }
  // The backend takes the endpoint the children are handed.
  manifest->configure_semantic_authority_environment();
  auto authority =
      semantic_authority::semantic_authority_over(manifest->composition.fuseki_query_endpoint, std::move(*choices));
  // The authority's error code is put in front of its text.
  if (!authority) return failure(std::string(authority.error().code()) + ": " + authority.error().to_string());
  using Authority = semantic_authority::BackendSemanticAuthority<semantic_authority::fuseki_backend::FusekiBackend>;
  // The identity and public_gateway_host are moved out of the manifest, which is not used after
  // this.
  return PreparedServer{
      std::make_unique<ServiceMcpServer<Authority>>(std::move(*authority), std::move(manifest->identity)),
      std::move(manifest->public_gateway_host)};
}

std::expected<std::string, StartupFailure> installed_runtime_report(std::optional<std::string_view> manifest_pointer) {
  const auto manifest = RuntimeManifest::from_pointer(manifest_pointer);
  if (!manifest) return failure(manifest.error().to_string());
  // Only a manifest whose runtime id is exactly "production" passes the preflight.
  if (manifest->identity.runtime_id() != "production") {
    return failure("installed-runtime preflight requires a production manifest");
  }
  auto composition = manifest->composition.to_json();
  if (!composition) return failure(composition.error().to_string());
  Json report = Json::object();
  report["composition"] = std::move(*composition);
  report["identity"] = manifest->identity.to_json();
  std::string line;
  // write_json appends the compact object to line, and the line feed ends the single line.
  write_json(report, line);
  line.push_back('\n');
  return line;
}

}  // namespace vk
