// The operator's configuration: every environment variable that configures
// the server is read here, once, before anything is served, and handed down
// as plain values. Each module checks the text of its own variables, so its
// refusals read the same wherever it is used; start-up checks them in a fixed
// order and reports the first refusal.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "common/log_lines.hpp"
#include "mcp/profile.hpp"
#include "mcp/request_log.hpp"
#include "oauth/settings.hpp"
#include "os/child_process.hpp"
#include "semantic_authority/fuseki_backend/fuseki_backend.hpp"
#include "transport_http/settings.hpp"

namespace vk {

/// The variable that chooses how service runs are contained.
inline constexpr const char* kContainmentVariable = "VELLUMARK_EXECUTOR_CONTAINMENT";

/// The texts of the start-up variables as the environment held them; nothing
/// where a variable is unset.
struct StartupVariables {
  std::optional<std::string> transport;         ///< VELLUMARK_TRANSPORT
  std::optional<std::string> mcp_profile;       ///< VELLUMARK_MCP_PROFILE
  std::optional<std::string> request_log;       ///< VELLUMARK_LOG
  std::optional<std::string> containment;       ///< VELLUMARK_EXECUTOR_CONTAINMENT
  std::optional<std::string> runtime_manifest;  ///< VELLUMARK_RUNTIME_MANIFEST
  std::optional<std::string> listen_pid;        ///< LISTEN_PID: who a service manager passed sockets to
  std::optional<std::string> listen_fds;        ///< LISTEN_FDS: how many it passed
  semantic_authority::fuseki_backend::BackendVariables backend;
  http::HttpVariables http;
  oauth::OAuthVariables oauth;
};

/// Every start-up variable, read from the process's environment.
[[nodiscard]] StartupVariables read_startup_variables();

/// What start-up settles before the manifest is read: the transport, the wire
/// profile, the request log and how runs are to be contained.
struct ServingChoices {
  http::Transport transport = http::Transport::Stdio;
  McpProfile profile = McpProfile::Default;  ///< always Standard over HTTP
  std::optional<RequestLog> log;             ///< none: requests are not logged
  os::Containment containment = os::Containment::Namespace;
  /// The authorization server whose tokens the HTTP endpoint accepts; none: only static tokens.
  std::optional<oauth::OAuthSettings> oauth;
};

/// The choices `variables` make, checked in this order: transport, profile
/// (over standard input and output only), request log (writing into
/// `log_lines`, which outlives it), containment, the authorization server
/// (refused over standard input and output); the first refusal,
/// STDIO_GATEWAY_INELIGIBLE naming its variable.
[[nodiscard]] std::expected<ServingChoices, ServerError> serving_choices(const StartupVariables& variables,
                                                                         LogLines& log_lines);

/// The containment `value` (VELLUMARK_EXECUTOR_CONTAINMENT's text) asks for:
/// namespaces when unset or empty.
[[nodiscard]] std::expected<os::Containment, ServerError> containment_from_text(std::optional<std::string_view> value);

}  // namespace vk
