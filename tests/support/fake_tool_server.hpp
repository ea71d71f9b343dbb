// The one stand-in for the tool surface in the unit tests: the tools it is
// given, a listing that fails when asked to, and calls answered by the
// function a test gives it, which is handed the request's cancel watch so a
// test can steer a call (hold it, or run it until it is cancelled).
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/cancel.hpp"
#include "common/json.hpp"
#include "error/error.hpp"
#include "identity/identity.hpp"
#include "mcp/outcome.hpp"
#include "semantic_authority/model.hpp"

namespace vk::testing_support {

/// The identity every FakeToolServer serves, as "runtime/identity" answers it.
inline const std::string kIdentity =
    R"({"environment_kind":"development","release_version":null,"runtime_id":"development","runtime_version":"1.0.0","semantic_revision":"rev-1"})";

class FakeToolServer : public ToolServer {
 public:
  using Answer = std::expected<semantic_authority::ToolResult, ServerError>;
  /// Answers one call; `cancel` is the request's watch (null where the
  /// caller has none, as the line loop).
  using Call = std::function<Answer(const std::string& name, Json arguments, const CancelWatch* cancel)>;

  /// Without a call function, every call is refused as an unknown tool.
  explicit FakeToolServer(std::vector<McpTool> tools = {}, Call call = {})
      : identity_(*RuntimeIdentity::create("development", "development", "1.0.0", std::nullopt, "rev-1")),
        tools_(std::move(tools)),
        call_(std::move(call)) {}

  std::expected<std::vector<McpTool>, ServerError> list_tools(semantic_authority::RequestTrace* /*trace*/,
                                                              const CancelWatch* /*cancel*/) const override {
    if (fail_listing) return std::unexpected(ServerError(ServerErrorCode::AuthorityError, "backend error: down"));
    return tools_;
  }

  Answer call_tool(const std::string& name, Json arguments, semantic_authority::RequestTrace* /*trace*/,
                   const CancelWatch* cancel) const override {
    {
      const std::lock_guard hold(lock_);
      calls_.push_back(name);
    }
    if (!call_) return std::unexpected(ServerError(ServerErrorCode::ToolNotFound, "tool not found: " + name));
    return call_(name, std::move(arguments), cancel);
  }

  const RuntimeIdentity& identity() const override { return identity_; }

  /// The names of the calls so far, in the order they came (calls may come
  /// from several threads at once).
  [[nodiscard]] std::vector<std::string> calls() const {
    const std::lock_guard hold(lock_);
    return calls_;
  }

  /// Listing fails with AUTHORITY_ERROR "backend error: down".
  bool fail_listing = false;

 private:
  RuntimeIdentity identity_;
  std::vector<McpTool> tools_;
  Call call_;
  mutable std::mutex lock_;
  mutable std::vector<std::string> calls_;
};

}  // namespace vk::testing_support
