// Operator-chosen bounds, from the variables' texts start-up read: one parser
// for every bound variable, so each is read and refused the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "semantic_authority/error.hpp"

namespace vk::semantic_authority::fuseki_backend {

/// Environment variable bounding an executor run's time: positive decimal seconds.
inline constexpr std::string_view kExecutorTimeoutVariable = "VELLUMARK_EXECUTOR_TIMEOUT_SECONDS";
/// Environment variable bounding each of an executor's output streams: a positive byte count.
inline constexpr std::string_view kExecutorMaxOutputVariable = "VELLUMARK_EXECUTOR_MAX_OUTPUT_BYTES";
/// Environment variable bounding one catalogue query, connect to last byte: positive decimal seconds.
inline constexpr std::string_view kCatalogueTimeoutVariable = "VELLUMARK_CATALOGUE_TIMEOUT_SECONDS";
/// Environment variable bounding one catalogue query's response body: a positive byte count.
inline constexpr std::string_view kCatalogueMaxBytesVariable = "VELLUMARK_CATALOGUE_MAX_BYTES";

/// A time bound: its value and its text exactly as the operator wrote it,
/// which is how failure messages show it.
struct SecondsBound {
  double seconds = 0;  ///< above zero; values too large for any clock are capped
  std::string text;
};

/// The time bound `text` of variable `name` (nothing when unset): nothing when
/// unset, BackendFailure "{name} must be a positive number" when set to
/// anything but plain decimal digits (at most one '.') of a value above zero.
[[nodiscard]] std::expected<std::optional<SecondsBound>, AuthorityError> seconds_bound_from_text(
    std::string_view name, std::optional<std::string_view> text);

/// The count bound `text` of variable `name`: nothing when unset,
/// BackendFailure "{name} must be a positive integer" when set to anything but
/// decimal digits of a value above zero. Counts beyond 64 bits read as the
/// largest count.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, AuthorityError> count_bound_from_text(
    std::string_view name, std::optional<std::string_view> text);

/// The count bound `text` of variable `name` where the transport supplies
/// `fallback`: `fallback` when unset, nothing (unbounded) when "0",
/// BackendFailure "{name} must be 0 or a positive integer" when set to
/// anything but decimal digits. Counts beyond 64 bits read as the largest count.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, AuthorityError> count_bound_from_text(
    std::string_view name, std::optional<std::string_view> text, std::uint64_t fallback);

/// The operator's bounds on one catalogue query; an empty member means unbounded.
struct CatalogueBounds {
  std::optional<SecondsBound> timeout;  ///< connect to last byte
  std::optional<std::uint64_t> max_bytes;  ///< of the response body
};

/// Both catalogue bounds from their variables' texts, the time bound first; a
/// refusal as the two readers above give it.
[[nodiscard]] std::expected<CatalogueBounds, AuthorityError> catalogue_bounds_from_texts(
    std::optional<std::string_view> timeout, std::optional<std::string_view> max_bytes);

/// A time bound as a duration for deadline arithmetic.
[[nodiscard]] std::chrono::nanoseconds bound_duration(const SecondsBound& bound);

}  // namespace vk::semantic_authority::fuseki_backend
