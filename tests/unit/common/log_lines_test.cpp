#include "common/log_lines.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/unique_fd.hpp"

namespace vk {
namespace {

using std::chrono::milliseconds;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe make_pipe() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Everything the pipe holds now.
std::string drained(int fd) {
  std::string text;
  char buffer[65536];
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::fcntl(fd, F_SETFL, flags);
  return text;
}

TEST(LogLines, WritesLinesInOrder) {
  Pipe pipe = make_pipe();
  LogLines lines(pipe.write.get());
  lines.post("one\n");
  lines.post("two\nthree\n");
  ASSERT_TRUE(lines.drain(milliseconds(10000)));
  EXPECT_EQ(drained(pipe.read.get()), "one\ntwo\nthree\n");
  EXPECT_EQ(lines.lost(), 0U);
}

TEST(LogLines, AFullPipeNeverHoldsUpThePosterAndTheLossIsToldOnceItDrains) {
  Pipe pipe = make_pipe();
  const std::size_t pipe_size = static_cast<std::size_t>(::fcntl(pipe.write.get(), F_GETPIPE_SZ));
  // The pipe is full before the first line.
  ASSERT_EQ(::write(pipe.write.get(), std::string(pipe_size, '-').data(), pipe_size), static_cast<ssize_t>(pipe_size));
  LogLines lines(pipe.write.get(), 4096);
  const std::string line(99, 'x');
  // Far more than the queue holds: posting never waits.
  const std::size_t posted = 1000;
  for (std::size_t i = 0; i < posted; ++i) lines.post(line + "\n");
  EXPECT_FALSE(lines.drain(milliseconds(200)));  // the pipe takes nothing more
  const std::size_t lost = lines.lost();
  EXPECT_GT(lost, 0U);

  // Reading again lets the queue go out; the next line is preceded by the count.
  std::string written = drained(pipe.read.get());
  for (int i = 0; i < 100 && !lines.drain(milliseconds(50)); ++i) written += drained(pipe.read.get());
  lines.post("after\n");
  ASSERT_TRUE(lines.drain(milliseconds(10000)));
  written += drained(pipe.read.get());
  // Every loss is told, in the first line to get through after it: the
  // notices (more than one when the writer took a line off the queue while
  // lines were being dropped) add up to the lines lost, and the last one
  // stands just before "after".
  const std::string notice_start = "log lines lost: ";
  std::size_t told = 0;
  std::size_t last_notice = std::string::npos;
  for (std::size_t at = 0; (at = written.find(notice_start, at)) != std::string::npos; ++at) {
    told += std::stoul(written.substr(at + notice_start.size()));
    last_notice = at;
  }
  EXPECT_EQ(told, lost);
  ASSERT_NE(last_notice, std::string::npos);
  const std::size_t last_count = std::stoul(written.substr(last_notice + notice_start.size()));
  EXPECT_EQ(written.substr(last_notice), lost_lines_notice(last_count) + "after\n")
      << written.substr(written.size() - 200);
  // Every line posted was written whole or counted lost.
  std::size_t whole = 0;
  for (std::size_t at = 0; (at = written.find(line + "\n", at)) != std::string::npos; at += line.size() + 1) ++whole;
  EXPECT_EQ(whole + lost, posted);
}

TEST(LogLines, WriteUnlessStalledGivesUpOnAFullPipe) {
  Pipe pipe = make_pipe();
  const auto pipe_size = static_cast<std::size_t>(::fcntl(pipe.write.get(), F_GETPIPE_SZ));
  EXPECT_TRUE(write_unless_stalled(pipe.write.get(), std::string(pipe_size, 'x'), milliseconds(1000)));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(write_unless_stalled(pipe.write.get(), "report\n", milliseconds(100)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));  // returned at all
  EXPECT_EQ(drained(pipe.read.get()).size(), pipe_size);
  EXPECT_TRUE(write_unless_stalled(pipe.write.get(), "report\n", milliseconds(1000)));
  EXPECT_EQ(drained(pipe.read.get()), "report\n");
}

}  // namespace
}  // namespace vk
