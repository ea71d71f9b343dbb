// The first steps of a service run's processes: code that runs in the
// server's memory, on a stack of its own, beside (or instead of) the server
// thread that started it. It makes raw system calls only, so that neither
// errno nor anything a sanitizer keeps in that memory changes, and is built
// without sanitizer instrumentation: a sanitizer's bookkeeping would run on
// the server thread's state from another process.
#pragma once

#include <sys/types.h>

namespace vk::os {

/// The signature of the C library's clone.
using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);

/// How a contained run's namespaces are made: plain data the server prepares
/// once and keeps for its life.
struct IsolationPlan {
  int clone_flags = 0;                 ///< CLONE_NEWPID, with CLONE_NEWUSER and CLONE_NEWNS as needed
  int server = -1;                     ///< a pidfd of the server, to check it is still there
  const char* uid_map = nullptr;       ///< "{uid} {uid} 1", written when a user namespace is made
  const char* gid_map = nullptr;       ///< the same for the gid
  const char* placeholder = nullptr;   ///< an empty file nobody but root may read
  const char* const* hidden = nullptr;  ///< the files it is bound over; null-terminated
  CloneFunction clone = nullptr;        ///< how the init starts the program (see library_clone)
};

/// What a run's program needs between its start and its exec: everything is
/// prepared by the server, so the processes only make system calls.
struct ChildStart {
  char* const* argv = nullptr;  ///< null for a probe of the namespaces: the init starts nothing
  char* const* envp = nullptr;
  char* const* candidates = nullptr;  ///< the paths to try, as a PATH search would
  const char* directory = nullptr;
  int streams[3] = {-1, -1, -1};  ///< become 0, 1 and 2
  pid_t parent = 0;               ///< the server, for the child's parent-death check
  int error = 0;                  ///< written by the child when it cannot run the program
  // Set for a run contained in namespaces of its own (see vk_start_init).
  const IsolationPlan* isolation = nullptr;
  int report = -1;              ///< the init's end of the report pipe
  char* child_stack = nullptr;  ///< the top of the stack the init starts the child on
};

}  // namespace vk::os

/// The run's program: resets the signals the server handles, takes its own
/// process group (and, uncontained, the parent-death signal), its three
/// streams and working directory, and execs the first candidate that runs.
/// A clone entry taking a ChildStart; on failure it stores the error and
/// exits with 127.
extern "C" int vk_start_child(void* start);

/// The init of a contained run's namespaces, pid 1 there: maps the ids,
/// hides the server's secrets, starts the program as pid 2 and reports
/// through `report` first the start's error number (0 once the program
/// runs), then the program's wait status. A clone entry taking a ChildStart.
extern "C" int vk_start_init(void* start);
