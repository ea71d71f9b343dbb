// A JSON text served in pieces, as an HTTP body arrives.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/json.hpp"

namespace vk::test_support {

/// Serves `text` in pieces of at most `piece` bytes and counts what it served.
class PiecewiseInput final : public JsonInput {
 public:
  PiecewiseInput(std::string_view text, std::size_t piece) : text_(text), piece_(piece) {}

  std::size_t read(char* buffer, std::size_t capacity) override {
    const std::size_t count = std::min({capacity, piece_, text_.size() - served_});
    std::memcpy(buffer, text_.data() + served_, count);
    served_ += count;
    return count;
  }

  [[nodiscard]] std::size_t served() const { return served_; }

 private:
  std::string_view text_;
  std::size_t piece_;
  std::size_t served_ = 0;
};

}  // namespace vk::test_support
