// The program's JSON value type.
//
// Values are nlohmann::json with its default std::map object type, so object
// members are always ordered byte-wise by key and every written object comes
// out sorted.
#pragma once

#include <nlohmann/json.hpp>

namespace vk {

using Json = nlohmann::json;

/// Empties `value` (it becomes null) without allocating, so it can be let go
/// even once memory has run out. The library's own destructor first moves the
/// children of a container onto a heap-allocated stack; when that allocation
/// fails inside the destructor the program aborts. Here the children go
/// depth-first, last first, so that every node is childless when it is
/// destroyed. Values nested more than 128 levels deep cost a stack frame per
/// further 128 levels (the reader builds at most 127).
void release_json(Json& value) noexcept;

/// Releases a value with release_json when the scope ends, whether by return
/// or by an exception; a value moved away by then leaves nothing to do.
class JsonReleaseGuard {
 public:
  explicit JsonReleaseGuard(Json& value) noexcept : value_(&value) {}
  ~JsonReleaseGuard() { release_json(*value_); }
  JsonReleaseGuard(const JsonReleaseGuard&) = delete;
  JsonReleaseGuard& operator=(const JsonReleaseGuard&) = delete;
  JsonReleaseGuard(JsonReleaseGuard&&) = delete;
  JsonReleaseGuard& operator=(JsonReleaseGuard&&) = delete;

 private:
  Json* value_;
};

}  // namespace vk
