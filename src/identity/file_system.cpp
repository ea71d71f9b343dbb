/*
 * Wraps POSIX calls and returns failures as os_error_text strings rather than throwing.
 * resolve_canonical and read_utf8_file both refuse a path holding a NUL before calling, because
 * the C string would be cut short there. read_utf8_file opens without blocking and checks the type
 * through the open descriptor. It then reads to end of file and validates the whole text as UTF-8
 * only at the end.
 */
#include "identity/file_system.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "common/io.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace vk {

std::expected<std::filesystem::path, std::string> resolve_canonical(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  if (raw.find('\0') != std::string::npos) return std::unexpected(os_error_text(EINVAL));
  // With a null buffer, realpath allocates the result, which is released with free once it has
  // been copied.
  char* resolved = ::realpath(raw.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(os_error_text(errno));
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  if (raw.find('\0') != std::string::npos) return std::unexpected(os_error_text(EINVAL));
  // O_NONBLOCK lets a FIFO without a writer open at once; it is refused below.
  const UniqueFd file(::open(raw.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.is_open()) return std::unexpected(os_error_text(errno));

  struct stat info {};
  // Checking through the open descriptor means the file whose type is checked is the same file
  // that is read.
  if (::fstat(file.get(), &info) != 0) return std::unexpected(os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));

  std::string text;
  try {
    // st_size only sizes the reservation; the loop reads until end of file whatever the size turns
    // out to be.
    if (info.st_size > 0) text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
      const ssize_t n = retry_on_interrupt([&] { return ::read(file.get(), buffer, sizeof buffer); });
      if (n == 0) break;
      // Every early return closes the descriptor through UniqueFd.
      if (n < 0) return std::unexpected(os_error_text(errno));
      text.append(buffer, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    // Allocation failure and a size beyond std::string's limit become ENOMEM and EFBIG texts
    // instead of escaping as exceptions.
    return std::unexpected(os_error_text(ENOMEM));
  } catch (const std::length_error&) {
    return std::unexpected(os_error_text(EFBIG));
  }
  if (!is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::filesystem::path join_path(const std::filesystem::path& base, std::string_view component) {
  std::string out = base.native();
  // No separator is added after an empty base or one ending in '/'. Unlike path's operator/, an
  // absolute component is appended, so base "/a" with "/b" gives "/a//b".
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(component);
  return std::filesystem::path(std::move(out));
}

}  // namespace vk
