#include <gtest/gtest.h>

#include <string_view>

#include "semantic_authority/fuseki_backend/catalogue_query.hpp"

namespace vk::semantic_authority::fuseki_backend {
namespace {

// Text that passes is written into a query as an IRI, so anything a store
// might refuse must fail here; the process tests send both kinds to the store.
TEST(PlainAbsoluteIri, AcceptsOnlyTheFormEveryStoreTakes) {
  const struct {
    std::string_view text;
    bool plain;
  } cases[] = {
      {"https://bench.example/ns/capability#op", true},
      {"urn:a:b:c", true},
      {"foo:", true},
      {"x+y.z-w:path", true},
      {"http://user:pw@host:8080/p;x%41?q=1&r#f/?:@", true},
      {"HTTP://HOST:/", true},
      {"mailto:a@b.example", true},
      {"", false},
      {"urn", false},
      {":x", false},
      {"1urn:x", false},
      {"ur n:x", false},
      {"urn:%zz", false},
      {"urn:x%4", false},
      {"urn:x%", false},
      {"urn:a b", false},
      {"urn:a\"b", false},
      {"urn:a<b>", false},
      {"urn:a{b}", false},
      {"urn:a|b^c`d\\e", false},
      {"urn:x#a#b", false},
      {"urn:\xc3\xa9", false},
      {"urn:a\nb", false},
      {"http://[::1]/", false},
      {"http://host:8o/", false},
      {"http:///path", false},
      {"http://a@b@c/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_plain_absolute_iri(c.text), c.plain) << c.text;
  }
}

}  // namespace
}  // namespace vk::semantic_authority::fuseki_backend
