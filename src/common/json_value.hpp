// The program's JSON value type.
//
// Values are nlohmann::json with its default std::map object type, so object
// members are always ordered byte-wise by key and every written object comes
// out sorted.
#pragma once

#include <nlohmann/json.hpp>

namespace vk {

using Json = nlohmann::json;

}  // namespace vk
