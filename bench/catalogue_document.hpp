// A SPARQL JSON results document shaped like the store's answer to the
// catalogue query: five rows per operation (one per interface argument: two
// inputs, a parameter, two outputs), each also binding the operation's
// fields, its capability, one constraint and its execution affordance.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace vk::bench {

/// The results document for `operations` operations, as the store sends it.
inline std::string catalogue_result_text(std::size_t operations) {
  // Each row holds a role, a key and a required flag. Row r of every operation takes
  // kArguments[r], so each operation yields its five bindings in this order, with the flag written
  // as the literal text "true" or "false".
  static constexpr std::string_view kArguments[5][3] = {
      {"input", "text", "true"},    {"input", "locale", "false"},    {"parameter", "mode", "false"},
      {"output", "result", "true"}, {"output", "warnings", "false"},
  };
  // The three helpers wrap a value as a SPARQL JSON term object of type uri, literal or bnode.
  // Values are inserted as they stand, with no escaping, so a value must hold no quote or
  // backslash of its own.
  const auto uri = [](std::string_view value) { return "{\"type\":\"uri\",\"value\":\"" + std::string(value) + "\"}"; };
  const auto literal = [](std::string_view value) {
    return "{\"type\":\"literal\",\"value\":\"" + std::string(value) + "\"}";
  };
  const auto bnode = [](std::string_view value) {
    return "{\"type\":\"bnode\",\"value\":\"" + std::string(value) + "\"}";
  };

  // The head declares nineteen variables, but no row binds outputSchema or objectValue; SPARQL
  // JSON results may leave a declared variable unbound.
  std::string out =
      "{\"head\":{\"vars\":[\"operation\",\"toolName\",\"title\",\"description\",\"inputSchema\",\"outputSchema\","
      "\"capability\",\"constraint\",\"predicate\",\"objectValue\",\"literalValue\",\"interfaceArg\",\"argumentRole\","
      "\"argumentKey\",\"valueKind\",\"requiredFlag\",\"executorProtocol\",\"executorModule\",\"executorFunction\"]},"
      "\"results\":{\"bindings\":[";
  char id[24];
  for (std::size_t op = 0; op < operations; ++op) {
    // Zero-pads the index to six digits, so operation 42 becomes "000042", the name fake_server
    // resolves. Twenty-four bytes hold any std::size_t in decimal plus the terminator.
    std::snprintf(id, sizeof id, "%06zu", op);
    const std::string name(id);
    for (std::size_t row = 0; row < 5; ++row) {
      // A comma goes before every binding but the very first, so two operations give ten bindings
      // separated by nine commas.
      if (op > 0 || row > 0) out += ',';
      const auto& [role, key, required] = kArguments[row];
      out += "{\"operation\":" + uri("https://ironharbour.example/services/op-" + name);
      out += ",\"toolName\":" + literal("text_tool_" + name);
      out += ",\"title\":" + literal("Text tool " + name);
      out +=
          ",\"description\":" + literal("Transforms a text the way operation " + name + " does and reports warnings.");
      // The schema is JSON carried inside a literal string, so its quotes appear as escaped \" in
      // the document text.
      out +=
          ",\"inputSchema\":" +
          literal(
              "{\\\"type\\\":\\\"object\\\",\\\"properties\\\":{\\\"text\\\":{\\\"type\\\":\\\"string\\\"},"
              "\\\"locale\\\":{\\\"type\\\":\\\"string\\\"},\\\"mode\\\":{\\\"enum\\\":[\\\"fast\\\",\\\"exact\\\"]}},"
              "\\\"required\\\":[\\\"text\\\"]}");
      out += ",\"capability\":" + uri("https://ironharbour.example/ns/capability#text-tool-" + name);
      // The constraint node depends only on the operation, while interfaceArg also takes the row.
      // Operation 3's five rows share c000003 but carry a000003-0 to a000003-4.
      out += ",\"constraint\":" + bnode("c" + name);
      out += ",\"predicate\":" + uri("https://ironharbour.example/ns/text#unicodeAware");
      out += ",\"literalValue\":" + literal("true");
      out += ",\"interfaceArg\":" + bnode("a" + name + "-" + std::to_string(row));
      out += ",\"argumentRole\":" + literal(role);
      out += ",\"argumentKey\":" + literal(key);
      out += ",\"valueKind\":" + literal("json");
      out += ",\"requiredFlag\":" + literal(required);
      out += ",\"executorProtocol\":" + literal("PythonFunctionExecutorV1");
      out += ",\"executorModule\":" + literal("textkit");
      out += ",\"executorFunction\":" + literal("tool_" + name);
      out += '}';
    }
  }
  // Closes the bindings array, the results object and the document; with zero operations the
  // bindings array is empty.
  out += "]}}";
  return out;
}

}  // namespace vk::bench
