// The catalogue vocabulary's namespace, shared by the catalogue query and the
// long form of the executor protocol.
#pragma once

#include <string_view>

namespace vk::semantic_authority::fuseki_backend {

/// Namespace IRI of the service catalogue vocabulary (prefix `vkservice:`).
inline constexpr std::string_view kServiceNamespace = "https://vellumark.dev/ns/service#";

}  // namespace vk::semantic_authority::fuseki_backend
