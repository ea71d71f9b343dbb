// The parts of the metrics text a scraper would misread if they were wrong:
// escaped label values, cumulative buckets ending in "+Inf" that agree with
// the count, the sum in seconds, and method labels that never carry a
// client's text.
#include "transport_http/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace vk::http {
namespace {

using namespace std::chrono_literals;

// Each sample line of `text`: its name and labels, and its value.
std::map<std::string, std::string> sample_lines(const std::string& text) {
  std::map<std::string, std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.rfind(' ');
    lines[line.substr(0, space)] = line.substr(space + 1);
  }
  return lines;
}

TEST(LabelPair, EscapesWhatTheFormatAsks) {
  const struct {
    const char* value;
    const char* pair;
  } cases[] = {
      {"tools/call", R"(m="tools/call")"},
      {R"(a"b)", R"(m="a\"b")"},
      {R"(a\b)", R"(m="a\\b")"},
      {"a\nb", R"(m="a\nb")"},
      {"", R"(m="")"},
  };
  for (const auto& row : cases) EXPECT_EQ(label_pair("m", row.value), row.pair) << row.value;
}

TEST(Histogram, BucketsAreCumulativeAndEndInInfinity) {
  Histogram histogram;
  const std::chrono::steady_clock::duration durations[] = {500us, 3ms, 3ms, 1s, 200s};
  for (const auto duration : durations) histogram.observe(duration);
  std::string text;
  histogram.render(text, "t", R"(method="ping")");
  const auto lines = sample_lines(text);
  const std::map<std::string, std::string> expected{
      {R"(t_bucket{method="ping",le="0.001"})", "1"},
      {R"(t_bucket{method="ping",le="0.0025"})", "1"},
      {R"(t_bucket{method="ping",le="0.005"})", "3"},
      {R"(t_bucket{method="ping",le="0.5"})", "3"},
      {R"(t_bucket{method="ping",le="1"})", "4"},
      {R"(t_bucket{method="ping",le="120"})", "4"},
      {R"(t_bucket{method="ping",le="+Inf"})", "5"},
      {R"(t_sum{method="ping"})", "201.0065"},
      {R"(t_count{method="ping"})", "5"},
  };
  for (const auto& [sample, value] : expected) {
    ASSERT_TRUE(lines.contains(sample)) << sample << "\n" << text;
    EXPECT_EQ(lines.at(sample), value) << sample;
  }
  // 16 bounds, "+Inf", the sum and the count; the "+Inf" bucket is the last bucket line.
  EXPECT_EQ(lines.size(), 19U) << text;
  EXPECT_LT(text.find(R"(le="120")"), text.find(R"(le="+Inf")"));
}

TEST(Histogram, WithoutLabelsHasOnlyTheBound) {
  Histogram histogram;
  std::string text;
  histogram.render(text, "t", "");
  const auto lines = sample_lines(text);
  EXPECT_EQ(lines.at(R"(t_bucket{le="+Inf"})"), "0");
  EXPECT_EQ(lines.at("t_sum"), "0");
  EXPECT_EQ(lines.at("t_count"), "0");
}

TEST(ServedRequest, OnlyAKnownMethodBecomesALabel) {
  const struct {
    std::optional<std::string> method;
    const char* label;
  } cases[] = {
      {"tools/call", "tools/call"}, {"server/discover", "server/discover"},
      {"tools/call ", "other"},     {"made/up\"\n", "other"},
      {std::nullopt, "other"},
  };
  for (const auto& row : cases) {
    RequestOutcome outcome;
    outcome.method = row.method;
    EXPECT_EQ(served_request(outcome).method, row.label) << row.method.value_or("(none)");
  }
}

// The authorization server's refusals are shown by reason only when its
// tokens are checked at all: the scrape of a server without one is unchanged.
TEST(Metrics, BearerRefusalsByReasonOnlyWhenChecked) {
  constexpr std::string_view kFamily = "vellumark_http_oauth_refusals_total";
  Metrics without;
  without.bearer_refused(BearerRefusal::Expired);
  EXPECT_EQ(without.render(0, {}).find(kFamily), std::string::npos);

  Metrics with(true);
  with.bearer_refused(BearerRefusal::Expired);
  with.bearer_refused(BearerRefusal::Expired);
  with.bearer_refused(BearerRefusal::KeysUnavailable);
  const auto lines = sample_lines(with.render(0, {}));
  std::size_t shown = 0;
  for (const auto& [name, value] : lines) shown += name.starts_with(kFamily) ? 1U : 0U;
  EXPECT_EQ(shown, kBearerRefusals);
  EXPECT_EQ(lines.at(R"(vellumark_http_oauth_refusals_total{reason="expired"})"), "2");
  EXPECT_EQ(lines.at(R"(vellumark_http_oauth_refusals_total{reason="jwks_unavailable"})"), "1");
  EXPECT_EQ(lines.at(R"(vellumark_http_oauth_refusals_total{reason="not_yet_valid"})"), "0");
}

}  // namespace
}  // namespace vk::http
