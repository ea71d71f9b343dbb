// How work on one request learns that the request was cancelled, without any
// process-wide state: whoever starts the work hands down a watch, and whoever
// waits on something (a child process, say) watches its descriptor beside
// what it waits on and asks it when that descriptor turns readable.
#pragma once

#include <functional>

namespace vk {

/// What a watch says when asked.
enum class CancelState {
  Running,       ///< carry on, and keep watching
  StopWatching,  ///< carry on; the descriptor holds no more news (end of input, a full queue)
  Cancelled,     ///< stop the work: its answer is no longer wanted
};

/// A request's cancellation as the work sees it.
struct CancelWatch {
  int fd = -1;                        ///< turns readable when there may be news
  std::function<CancelState()> poll;  ///< asked when `fd` is readable
};

}  // namespace vk
