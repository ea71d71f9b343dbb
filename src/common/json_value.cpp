#include "common/json_value.hpp"

#include <array>
#include <cstddef>
#include <iterator>

namespace vk {
namespace {

// The last child of `value`, or null when it is not a container or is empty.
Json* last_child(Json& value) noexcept {
  if (auto* elements = value.get_ptr<Json::array_t*>(); elements != nullptr) {
    return elements->empty() ? nullptr : &elements->back();
  }
  if (auto* members = value.get_ptr<Json::object_t*>(); members != nullptr) {
    return members->empty() ? nullptr : &std::prev(members->end())->second;
  }
  return nullptr;
}

// Removes the last child of a container that has one; freeing a vector slot
// or a map node allocates nothing.
void drop_last_child(Json& container) noexcept {
  if (auto* elements = container.get_ptr<Json::array_t*>(); elements != nullptr) {
    elements->pop_back();
    return;
  }
  auto* members = container.get_ptr<Json::object_t*>();
  members->erase(std::prev(members->end()));
}

}  // namespace

void release_json(Json& value) noexcept {
  // The containers from `value` down to the one being emptied.
  constexpr std::size_t kLevels = 128;
  std::array<Json*, kLevels> path{};
  path[0] = &value;
  std::size_t depth = 0;
  while (true) {
    Json* child = last_child(*path[depth]);
    if (child == nullptr) {
      // Childless: destroying it moves nothing.
      if (depth == 0) break;
      --depth;
      drop_last_child(*path[depth]);
    } else if (depth + 1 < kLevels) {
      path[++depth] = child;
    } else {
      release_json(*child);
      drop_last_child(*path[depth]);
    }
  }
  // An empty container or a scalar: its destructor allocates nothing.
  value = nullptr;
}

}  // namespace vk
