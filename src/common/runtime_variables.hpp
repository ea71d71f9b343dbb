// The environment variables through which start-up hands the runtime's
// locations, taken from its manifest, to the catalogue backend and to every
// child the backend starts.
#pragma once

namespace vk {

/// The variable that carries the catalogue's SPARQL query endpoint.
inline constexpr const char* kFusekiQueryEndpointVariable = "VELLUMARK_FUSEKI_QUERY_ENDPOINT";
/// The variable that carries the canonical service source root.
inline constexpr const char* kRuntimeSourceRootVariable = "VELLUMARK_RUNTIME_SOURCE_ROOT";
/// The variable that carries the canonical Python interpreter.
inline constexpr const char* kPythonExecutableVariable = "VELLUMARK_PYTHON_EXECUTABLE";

}  // namespace vk
