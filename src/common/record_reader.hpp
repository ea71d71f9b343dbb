// Reading plain records from a parsed document through a table of their
// fields: each key names a field, each field stores into one member through
// its own value reader, and every failure is worded alike whatever the
// document's syntax ("unknown field `x`, expected `a` or `b`", "missing field
// `a`", "invalid type: integer `7`, expected struct R").
//
// A syntax is described by a format type with these static members:
//   Node, Error               the parsed value type and what a failure carries
//   kPositional               whether a record may also be read from a sequence
//   members(node)             the (key, value) members of a table in reading
//                             order, as something that tests false when `node`
//                             is not a table and dereferences to a range
//   key(member), value(member) a member's name and value
//   sequence(node)            pointer to the elements of a sequence, or null
//   describe(node)            the found-value wording, e.g. `integer `7``
//   value_error(text, node)   a failure about `node` (also a table missing a field)
//   key_error(text, member)   a failure about a member's key
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/try.hpp"

namespace vk {

/// One field of `Record`: its key, whether it may be left out, and how a value
/// is read and stored into the record.
template <class Record, class Node, class Error>
struct RecordField {
  std::string_view name;
  bool required;
  std::expected<void, Error> (*read)(const Node& value, Record& record);
};

/// What the reader knows of a record: its name (for "expected struct {name}")
/// and its fields in declaration order.
template <class Format, class Record, std::size_t N>
struct RecordShape {
  std::string_view name;
  std::array<RecordField<Record, typename Format::Node, typename Format::Error>, N> fields;
};

namespace record_reader_detail {

template <class>
struct MemberOf;
template <class Record, class Value>
struct MemberOf<Value Record::*> {
  using Type = Record;
};

template <class>
struct ReaderOf;
template <class Value, class Error, class Node>
struct ReaderOf<std::expected<Value, Error> (*)(const Node&)> {
  using NodeType = Node;
  using ErrorType = Error;
  using ValueType = Value;
};

template <auto Member, auto Read>
using FieldOf = RecordField<typename MemberOf<decltype(Member)>::Type, typename ReaderOf<decltype(Read)>::NodeType,
                            typename ReaderOf<decltype(Read)>::ErrorType>;

template <auto Member, auto Read>
std::expected<void, typename ReaderOf<decltype(Read)>::ErrorType> store(
    const typename ReaderOf<decltype(Read)>::NodeType& value, typename MemberOf<decltype(Member)>::Type& record) {
  record.*Member = VK_TRY(Read(value));
  return {};
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <class Format, class Record, std::size_t N>
std::string accepted_keys(const RecordShape<Format, Record, N>& shape) {
  std::string out = N > 2 ? "one of " : "";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += N == 2 ? " or " : ", ";
    out += '`';
    out += shape.fields[i].name;
    out += '`';
  }
  return out;
}

}  // namespace record_reader_detail

/// A required field stored into `Member` by `Read` (a function from a node to
/// `std::expected<value, error>`).
template <auto Member, auto Read>
constexpr record_reader_detail::FieldOf<Member, Read> field(std::string_view name) {
  return {name, true, &record_reader_detail::store<Member, Read>};
}

/// As `field`, for a key that may be left out (the member keeps its default).
template <auto Member, auto Read>
constexpr record_reader_detail::FieldOf<Member, Read> optional_field(std::string_view name) {
  return {name, false, &record_reader_detail::store<Member, Read>};
}

/// "invalid type: {found}, expected {expected}" about `node`.
template <class Format>
typename Format::Error invalid_type(const typename Format::Node& node, std::string_view expected) {
  return Format::value_error("invalid type: " + Format::describe(node) + ", expected " + std::string(expected), node);
}

namespace record_reader_detail {

// The members of a table into `record`: the first failure wins, then the
// first missing required field in declaration order.
template <class Format, class Record, std::size_t N, class Members>
std::expected<void, typename Format::Error> read_members(const typename Format::Node& node, const Members& members,
                                                         const RecordShape<Format, Record, N>& shape, Record& record) {
  std::array<bool, N> seen{};
  for (const auto& member : members) {
    const std::string_view key = Format::key(member);
    std::size_t index = 0;
    while (index < N && shape.fields[index].name != key) ++index;
    if (index == N) {
      return std::unexpected(
          Format::key_error("unknown field `" + std::string(key) + "`, expected " + accepted_keys(shape), member));
    }
    VK_TRY(shape.fields[index].read(Format::value(member), record));
    seen[index] = true;
  }
  for (std::size_t index = 0; index < N; ++index) {
    if (shape.fields[index].required && !seen[index]) {
      return std::unexpected(
          Format::value_error("missing field `" + std::string(shape.fields[index].name) + "`", node));
    }
  }
  return {};
}

// The elements of a sequence into `record`, positionally; trailing optional
// fields may be left out.
template <class Format, class Record, std::size_t N, class Elements>
std::expected<void, typename Format::Error> read_positions(const typename Format::Node& node, const Elements& elements,
                                                           const RecordShape<Format, Record, N>& shape,
                                                           Record& record) {
  for (std::size_t index = 0; index < N; ++index) {
    if (index < elements.size()) {
      VK_TRY(shape.fields[index].read(elements[index], record));
    } else if (shape.fields[index].required) {
      return std::unexpected(Format::value_error("invalid length " + std::to_string(elements.size()) +
                                                     ", expected struct " + std::string(shape.name) + " with " +
                                                     std::to_string(N) + " elements",
                                                 node));
    }
  }
  if (elements.size() > N) {
    return std::unexpected(Format::value_error(
        "invalid length " + std::to_string(elements.size()) + ", expected fewer elements in array", node));
  }
  return {};
}

}  // namespace record_reader_detail

/// Reads a record from a table: members in the format's reading order, the
/// first failure wins, then the first missing required field in declaration
/// order. Where the format allows it, also from a sequence: the fields
/// positionally, trailing optional fields may be left out.
template <class Format, class Record, std::size_t N>
std::expected<Record, typename Format::Error> read_record(const typename Format::Node& node,
                                                          const RecordShape<Format, Record, N>& shape) {
  Record record{};
  if (const auto members = Format::members(node)) {
    VK_TRY(record_reader_detail::read_members<Format>(node, *members, shape, record));
    return record;
  }
  if constexpr (Format::kPositional) {
    if (const auto* elements = Format::sequence(node)) {
      VK_TRY(record_reader_detail::read_positions<Format>(node, *elements, shape, record));
      return record;
    }
  }
  return std::unexpected(invalid_type<Format>(node, "struct " + std::string(shape.name)));
}

/// `read_record` with the shape fixed, as a value reader for `field`.
template <class Format, const auto& Shape>
auto read_record_of(const typename Format::Node& node) {
  return read_record<Format>(node, Shape);
}

/// Reads a sequence element by element with `Read`; anything else is
/// "invalid type: {found}, expected a sequence".
template <class Format, auto Read>
std::expected<std::vector<typename record_reader_detail::ReaderOf<decltype(Read)>::ValueType>, typename Format::Error>
read_sequence(const typename Format::Node& node) {
  const auto* elements = Format::sequence(node);
  if (elements == nullptr) return std::unexpected(invalid_type<Format>(node, "a sequence"));
  std::vector<typename record_reader_detail::ReaderOf<decltype(Read)>::ValueType> out;
  out.reserve(elements->size());
  for (const auto& element : *elements) out.push_back(VK_TRY(Read(element)));
  return out;
}

}  // namespace vk
