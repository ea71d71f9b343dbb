/*
 * Counts what the HTTP server does and renders it as Prometheus text. Each histogram sorts a
 * duration into one of sixteen fixed buckets, or a last slot past them all, with relaxed atomic
 * adds, and turns the per-slot counts into cumulative buckets only when rendered. Request counts
 * are keyed by their joined, escaped label pairs in a map behind one lock, and per-method duration
 * histograms are made on first use behind another. A scrape samples /proc for memory and
 * descriptors, renders every family in a fixed order and wraps the text in a 200 reply.
 */
#include "transport_http/metrics.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

#include "mcp/dispatch.hpp"
#include "mcp/request_log.hpp"

namespace vk::http {
namespace {

// A bucket's upper bound, in nanoseconds and as its "le" label.
struct Bound {
  // Compared with the observed duration; `text` is the same bound in seconds.
  std::uint64_t nanoseconds;
  std::string_view text;
};

// Bounds ascend, as observe needs, since it takes the first bound not below a duration; 5 *
// kMillisecond / 2 is 2'500'000 ns exactly. The count of 16 matches Histogram::kBuckets, which
// render relies on when it indexes kBounds for every bucket but the last.
constexpr std::uint64_t kMillisecond = 1'000'000;
constexpr std::array<Bound, 16> kBounds{{
    {kMillisecond, "0.001"},
    {5 * kMillisecond / 2, "0.0025"},
    {5 * kMillisecond, "0.005"},
    {10 * kMillisecond, "0.01"},
    {25 * kMillisecond, "0.025"},
    {50 * kMillisecond, "0.05"},
    {100 * kMillisecond, "0.1"},
    {250 * kMillisecond, "0.25"},
    {500 * kMillisecond, "0.5"},
    {1000 * kMillisecond, "1"},
    {2500 * kMillisecond, "2.5"},
    {5000 * kMillisecond, "5"},
    {10000 * kMillisecond, "10"},
    {30000 * kMillisecond, "30"},
    {60000 * kMillisecond, "60"},
    {120000 * kMillisecond, "120"},
}};

// The statuses the server answers with; any other is counted as "other".
constexpr std::array kStatuses{200, 202, 400, 401, 403, 404, 405, 406, 413, 415, 500, 501, 503};

// Position matters: render pairs kCancelCauses[i] with cancellations_[i], which is indexed by
// CancelCause (Posted, Disconnect, Shutdown).
constexpr std::array<std::string_view, 3> kCancelCauses{"posted", "disconnect", "shutdown"};
// Index 0 is counted by token_refused(false) and 1 by token_refused(true).
constexpr std::array<std::string_view, 2> kTokenReasons{"missing", "invalid"};

// No status (the connection closed unanswered) gives "none"; a listed status its number; an
// unlisted one such as 418 gives "other", so the label stays in a fixed set.
std::string status_label(std::optional<int> status) {
  if (!status) return "none";
  return std::ranges::find(kStatuses, *status) != kStatuses.end() ? std::to_string(*status) : "other";
}

// Nine significant digits in general form, so 1'500'000'000 ns gives "1.5"; if to_chars fails the
// sum reads "0".
std::string seconds_text(std::uint64_t nanoseconds) {
  std::array<char, 32> text{};
  const auto [end, error] = std::to_chars(text.data(), text.data() + text.size(),
                                          static_cast<double>(nanoseconds) / 1e9, std::chars_format::general, 9);
  return error == std::errc{} ? std::string(text.data(), end) : std::string("0");
}

// Every family starts with its HELP and TYPE lines, before its samples.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Braces are left out when there are no labels, giving `name value`.
void sample(std::string& out, std::string_view name, std::string_view labels, std::string_view value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(value).append("\n");
}

void sample(std::string& out, std::string_view name, std::string_view labels, std::uint64_t value) {
  sample(out, name, labels, std::to_string(value));
}

// Skips an empty side so no stray comma appears: ("", `le="0.1"`) gives `le="0.1"`.
std::string joined(std::string_view first, std::string_view second) {
  if (first.empty()) return std::string(second);
  if (second.empty()) return std::string(first);
  return std::string(first) + "," + std::string(second);
}

// The first whole number in `text`, if any.
std::optional<std::uint64_t> number_in(std::string_view text) {
  // from_chars parses only from the start and stops at the first non-digit: "52 10" gives 52,
  // while text that starts with a letter or space, or a value too large for 64 bits, gives
  // nothing.
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} ? std::optional(value) : std::nullopt;
}

}  // namespace

// A value `a"b` under name `x` gives `x="a\"b"`; every other character is copied as it is.
std::string label_pair(std::string_view name, std::string_view value) {
  std::string out(name);
  out += "=\"";
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      // Any other character, including a non-ASCII byte, is copied unchanged.
      out += c;
    }
  }
  out += '"';
  return out;
}

