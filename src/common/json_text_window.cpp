/*
 * Holds the reader's text, either given whole or pulled from a JsonInput into a growing buffer.
 * refill moves the bytes still needed to the front and advances base_ by what it drops, so
 * positions stay absolute for error reports. Lines are counted lazily, over dropped bytes and up
 * to a failure.
 */
#include "common/json_text_window.hpp"

#include <cstring>

namespace vk {
namespace {

// How much a pulled text is read at a time.
constexpr std::size_t kInputChunk = 64 * 1024;

}  // namespace

void JsonTextWindow::skip_space() {
  while (!at_end()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

bool JsonTextWindow::fail_with(std::string description, std::size_t at) {
  const bool at_text_end = at >= text_.size();
  // Counts lines up to the failing byte, or to the text's end when `at` is past it.
  count_lines_to(base_ + (at_text_end ? text_.size() : at));
  error_.description = std::move(description);
  error_.line = line_;
  // Past the end the column is the last byte's; otherwise `at` is 1-based, so a failure at the
  // first byte of a line gives column 1.
  error_.column = at_text_end ? base_ + text_.size() - line_start_ : base_ + at - line_start_ + 1;
  return false;
}

bool JsonTextWindow::refill(std::size_t n) {
  if (input_ == nullptr || exhausted_) return false;
  // Drop what was read, keeping the marked bytes.
  const std::size_t keep = mark_ < pos_ ? mark_ : pos_;
  // Lines are counted before bytes are dropped, since count_lines_to reads text_ at at - base_.
  count_lines_to(base_ + keep);
  const std::size_t kept = text_.size() - keep;
  if (kept > 0 && keep > 0) std::memmove(buffer_.get(), buffer_.get() + keep, kept);
  base_ += keep;
  pos_ -= keep;
  if (mark_ != kUnmarked) mark_ -= keep;
  std::size_t filled = kept;
  while (filled - pos_ < n) {
    // The buffer doubles whenever less than half a chunk is free to read into.
    if (capacity_ - filled < kInputChunk / 2) {
      const std::size_t grown = capacity_ == 0 ? kInputChunk : capacity_ * 2;
      auto larger = std::make_unique_for_overwrite<char[]>(grown);
      if (filled > 0) std::memcpy(larger.get(), buffer_.get(), filled);
      buffer_ = std::move(larger);
      capacity_ = grown;
    }
    const std::size_t got = input_->read(buffer_.get() + filled, capacity_ - filled);
    if (got == 0) {
      exhausted_ = true;
      break;
    }
    filled += got;
  }
  text_ = std::string_view(buffer_.get(), filled);
  // False when the input ended before `n` bytes past pos_ arrived.
  return filled - pos_ >= n;
}

void JsonTextWindow::count_lines_to(std::size_t until) {
  for (std::size_t at = counted_; at < until; ++at) {
    if (text_[at - base_] == '\n') {
      ++line_;
      line_start_ = at + 1;
    }
  }
  if (until > counted_) counted_ = until;
}

}  // namespace vk
