// The request loop over a tool server (support/fake_tool_server.hpp), fed a
// stream through temporary files, as the transport tests drive it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "mcp/profile.hpp"
#include "support/fake_tool_server.hpp"
#include "transport_stdio/transport_stdio.hpp"

namespace vk::testing_support {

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
