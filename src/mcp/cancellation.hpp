// Which message cancels which request, for both transports: the
// "notifications/cancelled" a client sends, the request it names, and the
// text of a request id that cancellations are matched by.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "mcp/dispatch.hpp"

namespace vk {

/// The method of a client's cancellation.
inline constexpr std::string_view kCancelledMethod = "notifications/cancelled";

/// The requestId a "notifications/cancelled" message (a notification: no
/// "id") names, as sent; null for any other message.
[[nodiscard]] const Json* cancelled_request(const Json& message);

/// A request id as compact JSON text, the form cancellations are matched
/// by across requests; nothing for an id that is neither a string nor a number.
[[nodiscard]] std::optional<std::string> id_text(const Json& id);

/// The id a "notifications/cancelled" message names, as id_text gives it;
/// nothing for any other message.
[[nodiscard]] std::optional<std::string> cancelled_request_id(const Json& message);

/// The id a request read as a "notifications/cancelled" names, as id_text
/// gives it; nothing for any other request.
[[nodiscard]] std::optional<std::string> cancelled_request_id(const Request& request);

/// Whether `message` is a "notifications/cancelled" naming the request `id`
/// (compared as JSON values).
[[nodiscard]] bool cancels(const Json& message, const Json& id);

}  // namespace vk
