// Signing keys made for a test with the JOSE library, and tokens signed with
// them, so that the token check meets real signatures.
#pragma once

extern "C" {
#include <jose/jose.h>
}

#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace vk::oauth::testing {

struct JsonDecref {
  void operator()(json_t* value) const noexcept { json_decref(value); }
};
using JsonHandle = std::unique_ptr<json_t, JsonDecref>;

inline Json to_value(const json_t* value) {
  char* text = json_dumps(value, JSON_COMPACT);
  Json parsed = Json::parse(text);
  free(text);  // NOLINT: the library's allocation
  return parsed;
}

inline JsonHandle from_value(const Json& value) {
  const std::string text = to_json_text(value);
  return JsonHandle(json_loadb(text.data(), text.size(), 0, nullptr));
}

inline std::string base64url(std::string_view bytes) {
  const std::size_t size = jose_b64_enc_buf(bytes.data(), bytes.size(), nullptr, 0);
  std::string text(size, '\0');
  jose_b64_enc_buf(bytes.data(), bytes.size(), text.data(), text.size());
  return text;
}

/// A private key for `alg`, named `kid`.
struct SigningKey {
  JsonHandle jwk;
  SigningKey(const char* alg, const char* kid) : jwk(json_pack("{s:s}", "alg", alg)) {
    jose_jwk_gen(nullptr, jwk.get());
    json_object_set_new(jwk.get(), "kid", json_string(kid));
  }
  /// The public half, as a key set lists it.
  [[nodiscard]] Json public_jwk() const {
    const JsonHandle copy(json_deep_copy(jwk.get()));
    jose_jwk_pub(nullptr, copy.get());
    return to_value(copy.get());
  }
};

/// The compact token of `claims` under `header`, signed with `jwk`.
inline std::string sign(const Json& header, const Json& claims, json_t* jwk) {
  const std::string payload = base64url(to_json_text(claims));
  const JsonHandle jws(json_pack("{s:s}", "payload", payload.c_str()));
  const JsonHandle sig(json_pack("{s:O}", "protected", from_value(header).get()));
  if (!jose_jws_sig(nullptr, jws.get(), sig.get(), jwk)) return "signing failed";
  const Json flat = to_value(jws.get());
  return flat["protected"].get<std::string>() + "." + payload + "." + flat["signature"].get<std::string>();
}

/// A key set document listing `keys`.
inline std::string key_set(std::initializer_list<Json> keys) {
  Json document = Json::object();
  document["keys"] = Json::array();
  for (const Json& key : keys) document["keys"].push_back(key);
  return to_json_text(document);
}

}  // namespace vk::oauth::testing
