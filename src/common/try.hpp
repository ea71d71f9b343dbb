// Early return over std::expected: `auto v = VK_TRY(f());` yields the value of
// f() or returns its error from the enclosing function.
#pragma once

#include <expected>
#include <utility>

#define VK_TRY(...)                                              \
  __extension__({                                                \
    auto vk_try_result_ = (__VA_ARGS__);                         \
    if (!vk_try_result_.has_value()) [[unlikely]]                \
      return std::unexpected(std::move(vk_try_result_).error()); \
    std::move(vk_try_result_).value();                           \
  })
