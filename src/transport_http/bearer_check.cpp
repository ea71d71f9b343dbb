/*
 * Maps each BearerRefusal to a fixed label text, so metric labels never come from client input.
 */
#include "transport_http/bearer_check.hpp"

namespace vk::http {

// KeysUnavailable is labelled "jwks_unavailable" rather than after its enumerator. The fallback
// return covers only values outside the eleven enumerators.
std::string_view bearer_refusal_name(BearerRefusal reason) noexcept {
  switch (reason) {
    case BearerRefusal::Missing: return "missing";
    case BearerRefusal::Malformed: return "malformed";
    case BearerRefusal::Algorithm: return "algorithm";
    case BearerRefusal::UnknownKey: return "unknown_key";
    case BearerRefusal::Signature: return "signature";
    case BearerRefusal::Issuer: return "issuer";
    case BearerRefusal::Audience: return "audience";
    case BearerRefusal::Expired: return "expired";
    case BearerRefusal::NotYetValid: return "not_yet_valid";
    case BearerRefusal::Scope: return "scope";
    case BearerRefusal::KeysUnavailable: return "jwks_unavailable";
  }
  return "missing";
}

}  // namespace vk::http
