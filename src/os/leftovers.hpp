// Ending what a tracked run left behind once its child has exited or been
// killed: the processes it started, told apart by the run's marker, process
// group and session.
#pragma once

#include <sys/types.h>

#include <string>

#include "os/run_registry.hpp"

namespace vk::os {

/// How long a killed child, or a run's killed leftovers, are waited for
/// before they are left behind.
inline constexpr int kReapLimitMs = 10000;

/// Kills and reaps the leftovers of the run holding `slot`, whose child
/// `child` (still unreaped, so its pid, group and session ids cannot be
/// reused) carried `marker`.
///
/// A tracked run's leftovers are the server's descendants (the server is a
/// child subreaper, so orphans stay below it) that
///   - carry the run's marker in the environment they were started with, or
///   - are in the process group or the session named after the run's child,
///     or
///   - were killed by an earlier pass of this sweep (zombies show no
///     environment).
/// The subtrees under the other runs' live children are never entered: all
/// of a live child's descendants are its run's. A process that both dropped
/// the marker and left the run's group and session cannot be told from one
/// the server did not start (a process of the host's, inherited across exec,
/// or something such a process started), and is left alone: only a contained
/// run catches it.
///
/// Leftovers are killed pass after pass (a process may fork while being
/// killed, and a killed parent hands its children to the server) until a pass
/// finds none alive, or kReapLimitMs has passed; those handed to the server
/// are reaped by pid, so no other run's child is ever waited for here.
void sweep_leftovers(const RunSlot& slot, pid_t child, const std::string& marker);

}  // namespace vk::os
