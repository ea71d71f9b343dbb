// The two start-up stages the command line dispatches to: the serve
// preparation and the installed-runtime preflight.
#pragma once

#include <memory>

#include "transport_stdio/transport_stdio.hpp"

namespace vk {

/// Loads the runtime manifest, applies the readiness gate, exports the
/// service-layer environment and builds the server. On failure it writes the
/// report line to standard error and ends the process with status 1.
[[nodiscard]] std::unique_ptr<ToolServer> prepare_server();

/// Checks an installed production runtime and prints its composition and
/// identity as one JSON line. On failure it writes one line to standard error
/// and ends the process with status 1.
void run_installed_runtime_preflight();

/// Writes `line` and a line feed to standard error, then ends the process with
/// `status` without further clean-up.
[[noreturn]] void exit_with_report(const std::string& line, int status);

}  // namespace vk
