// The request loop over a tool server whose answers a test sets, fed a stream
// through temporary files, as the transport tests drive it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "identity/identity.hpp"
#include "semantic_authority/model.hpp"
#include "mcp/dispatch.hpp"
#include "error/error.hpp"
#include "mcp/profile.hpp"
#include "transport_stdio/transport_stdio.hpp"

namespace vk::testing_support {

/// The identity every FakeToolServer serves, as "runtime/identity" answers it.
inline const std::string kIdentity =
    R"({"environment_kind":"development","release_version":null,"runtime_id":"development","runtime_version":"1.0.0","semantic_revision":"rev-1"})";

/// A tool server with the identity above, the tools it is given, and calls
/// answered by the function it is given. It records the name of every call.
class FakeToolServer : public ToolServer {
 public:
  using Call = std::function<std::expected<semantic_authority::ToolResult, ServerError>(const std::string& name,
                                                                                        Json arguments)>;

  FakeToolServer(std::vector<McpTool> tools, Call call)
      : identity_(*RuntimeIdentity::create("development", "development", "1.0.0", std::nullopt, "rev-1")),
        tools_(std::move(tools)),
        call_(std::move(call)) {}

  std::expected<std::vector<McpTool>, ServerError> list_tools(semantic_authority::RequestTrace* /*trace*/,
                                                              const CancelWatch* /*cancel*/) const override {
    if (fail_listing) return std::unexpected(ServerError(ServerErrorCode::AuthorityError, "backend error: down"));
    return tools_;
  }

  std::expected<semantic_authority::ToolResult, ServerError> call_tool(const std::string& name, Json arguments,
                                                                       semantic_authority::RequestTrace* /*trace*/,
                                                                       const CancelWatch* /*cancel*/) const override {
    calls.push_back(name);
    return call_(name, std::move(arguments));
  }

  const RuntimeIdentity& identity() const override { return identity_; }

  /// Listing fails with AUTHORITY_ERROR "backend error: down".
  bool fail_listing = false;
  mutable std::vector<std::string> calls;

 private:
  RuntimeIdentity identity_;
  std::vector<McpTool> tools_;
  Call call_;
};

/// How serving a stream ended, and what it wrote.
struct Session {
  std::expected<void, ServerError> outcome;
  std::string output;
};

/// Serves `input` with a temporary file as output; without a profile, the
/// loop is called without naming one.
inline Session serve(const ToolServer& server, const std::string& input,
                     std::optional<McpProfile> profile = std::nullopt) {
  FILE* in = std::tmpfile();
  FILE* out = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), in);
  std::fflush(in);
  std::rewind(in);
  Session session{profile ? serve_json_lines(server, fileno(in), fileno(out), *profile)
                          : serve_json_lines(server, fileno(in), fileno(out)),
                  {}};
  std::rewind(out);
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) session.output.append(buffer, n);
  std::fclose(in);
  std::fclose(out);
  return session;
}

/// Serves `input` into a pipe whose reading end is already closed (SIGPIPE
/// ignored, so the write fails instead of ending the test).
inline std::expected<void, ServerError> serve_into_closed_pipe(const ToolServer& server, const std::string& input,
                                                               McpProfile profile) {
  std::signal(SIGPIPE, SIG_IGN);
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  ::close(pipe_ends[0]);
  FILE* in = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), in);
  std::fflush(in);
  std::rewind(in);
  auto outcome = serve_json_lines(server, fileno(in), pipe_ends[1], profile);
  ::close(pipe_ends[1]);
  std::fclose(in);
  return outcome;
}

/// Serves from a directory, which opens but cannot be read.
inline std::expected<void, ServerError> serve_from_directory(const ToolServer& server, McpProfile profile) {
  const int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto outcome = serve_json_lines(server, directory, STDOUT_FILENO, profile);
  ::close(directory);
  return outcome;
}

}  // namespace vk::testing_support