// A negative duration is clamped to 0. If no bound is reached, find_if returns end and the index
// is 16, the slot beyond all bounds; 3 ms is above 2.5 ms and at most 5 ms, so it lands at index
// 2.
void Histogram::observe(std::chrono::steady_clock::duration duration) noexcept {
  const auto nanoseconds =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::nanoseconds(duration).count()));
  const auto* const bucket =
      std::ranges::find_if(kBounds, [&](const Bound& bound) { return nanoseconds <= bound.nanoseconds; });
  // Relaxed adds keep observe lock-free; a scrape between the two adds may see a count without its
  // share of the sum.
  counts_[static_cast<std::size_t>(bucket - kBounds.begin())].fetch_add(1, std::memory_order_relaxed);
  sum_nanoseconds_.fetch_add(nanoseconds, std::memory_order_relaxed);
}

void Histogram::render(std::string& out, std::string_view name, std::string_view labels) const {
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cumulative = 0;
  // Runs to kBuckets inclusive, writing 17 bucket lines; slot counts 1, 0, 2 become cumulative 1,
  // 1, 3, and the last line is "+Inf".
  for (std::size_t i = 0; i <= kBuckets; ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    const std::string_view bound = i < kBuckets ? kBounds[i].text : "+Inf";
    sample(out, bucket, joined(labels, label_pair("le", bound)), cumulative);
  }
  sample(out, std::string(name) + "_sum", labels, seconds_text(sum_nanoseconds_.load(std::memory_order_relaxed)));
  // The count is the "+Inf" bucket's, so the two agree however the scrape
  // falls among observations.
  sample(out, std::string(name) + "_count", labels, cumulative);
}

ServedRequest served_request(const RequestOutcome& outcome) {
  ServedRequest request;
  // Only a name the server knows is a label; any other text is "other".
  request.method = outcome.method && method_named(*outcome.method) ? *outcome.method : "other";
  // Any era but Current is labelled "legacy".
  request.era = outcome.era == Era::Current ? "current" : "legacy";
  request.outcome = outcome_text(outcome, McpProfile::Standard);
  request.tool_method = outcome.tool_method;
  request.omitted_tools = outcome.omitted_tools.size();
  return request;
}

// Each field stays empty when its /proc read fails, and render then leaves its family out.
ProcessSample sample_process() {
  ProcessSample process;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "re")) {
    std::array<char, 128> text{};
    // At most 127 bytes are read, enough for the numbers of statm.
    const std::size_t got = std::fread(text.data(), 1, text.size() - 1, statm);
    std::fclose(statm);
    // Its second field: resident pages.
    const std::string_view fields(text.data(), got);
    const auto space = fields.find(' ');
    const long page = ::sysconf(_SC_PAGESIZE);
    if (space != std::string_view::npos && page > 0) {
      if (const auto pages = number_in(fields.substr(space + 1))) {
        // Resident pages times the page size: 2500 pages of 4096 bytes give 10'240'000.
        process.resident_bytes = *pages * static_cast<std::uint64_t>(page);
      }
    }
  }
  // Each numeric entry is one open descriptor of the process.
  if (DIR* descriptors = ::opendir("/proc/self/fd")) {
    std::uint64_t count = 0;
    const int own = ::dirfd(descriptors);
    while (const dirent* entry = ::readdir(descriptors)) {
      const auto number = number_in(entry->d_name);
      // Not "." or "..", nor the descriptor reading the directory.
      if (number && *number != static_cast<std::uint64_t>(own)) ++count;
    }
    ::closedir(descriptors);
    process.open_descriptors = count;
  }
  return process;
}

// Refused requests have no method or era yet, so both are labelled "none" and the outcome is
// "refused".
void Metrics::refused(int status) {
  count_request(label_pair("method", "none") + "," + label_pair("era", "none") + "," + label_pair("outcome", "refused"),
                status);
}

void Metrics::served(const ServedRequest& request, std::optional<int> status,
                     const semantic_authority::RequestTrace& trace, std::chrono::steady_clock::duration elapsed) {
  count_request(label_pair("method", request.method) + "," + label_pair("era", request.era) + "," +
                    label_pair("outcome", request.outcome),
                status);
  // The histogram is found or made under the lock but observed after it is released; a map node
  // does not move and entries are never erased, so the pointer stays valid.
  Histogram* duration = nullptr;
  {
    const std::lock_guard hold(durations_lock_);
    auto& slot = durations_[label_pair("method", request.method)];
    if (!slot) slot = std::make_unique<Histogram>();
    duration = slot.get();
  }
  duration->observe(elapsed);
  // Store time is recorded only for tool methods, and service-run time only when the trace holds
  // some.
  if (request.tool_method) store_.observe(trace.store);
  if (trace.executor != std::chrono::steady_clock::duration::zero()) runs_.observe(trace.executor);
  omitted_tools_.fetch_add(request.omitted_tools, std::memory_order_relaxed);
}

// The full label text is the map key, so each method, era, outcome and status combination is its
// own series; a 503 is also counted in busy_.
void Metrics::count_request(std::string labels, std::optional<int> status) {
  if (status == 503) busy_.fetch_add(1, std::memory_order_relaxed);
  labels.push_back(',');
  labels.append(label_pair("status", status_label(status)));
  const std::lock_guard hold(requests_lock_);
  ++requests_[std::move(labels)];
}

