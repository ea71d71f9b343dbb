// What one request is and what came of it: the methods, the eras, the tool
// surface requests are served from, and the outcome record a request
// becomes, which a profile then renders and the request log reads.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/cancel.hpp"
#include "common/json.hpp"
#include "error/error.hpp"
#include "identity/identity.hpp"
#include "mcp/model.hpp"
#include "semantic_authority/model.hpp"
#include "semantic_authority/request_trace.hpp"

namespace vk {

/// The methods the server knows, by name.
enum class Method {
  ToolsList,        ///< "tools/list"
  ToolsCall,        ///< "tools/call"
  RuntimeIdentity,  ///< "runtime/identity"
  VerifiedRequest,  ///< "runtime/verified-request"
  Initialize,       ///< "initialize" (standard profile, legacy era)
  Ping,             ///< "ping" (standard profile, legacy era)
  Discover,         ///< "server/discover" (standard profile, current era)
};

/// Which MCP revision a standard-profile request speaks: the legacy ones,
/// opened by "initialize" or by nothing, or the stateless current one, whose
/// every request carries the protocol version in params._meta.
enum class Era { Legacy, Current };

/// The per-request members of the current era, under params._meta.
inline constexpr const char* kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr const char* kClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
inline constexpr const char* kClientInfoKey = "io.modelcontextprotocol/clientInfo";
/// Where a current-era result names the server, under its "_meta".
inline constexpr const char* kServerInfoKey = "io.modelcontextprotocol/serverInfo";
/// The current-era revisions we serve; the list server/discover offers and an
/// unsupported version's error names.
inline constexpr std::string_view kCurrentProtocolVersions[] = {"2026-07-28"};

/// The tool surface requests are served from; implemented by ServiceMcpServer.
class ToolServer {
 public:
  virtual ~ToolServer() = default;
  /// The tools in listing order, or the error to answer with; `trace` (may be
  /// null) gathers the store's time; `cancel` (may be null) abandons the
  /// store query when the request is cancelled.
  [[nodiscard]] virtual std::expected<std::vector<McpTool>, ServerError> list_tools(
      semantic_authority::RequestTrace* trace, const CancelWatch* cancel) const = 0;
  /// Runs one tool; `arguments` may be any JSON value; `trace` (may be null)
  /// gathers the store's and the executor's time and the operation resolved;
  /// `cancel` (may be null) abandons the store query or stops the run when
  /// the request is cancelled.
  [[nodiscard]] virtual std::expected<semantic_authority::ToolResult, ServerError> call_tool(
      const std::string& name, Json arguments, semantic_authority::RequestTrace* trace,
      const CancelWatch* cancel) const = 0;
  /// The identity of the runtime being served.
  [[nodiscard]] virtual const RuntimeIdentity& identity() const = 0;
};

/// Why a request was not answered with a result.
enum class FailureKind {
  InvalidRequest,   ///< not an object with a string method (standard profile)
  MethodNotServed,  ///< a method this profile does not serve
  BadParams,        ///< a fault in the params: an unknown tool, a refused verified request
  Internal,         ///< a failure of the server or its backends (a listing, memory)
  ToolFailure,      ///< a tool call that failed in a way the model can act on
  UnsupportedVersion,  ///< a current-era request naming a revision we do not serve
  BadEnvelope,      ///< a current-era envelope (params._meta) that is malformed or missing
};

struct RequestFailure {
  FailureKind kind;
  ServerError error;
  Json requested = nullptr;  ///< for UnsupportedVersion, the version asked for
};

/// A catalogue tool the standard profile leaves out of a listing, and why.
struct OmittedTool {
  std::string name;
  std::string_view reason;
};

/// What a successful request produced: the tools of a listing, the result of a
/// tool call, or any other result as JSON.
using RequestResult = std::variant<Json, std::vector<McpTool>, semantic_authority::ToolResult>;

/// One request and what came of it.
struct RequestOutcome {
  Json id;                            ///< the request's id; null when it has none
  bool notification = false;          ///< the request has no "id" member
  std::optional<std::string> method;  ///< the method, when it is a string
  /// Whether the tool layer was asked ("tools/list" or "tools/call", directly
  /// or inside a verified request), and for a call the tool's name.
  bool tool_method = false;
  std::optional<std::string> tool;
  Era era = Era::Legacy;
  /// Tools a standard-profile listing left out (names a host would refuse,
  /// names listed before).
  std::vector<OmittedTool> omitted_tools;
  /// The request was cancelled while it ran (or before): it gets no answer.
  bool cancelled = false;
  /// Nothing when the request was not acted on (a standard-profile notification).
  std::optional<std::expected<RequestResult, RequestFailure>> answer;
};

}  // namespace vk
