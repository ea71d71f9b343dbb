/*
 * Gathers every start-up environment variable into StartupVariables in one pass, then turns the
 * texts into ServingChoices using the parser each module supplies for its own variables.
 * read_startup_variables only copies texts and judges nothing. serving_choices checks them in a
 * fixed order and returns the first refusal through VK_TRY. The transport is settled first because
 * both the profile and the authorization-server check depend on it.
 */
#include "main/config.hpp"

#include <cstdlib>
#include <string_view>

#include "common/try.hpp"
#include "identity/runtime_manifest.hpp"

namespace vk {
namespace {

// An unset variable gives nullopt, while a set but empty one gives an empty string, so callers can
// tell the two apart. The text is copied at once, so later changes to the environment do not
// affect it.
std::optional<std::string> variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

StartupVariables read_startup_variables() {
  namespace fuseki = semantic_authority::fuseki_backend;
  StartupVariables variables;
  variables.transport = variable(http::kTransportVariable);
  variables.mcp_profile = variable(kMcpProfileVariable);
  variables.request_log = variable(kRequestLogVariable);
  variables.containment = variable(kContainmentVariable);
  variables.runtime_manifest = variable(kRuntimeManifestVariable);
  // LISTEN_PID and LISTEN_FDS are read by their literal names instead of through a module
  // constant.
  variables.listen_pid = variable("LISTEN_PID");
  variables.listen_fds = variable("LISTEN_FDS");

  auto& backend = variables.backend;
  backend.catalogue_query = variable(fuseki::kCatalogueQueryVariable);
  backend.executor_timeout = variable(fuseki::kExecutorTimeoutVariable);
  backend.executor_max_output = variable(fuseki::kExecutorMaxOutputVariable);
  backend.catalogue_timeout = variable(fuseki::kCatalogueTimeoutVariable);
  backend.catalogue_max_bytes = variable(fuseki::kCatalogueMaxBytesVariable);

  auto& served = variables.http;
  served.port = variable(http::kPortVariable);
  served.workers = variable(http::kWorkersVariable);
  served.queue = variable(http::kQueueVariable);
  served.max_body_bytes = variable(http::kMaxBodyBytesVariable);
  served.max_connections = variable(http::kMaxConnectionsVariable);
  served.max_connections_per_address = variable(http::kMaxConnectionsPerAddressVariable);
  served.max_buffered_bytes = variable(http::kMaxBufferedBytesVariable);
  served.idle_seconds = variable(http::kIdleSecondsVariable);
  served.header_seconds = variable(http::kHeaderSecondsVariable);
  served.shutdown_seconds = variable(http::kShutdownSecondsVariable);
  served.allowed_origins = variable(http::kAllowedOriginsVariable);
  served.allowed_hosts = variable(http::kAllowedHostsVariable);
  served.token_file = variable(http::kTokenFileVariable);
  served.metrics = variable(http::kMetricsVariable);

  auto& authorization = variables.oauth;
  authorization.issuer = variable(oauth::kIssuerVariable);
  authorization.resource = variable(oauth::kResourceVariable);
  authorization.scopes = variable(oauth::kScopesVariable);
  authorization.jwks_url = variable(oauth::kJwksUrlVariable);
  return variables;
}

std::expected<os::Containment, ServerError> containment_from_text(std::optional<std::string_view> value) {
  // Empty counts as unset: `VELLUMARK_EXECUTOR_CONTAINMENT=` yields Namespace just as leaving it
  // out does.
  if (!value || value->empty()) return os::Containment::Namespace;
  // Any name os::containment_from_name does not recognise falls through to a refusal coded
  // StdioGatewayIneligible.
  if (const auto named = os::containment_from_name(*value)) return *named;
  return std::unexpected(
      ServerError(ServerErrorCode::StdioGatewayIneligible,
                  std::string(kContainmentVariable) + R"( must be "namespace", "tracked" or unset)"));
}

std::expected<ServingChoices, ServerError> serving_choices(const StartupVariables& variables, LogLines& log_lines) {
  ServingChoices choices;
  // Each VK_TRY returns the refusal from serving_choices at once, so later variables are not
  // checked.
  choices.transport = VK_TRY(http::transport_from_text(variables.transport));
  // Over HTTP the profile is always the standard one.
  choices.profile = choices.transport == http::Transport::Http ? McpProfile::Standard
                                                               : VK_TRY(mcp_profile_from_text(variables.mcp_profile));
  // The request log is given log_lines to write into; per the header's contract, log_lines must
  // outlive it.
  choices.log = VK_TRY(RequestLog::from_setting(variables.request_log, log_lines));
  choices.containment = VK_TRY(containment_from_text(variables.containment));
  // The second argument says whether HTTP is the transport, and oauth_settings_from_variables uses
  // it to decide what to accept.
  choices.oauth =
      VK_TRY(oauth::oauth_settings_from_variables(variables.oauth, choices.transport == http::Transport::Http));
  return choices;
}

}  // namespace vk