// The enumerator's value is the array index, so the CancelCause order must match kCancelCauses.
void Metrics::cancelled(CancelCause cause) noexcept {
  cancellations_[static_cast<std::size_t>(cause)].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::token_refused(bool presented) noexcept {
  token_refusals_[presented ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::bearer_refused(BearerRefusal reason) noexcept {
  bearer_refusals_[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
}

// Writes nothing, not even HELP and TYPE, unless the registry was built with bearer refusals
// shown; otherwise one sample per BearerRefusal value, from 0 to kBearerRefusals - 1.
void Metrics::render_bearer_refusals(std::string& out) const {
  if (!bearer_refusals_shown_) return;
  family(out, "vellumark_http_oauth_refusals_total", "counter",
         "Requests refused for an authorization server's bearer token, by reason.");
  for (std::size_t i = 0; i < kBearerRefusals; ++i) {
    sample(out, "vellumark_http_oauth_refusals_total",
           label_pair("reason", bearer_refusal_name(static_cast<BearerRefusal>(i))),
           bearer_refusals_[i].load(std::memory_order_relaxed));
  }
}

// A null registry makes this a no-op; otherwise it adds one now and the destructor takes it back,
// so the gauge follows the object's lifetime.
Metrics::Running::Running(Metrics* metrics) noexcept : metrics_(metrics) {
  if (metrics_ != nullptr) metrics_->running_.fetch_add(1, std::memory_order_relaxed);
}

Metrics::Running::~Running() {
  if (metrics_ != nullptr) metrics_->running_.fetch_sub(1, std::memory_order_relaxed);
}

// Each map is copied out under its own lock, so a scrape does not block counting for longer than
// one family.
std::string Metrics::render(std::size_t queue_depth, const ProcessSample& process) const {
  std::string out;
  family(out, "vellumark_http_requests_total", "counter",
         "Requests to /mcp the request log writes a line for, by method, era, outcome and status.");
  {
    const std::lock_guard hold(requests_lock_);
    for (const auto& [labels, count] : requests_) sample(out, "vellumark_http_requests_total", labels, count);
  }
  family(out, "vellumark_http_request_duration_seconds", "histogram",
         "Time from the head of a request served on a worker to its answer, waiting included.");
  {
    const std::lock_guard hold(durations_lock_);
    for (const auto& [labels, histogram] : durations_) {
      histogram->render(out, "vellumark_http_request_duration_seconds", labels);
    }
  }
  family(out, "vellumark_store_query_duration_seconds", "histogram",
         "Time a tools/list or tools/call request spent in catalogue store queries.");
  store_.render(out, "vellumark_store_query_duration_seconds", "");
  family(out, "vellumark_service_run_duration_seconds", "histogram",
         "Time a tools/call request spent running its service.");
  runs_.render(out, "vellumark_service_run_duration_seconds", "");
  family(out, "vellumark_http_requests_in_flight", "gauge", "Requests being served on a worker.");
  sample(out, "vellumark_http_requests_in_flight", "",
         static_cast<std::uint64_t>(std::max<std::int64_t>(0, running_.load(std::memory_order_relaxed))));
  family(out, "vellumark_http_queue_depth", "gauge", "Requests waiting for a worker.");
  sample(out, "vellumark_http_queue_depth", "", queue_depth);
  family(out, "vellumark_http_busy_total", "counter",
         "Requests answered 503: every worker busy, the request bodies held at their bound, or the server stopping.");
  sample(out, "vellumark_http_busy_total", "", busy_.load(std::memory_order_relaxed));
  family(out, "vellumark_http_cancellations_total", "counter",
         "Requests cancelled while they waited or ran, by cause.");
  for (std::size_t i = 0; i < kCancelCauses.size(); ++i) {
    sample(out, "vellumark_http_cancellations_total", label_pair("cause", kCancelCauses[i]),
           cancellations_[i].load(std::memory_order_relaxed));
  }
  family(out, "vellumark_tools_omitted_total", "counter", "Catalogue tools left out of tools/list answers.");
  sample(out, "vellumark_tools_omitted_total", "", omitted_tools_.load(std::memory_order_relaxed));
  family(out, "vellumark_http_token_refusals_total", "counter",
         "Requests refused 401 for their bearer token, by reason.");
  for (std::size_t i = 0; i < kTokenReasons.size(); ++i) {
    sample(out, "vellumark_http_token_refusals_total", label_pair("reason", kTokenReasons[i]),
           token_refusals_[i].load(std::memory_order_relaxed));
  }
  render_bearer_refusals(out);
  // Process families appear only for what /proc told.
  if (process.resident_bytes) {
    family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    sample(out, "process_resident_memory_bytes", "", *process.resident_bytes);
  }
  if (process.open_descriptors) {
    family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    sample(out, "process_open_fds", "", *process.open_descriptors);
  }
  return out;
}

// The process is sampled anew at each scrape; the content type names version 0.0.4 of the
// exposition format.
Reply Metrics::scrape(std::size_t queue_depth) const {
  Reply reply = answered(200, render(queue_depth, sample_process()));
  reply.headers.emplace_back("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  return reply;
}

}  // namespace vk::http
