/*
 * Recognises a client's cancellation notification and pulls out the request id it names, from
 * either a raw message or a Request already read. Ids are matched as compact JSON text, so the
 * string "7" and the number 7 stay different.
 */
#include "mcp/cancellation.hpp"

#include "mcp/request_members.hpp"

namespace vk {

const Json* cancelled_request(const Json& message) {
  const Json* method = find_member(message, "method");
  // A message carrying an "id" is a request rather than a notification, so it never counts as a
  // cancellation.
  if (method == nullptr || !method->is_string() || method->get_ref<const std::string&>() != kCancelledMethod ||
      find_member(message, "id") != nullptr) {
    return nullptr;
  }
  const Json* params = find_member(message, "params");
  return params != nullptr ? find_member(*params, "requestId") : nullptr;
}

std::optional<std::string> id_text(const Json& id) {
  if (!id.is_string() && !id.is_number()) return std::nullopt;
  std::string text;
  write_json(id, text);
  return text;
}

std::optional<std::string> cancelled_request_id(const Json& message) {
  const Json* id = cancelled_request(message);
  return id != nullptr ? id_text(*id) : std::nullopt;
}

std::optional<std::string> cancelled_request_id(const Request& request) {
  // The notification flag comes from read_request and is true only when the message had no "id"
  // member.
  if (request.method_name != kCancelledMethod || !request.notification) return std::nullopt;
  const Json* id = find_member(request.params, "requestId");
  return id != nullptr ? id_text(*id) : std::nullopt;
}

bool cancels(const Json& message, const Json& id) {
  const Json* named = cancelled_request(message);
  return named != nullptr && *named == id;
}

}  // namespace vk
