// Which key of the set a token is checked with.
#include "oauth/token.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vk::oauth {
namespace {

// Builds a Jwk from kid, kty, crv, alg and use in that order, with "{}" as the last field. By
// default crv is empty and alg and use are absent; the cases treat a key without alg as fitting
// any algorithm of its type.
Jwk key(std::optional<std::string> kid, std::string kty, std::string crv = "", std::optional<std::string> alg = {},
        std::optional<std::string> use = {}) {
  return Jwk{std::move(kid), std::move(kty), std::move(crv), std::move(alg), std::move(use), "{}"};
}

// The cases vary only the token's alg and kid, so every other SignedToken field keeps its default.
SignedToken token(std::string alg, std::optional<std::string> kid) {
  SignedToken made;
  made.alg = std::move(alg);
  made.kid = std::move(kid);
  return made;
}

TEST(PickKey, ByKidElseTheOnlyFittingKey) {
  // The set has two RSA keys (r2 bound to RS384), two EC keys on different curves (e2 marked
  // "enc"), and an OKP key with no kid. Without a kid, RS512 fits only r1, since r2 is bound to
  // RS384, so index 0 is picked. RS384 fits both, so it is refused.
  const std::vector<Jwk> set{key("r1", "RSA"), key("r2", "RSA", "", "RS384"), key("e1", "EC", "P-256"),
                             key("e2", "EC", "P-384", std::nullopt, "enc"), key(std::nullopt, "OKP", "Ed25519")};
  struct Case {
    const char* what;
    SignedToken token;
    std::optional<std::size_t> picked;  // index into the set
    // Read only when no key is expected.
    Refusal refusal = Refusal::UnknownKey;
  };
  // A kid that names a key which does not fit the algorithm is refused as Algorithm. An unknown
  // kid is refused as UnknownKey, and so is a missing kid with zero or several fitting keys. ES384
  // finds no key because e2 is P-384 but marked "enc".
  const Case cases[] = {
      {"kid names an RSA key", token("PS256", "r1"), 0},
      {"kid names an EC key of the curve", token("ES256", "e1"), 2},
      {"kid names a key of another type", token("RS256", "e1"), std::nullopt, Refusal::Algorithm},
      {"kid names a key of another curve", token("ES384", "e1"), std::nullopt, Refusal::Algorithm},
      {"kid names a key for another algorithm", token("RS256", "r2"), std::nullopt, Refusal::Algorithm},
      {"kid names an encryption key", token("ES384", "e2"), std::nullopt, Refusal::Algorithm},
      {"kid not in the set", token("RS256", "r3"), std::nullopt, Refusal::UnknownKey},
      {"no kid, one EC P-256 key", token("ES256", std::nullopt), 2},
      {"no kid, one RSA key for RS384 (the other is for any)", token("RS512", std::nullopt), 0},
      {"no kid, two RSA keys fit", token("RS384", std::nullopt), std::nullopt, Refusal::UnknownKey},
      {"no kid, no usable P-384 key", token("ES384", std::nullopt), std::nullopt, Refusal::UnknownKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto picked = pick_key(c.token, set);
    if (c.picked) {
      ASSERT_TRUE(picked.has_value());
      // Compares addresses, so pick_key must point into the given set rather than at a key of its
      // own.
      EXPECT_EQ(*picked, &set[*c.picked]);
    } else {
      ASSERT_FALSE(picked.has_value());
      EXPECT_EQ(picked.error(), c.refusal);
    }
  }
}

TEST(ParseKeySet, KeepsKeysWithATypeAndRefusesOtherDocuments) {
  // Of the four entries, the object without kty and the number 7 are dropped, and the two kept
  // keep their order.
  const auto keys = parse_key_set(
      R"({"keys":[{"kty":"RSA","kid":"a","n":"x","e":"AQAB","use":"sig"},{"kid":"no-type"},7,{"kty":"EC","crv":"P-256","alg":"ES256"}]})");
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 2U);
  EXPECT_EQ((*keys)[0].kid, "a");
  EXPECT_EQ((*keys)[0].use, "sig");
  EXPECT_EQ((*keys)[1].crv, "P-256");
  EXPECT_EQ((*keys)[1].alg, "ES256");
  EXPECT_FALSE((*keys)[1].kid.has_value());
  // An array at the top, a "keys" that is not an array, text that is not JSON, and an object
  // without "keys" are all refused outright, not read as an empty set.
  for (const char* document : {"[]", R"({"keys":{}})", "not json", "{}"}) {
    EXPECT_FALSE(parse_key_set(document).has_value()) << document;
  }
}

}  // namespace
}  // namespace vk::oauth
