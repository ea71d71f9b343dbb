// Reading the members of a request that may be any JSON value.
#pragma once

#include "common/json.hpp"

namespace vk {

/// The member `key` of `object`, or `fallback` when `object` is not an object
/// or has no such member.
[[nodiscard]] inline const Json& member_or(const Json& object, const char* key, const Json& fallback) {
  if (object.is_object()) {
    const auto& members = object.get_ref<const Json::object_t&>();
    if (const auto it = members.find(key); it != members.end()) return it->second;
  }
  return fallback;
}

/// The member `key` of `object`, or null when `object` is not an object or
/// has no such member.
[[nodiscard]] inline const Json* find_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const Json::object_t&>();
  const auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

[[nodiscard]] inline const Json& empty_object() {
  static const Json value = Json::object();
  return value;
}

[[nodiscard]] inline const Json& null_value() {
  static const Json value;
  return value;
}

}  // namespace vk
