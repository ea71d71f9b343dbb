// Running out of memory while reading JSON: whichever allocation fails, the
// reader throws std::bad_alloc and lets go of what it had built without
// allocating again. The library's own destructor allocates to free a
// container with children, and fails inside a noexcept function when memory
// has run out: the program aborts. Here every allocation of this test
// program can be made to fail, so an abort shows as a crashed test.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "support/piecewise_input.hpp"

namespace {

// How many more allocations succeed; negative: all of them.
long allocations_left = -1;
// How many allocations were made since counting began.
long allocations_made = 0;

}  // namespace

// Kept out of line, so that the compiler pairs malloc with free here rather
// than new with free at each inlined call.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (allocations_left == 0) throw std::bad_alloc();
  if (allocations_left > 0) --allocations_left;
  ++allocations_made;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace vk {
namespace {

// Allocations fail after `count` more succeed, until the scope ends.
class FailingAfter {
 public:
  explicit FailingAfter(long count) { allocations_left = count; }
  ~FailingAfter() { allocations_left = -1; }
  FailingAfter(const FailingAfter&) = delete;
  FailingAfter& operator=(const FailingAfter&) = delete;
};

// Many small values of every kind, nested, with members repeated (the
// earlier value is let go as the later is read).
std::string many_small_values() {
  std::string text = R"({"jsonrpc":"2.0","id":[{}],"params":[)";
  for (int i = 0; i < 12; ++i) {
    text += R"({},[],{"a":[{},{"b":[1,"x",-2.5,null]}],"a":{"c":[[{}]]}},"yz",[true,[{"d":{}}]],)";
  }
  text += R"({}],"id":{"e":[{"f":[]}]}})";
  return text;
}

// How many allocations `read` makes when none fails (not counting those
// that letting go of what it returns makes).
template <class Read>
long allocations_of(Read read) {
  allocations_made = 0;
  const auto kept = read();
  return allocations_made;
}

TEST(JsonMemory, ReadingThrowsBadAllocWhereverAllocationFails) {
  const std::string text = many_small_values();
  const Json whole = *parse_json(text);
  const long needed = allocations_of([&] { return parse_json(text); });
  ASSERT_GT(needed, 100);
  for (long succeeding = 0; succeeding < needed; ++succeeding) {
    bool thrown = false;
    try {
      const FailingAfter failing(succeeding);
      (void)parse_json(text);
    } catch (const std::bad_alloc&) {
      thrown = true;
    }
    ASSERT_TRUE(thrown) << "after " << succeeding << " allocations";
  }
  // Nothing was left in a state that changes the next reading.
  EXPECT_EQ(*parse_json(text), whole);
}

// Handed-over elements are built one at a time; a failure inside one lets go
// of the part built so far.
class KeptElements final : public JsonElementSink {
 public:
  void array_begins() override { elements.clear(); }
  void element(Json&& value) override { elements.push_back(std::move(value)); }
  std::vector<Json> elements;
};

TEST(JsonMemory, HandingOverElementsThrowsBadAllocWhereverAllocationFails) {
  const std::string text = R"({"results":{"bindings":)" + many_small_values() + "}}";
  constexpr std::string_view kPath[] = {"results", "bindings"};
  const auto read = [&](KeptElements& sink) {
    test_support::PiecewiseInput input(text, 7);
    return read_json_array_elements(input, kPath, sink);
  };
  KeptElements counted;
  const long needed = allocations_of([&] { return read(counted); });
  for (long succeeding = 0; succeeding < needed; ++succeeding) {
    KeptElements sink;
    bool thrown = false;
    try {
      const FailingAfter failing(succeeding);
      (void)read(sink);
    } catch (const std::bad_alloc&) {
      thrown = true;
    }
    ASSERT_TRUE(thrown) << "after " << succeeding << " allocations";
  }
}

TEST(JsonMemory, ReleasingAValueAllocatesNothing) {
  const std::string text = many_small_values();
  Json value = *parse_json(text);
  Json deep = Json::array();
  Json* innermost = &deep;
  for (int level = 0; level < 300; ++level) {
    innermost->push_back(Json{{"x", Json::array({1, Json::object()})}});
    innermost = &innermost->back()["x"];
  }
  {
    const FailingAfter failing(0);
    release_json(value);
    release_json(deep);
  }
  EXPECT_TRUE(value.is_null());
  EXPECT_TRUE(deep.is_null());
}

}  // namespace
}  // namespace vk
