/*
 * Reads, picks a key for and judges the access tokens this endpoint is offered, in the order a
 * caller uses them: read_token, pick_key, verify_signature, check_claims. read_token splits the
 * compact text, decodes the header and payload to JSON objects and refuses algorithms off the
 * list. pick_key chooses one Jwk from a set parse_key_set built, and verify_signature hands the
 * three raw parts and that key's JSON text to the JOSE library. Only then does check_claims judge
 * issuer, audience, times and scopes. The part views of a SignedToken point into the caller's
 * compact text, which must outlive the token until its signature is checked.
 */
#include "oauth/token.hpp"

// The library's headers declare C functions without saying so to C++.
extern "C" {
#include <jose/jose.h>
}

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdint>
#include <memory>

#include "common/json_reader.hpp"

namespace vk::oauth {
namespace {

// No HMAC algorithm and no "none" is here, so read_token refuses such a token with Algorithm.
constexpr std::array<std::string_view, 6> kAlgorithms{"RS256", "RS384", "RS512", "PS256", "ES256", "ES384"};

// Releases each library value on every return path of verify_signature.
struct JsonDecref {
  void operator()(json_t* value) const noexcept { json_decref(value); }
};
using JsonHandle = std::unique_ptr<json_t, JsonDecref>;

struct CfgDecref {
  void operator()(jose_cfg_t* cfg) const noexcept { jose_cfg_decref(cfg); }
};

// The library reports failures on standard error unless told otherwise; a
// refused token is the caller's to report.
void say_nothing(void*, const char*, int, std::uint64_t, const char*, va_list) {}

// Only the unpadded base64url alphabet passes, so "=" padding and the standard "+" and "/" are
// refused before the library sees the text.
bool base64url_text(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The bytes `part` encodes; nothing when it is not unpadded base64url.
std::optional<std::string> decode(std::string_view part) {
  // An empty part is refused, so a token with an empty signature part is Malformed.
  if (part.empty() || !base64url_text(part)) return std::nullopt;
  // A first call with no buffer asks for the decoded size; SIZE_MAX is taken as failure, and the
  // second call must fill exactly that many bytes.
  const std::size_t size = jose_b64_dec_buf(part.data(), part.size(), nullptr, 0);
  if (size == SIZE_MAX) return std::nullopt;
  std::string bytes(size, '\0');
  if (jose_b64_dec_buf(part.data(), part.size(), bytes.data(), bytes.size()) != size) return std::nullopt;
  return bytes;
}

// The JSON object `part` encodes; nothing otherwise.
std::optional<Json> decode_object(std::string_view part) {
  const auto bytes = decode(part);
  if (!bytes) return std::nullopt;
  auto value = parse_json(*bytes);
  // JSON that parses to an array, string or number is refused like text that does not parse.
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// A member of the wrong type is treated as absent.
std::optional<std::string> string_member(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Whether a key of type `key` (and curve) may verify `alg`.
bool fits(const Jwk& key, std::string_view alg) {
  // RS and PS both need an RSA key; EC keys must also match the curve, so an EC key with no "crv"
  // (kept as "") fits nothing.
  if (alg.starts_with("RS") || alg.starts_with("PS")) return key.kty == "RSA";
  if (alg == "ES256") return key.kty == "EC" && key.crv == "P-256";
  if (alg == "ES384") return key.kty == "EC" && key.crv == "P-384";
  return false;
}

// Whether `key` is meant for signatures by `alg`, as far as it says.
bool usable_for(const Jwk& key, std::string_view alg) {
  // An absent "use" or "alg" restricts nothing; a stated one must match exactly, so a key saying
  // RS256 cannot verify an RS384 token.
  return (!key.use || *key.use == "sig") && (!key.alg || *key.alg == alg) && fits(key, alg);
}

bool audience_names(const Json& audience, std::string_view resource) {
  // A string "aud" must equal the resource whole; in an array any string entry may; any other type
  // never names it.
  if (audience.is_string()) return audience.get_ref<const std::string&>() == resource;
  if (!audience.is_array()) return false;
  return std::ranges::any_of(audience, [&](const Json& entry) {
    return entry.is_string() && entry.get_ref<const std::string&>() == resource;
  });
}

// Splits on single spaces and skips empty words: "a  b " gives "a" and "b". Tabs are not
// separators.
void add_words(std::string_view text, std::vector<std::string>& out) {
  while (!text.empty()) {
    const auto space = text.find(' ');
    if (space != 0) out.emplace_back(text.substr(0, space));
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  }
}

// The scopes "scope" and "scp" grant.
std::vector<std::string> granted_scopes(const Json& claims) {
  // Scopes from both claims are merged; duplicates are kept, as only membership is asked later.
  std::vector<std::string> scopes;
  if (const auto scope = string_member(claims, "scope")) add_words(*scope, scopes);
  if (const auto scp = claims.find("scp"); scp != claims.end()) {
    if (scp->is_string()) add_words(scp->get_ref<const std::string&>(), scopes);
    if (scp->is_array()) {
      for (const Json& entry : *scp) {
        if (entry.is_string()) scopes.push_back(entry.get<std::string>());
      }
    }
  }
  return scopes;
}

// The time of a numeric date claim in seconds; nothing when absent or not a number.
std::optional<double> seconds_claim(const Json& claims, const char* name) {
  const auto found = claims.find(name);
  if (found == claims.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

// "exp" present and not past, "nbf" (when present) not ahead, both with the skew.
std::expected<void, Refusal> check_times(const Json& claims, std::chrono::seconds skew,
                                         std::chrono::system_clock::time_point now) {
  // Now as fractional seconds, with the skew granted on both sides: with "exp" 1000 and a
  // 60-second skew, 1060 passes and 1060.5 is Expired.
  const double at = std::chrono::duration<double>(now.time_since_epoch()).count();
  const auto leeway = static_cast<double>(skew.count());
  const auto expiry = seconds_claim(claims, "exp");
  if (!expiry) return std::unexpected(Refusal::Malformed);
  if (at > *expiry + leeway) return std::unexpected(Refusal::Expired);
  // An "nbf" that is present but not a number is Malformed, unlike one that is absent.
  if (claims.contains("nbf")) {
    const auto start = seconds_claim(claims, "nbf");
    if (!start) return std::unexpected(Refusal::Malformed);
    if (*start > at + leeway) return std::unexpected(Refusal::NotYetValid);
  }
  return {};
}

std::expected<std::vector<Jwk>, std::string> keys_of(const Json& document) {
  // find is only called on an object; anything else is refused as a whole.
  const auto keys = document.is_object() ? document.find("keys") : document.end();
  if (!document.is_object() || keys == document.end() || !keys->is_array()) {
    return std::unexpected(std::string("the key set is not a JSON object with a \"keys\" array"));
  }
  std::vector<Jwk> out;
  for (const Json& entry : *keys) {
    // Entries that are not objects or lack a string "kty" are dropped silently rather than failing
    // the set.
    if (!entry.is_object()) continue;
    auto kty = string_member(entry, "kty");
    if (!kty) continue;
    out.push_back(Jwk{string_member(entry, "kid"), std::move(*kty), string_member(entry, "crv").value_or(""),
                      string_member(entry, "alg"), string_member(entry, "use"), to_json_text(entry)});
  }
  return out;
}

}  // namespace

std::expected<std::vector<Jwk>, std::string> parse_key_set(std::string_view document) {
  auto parsed = parse_json(document);
  if (!parsed) return std::unexpected(std::string("the key set is not JSON: ") + parsed.error().to_string());
  return keys_of(*parsed);
}

std::expected<SignedToken, Refusal> read_token(std::string_view compact) {
  // Size is checked before any splitting or decoding.
  if (compact.size() > kMaxTokenBytes) return std::unexpected(Refusal::Malformed);
  const auto first = compact.find('.');
  const auto second = first == std::string_view::npos ? first : compact.find('.', first + 1);
  // Exactly two dots are required: "a.b" and "a.b.c.d" are both Malformed.
  if (second == std::string_view::npos || compact.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(Refusal::Malformed);
  }
  SignedToken token;
  token.protected_part = compact.substr(0, first);
  token.payload_part = compact.substr(first + 1, second - first - 1);
  token.signature_part = compact.substr(second + 1);
  // The header first: an unsigned token ("none") is told by its algorithm.
  auto header = decode_object(token.protected_part);
  // Extensions the header says must be understood are not.
  if (!header || header->contains("crit")) return std::unexpected(Refusal::Malformed);
  auto alg = string_member(*header, "alg");
  // A missing or non-string "alg" is an Algorithm refusal, not Malformed.
  if (!alg || std::ranges::find(kAlgorithms, *alg) == kAlgorithms.end()) return std::unexpected(Refusal::Algorithm);
  // A "kid" that is present but not a string is Malformed; an absent one leaves kid empty.
  if (header->contains("kid")) {
    token.kid = string_member(*header, "kid");
    if (!token.kid) return std::unexpected(Refusal::Malformed);
  }
  auto claims = decode_object(token.payload_part);
  // The signature is only checked to decode here; whether it is right is left to verify_signature.
  if (!claims || !decode(token.signature_part)) return std::unexpected(Refusal::Malformed);
  token.alg = std::move(*alg);
  token.claims = std::move(*claims);
  return token;
}

std::expected<const Jwk*, Refusal> pick_key(const SignedToken& token, const std::vector<Jwk>& keys) {
  if (token.kid) {
    // The first key with an equal kid is taken; if it does not suit the algorithm, no other key is
    // tried.
    const auto named = std::ranges::find_if(keys, [&](const Jwk& key) { return key.kid == token.kid; });
    if (named == keys.end()) return std::unexpected(Refusal::UnknownKey);
    if (!usable_for(*named, token.alg)) return std::unexpected(Refusal::Algorithm);
    return &*named;
  }
  // Without a kid exactly one usable key must exist: none or two or more are both UnknownKey.
  const Jwk* only = nullptr;
  for (const Jwk& key : keys) {
    if (!usable_for(key, token.alg)) continue;
    if (only != nullptr) return std::unexpected(Refusal::UnknownKey);
    only = &key;
  }
  if (only == nullptr) return std::unexpected(Refusal::UnknownKey);
  return only;
}

std::expected<void, Refusal> verify_signature(const SignedToken& token, const Jwk& key) {
  // A handle the library cannot make (out of memory) verifies nothing.
  const std::unique_ptr<jose_cfg_t, CfgDecref> cfg(jose_cfg());
  if (!cfg) return std::unexpected(Refusal::Signature);
  jose_cfg_set_err_func(cfg.get(), &say_nothing, nullptr);
  const JsonHandle jwk(json_loadb(key.text.data(), key.text.size(), 0, nullptr));
  // The "s%" form takes pointer and length, as the part views are not NUL-terminated.
  const JsonHandle jws(json_pack("{s:s%,s:s%,s:s%}", "protected", token.protected_part.data(),
                                 token.protected_part.size(), "payload", token.payload_part.data(),
                                 token.payload_part.size(), "signature", token.signature_part.data(),
                                 token.signature_part.size()));
  // A key text the library cannot parse counts as a failed signature.
  if (!jwk || !jws) return std::unexpected(Refusal::Signature);
  if (!jose_jws_ver(cfg.get(), jws.get(), nullptr, jwk.get(), false)) return std::unexpected(Refusal::Signature);
  return {};
}

std::expected<Grant, Refusal> check_claims(const Json& claims, const TokenRules& rules,
                                           std::chrono::system_clock::time_point now) {
  // An absent or non-string "iss" gives nothing, which never equals the issuer.
  if (string_member(claims, "iss") != rules.issuer) return std::unexpected(Refusal::Issuer);
  const auto audience = claims.find("aud");
  if (audience == claims.end() || !audience_names(*audience, rules.resource)) {
    return std::unexpected(Refusal::Audience);
  }
  // Checks run issuer, audience, times, scopes; the first failure decides the refusal.
  if (auto times = check_times(claims, rules.skew, now); !times) return std::unexpected(times.error());
  Grant grant;
  grant.scopes = granted_scopes(claims);
  // With no needed scopes every token passes this step.
  for (const std::string& needed : rules.scopes) {
    if (std::ranges::find(grant.scopes, needed) == grant.scopes.end()) return std::unexpected(Refusal::Scope);
  }
  // The first non-empty of these wins; when none is present the principal stays empty.
  for (const char* name : {"client_id", "azp", "sub"}) {
    if (auto principal = string_member(claims, name); principal && !principal->empty()) {
      grant.principal = std::move(*principal);
      break;
    }
  }
  return grant;
}

}  // namespace vk::oauth
