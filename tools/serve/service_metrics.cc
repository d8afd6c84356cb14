/*
 * Keeps the service's running figures and writes them out in the Prometheus text format. Request
 * counts and latencies share a mutex, while the other figures are atomics that are updated and
 * read without it. AnsweredEpisodes is separate from that state: it streams one answer through a
 * JSON reader and returns the number of episodes, the kind of figure Grouped adds up.
 */
#include "tools/serve/service_metrics.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "plugin/json_allocator.h"

namespace orvane::serve {
namespace {

// Counts the objects one level inside the root object's "Episodes" array,
// without building a document.
class EpisodeCounter
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, EpisodeCounter> {
 public:
  // Events without a method of their own end up here; returning true tells the reader to go on.
  bool Default() { return true; }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    // Depth 1 is inside the root object, so an "Episodes" key further down is not taken. For
    // {"Episodes":[{"a":{}},{}]} the array opens at depth 1 and its objects start at depth 2,
    // which counts two; the object under "a" starts at depth 3 and is passed over.
    atEpisodes = depth == 1 && std::string(text, length) == "Episodes";
    return true;
  }
  bool StartObject() {
    if (inEpisodes && depth == episodesDepth + 1) ++count;
    ++depth;
    atEpisodes = false;
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth;
    return true;
  }
  bool StartArray() {
    if (atEpisodes) {
      inEpisodes = true;
      episodesDepth = depth;
    }
    // Cleared so that an array nested directly in "Episodes" does not move episodesDepth.
    atEpisodes = false;
    ++depth;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth;
    // The depth has already been lowered, so only the bracket that closes the "Episodes" array
    // itself matches.
    if (inEpisodes && depth == episodesDepth) inEpisodes = false;
    return true;
  }

  uint64_t count = 0;

 private:
  int depth = 0;
  int episodesDepth = 0;
  bool atEpisodes = false;
  bool inEpisodes = false;
};

// The attribute has the compiler check the arguments against the format; it sits on a separate
// declaration because GCC does not take it on a definition.
void Line(std::string& out, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

void Line(std::string& out, const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  // vsnprintf returns the length the whole text would have had, so a longer line is cut to the 511
  // characters that fit. The line end is added in every case.
  if (length > 0) {
    out.append(text, static_cast<std::size_t>(length) < sizeof text
                         ? static_cast<std::size_t>(length)
                         : sizeof text - 1);
  }
  out.push_back('\n');
}

// A label value as the text format wants it.
std::string LabelValue(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == '"') escaped.push_back('\\');
    if (c == '\n') {
      escaped += "\\n";
      continue;
    }
    escaped.push_back(c);
  }
  return escaped;
}

}  // namespace

void ServiceMetrics::Answered(const std::string& route, unsigned status,
                              uint64_t microseconds) {
  std::lock_guard<std::mutex> lock(guard);
  ++requests[{route, status}];
  // Finds the first bound not below the time, so a time equal to a bound counts under it. One
  // above them all lands at index kBuckets.size(), so `latency` needs one slot more than there are
  // bounds.
  std::size_t bucket = 0;
  while (bucket < kBuckets.size() && microseconds > kBuckets[bucket]) ++bucket;
  ++latency[bucket];
  ++latencyCount;
  latencySum += microseconds;
}

void ServiceMetrics::Grouped(uint64_t spellCount, uint64_t episodeCount) {
  spells.fetch_add(spellCount);
  episodes.fetch_add(episodeCount);
}

std::string ServiceMetrics::Text(const std::string& fingerprint) const {
  std::string out;
  out +=
      "# HELP orvane_requests_total Requests answered, by path and status.\n";
  out += "# TYPE orvane_requests_total counter\n";
  // Held until the text is complete, so the request counts and the histogram belong to the same
  // moment.
  std::lock_guard<std::mutex> lock(guard);
  for (const auto& [key, count] : requests) {
    Line(out, "orvane_requests_total{path=\"%s\",status=\"%u\"} %" PRIu64,
         LabelValue(key.first).c_str(), key.second, count);
  }
  out +=
      "# HELP orvane_request_duration_seconds Time from a request's header "
      "to the end of its answer.\n";
  out += "# TYPE orvane_request_duration_seconds histogram\n";
  // Slots are stored apart, but the format wants each bucket to include the smaller ones: slots of
  // 3, 2 and 1 are written as 3, 5 and, for +Inf, 6, which is latencyCount.
  uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    cumulative += latency[i];
    Line(out, "orvane_request_duration_seconds_bucket{le=\"%g\"} %" PRIu64,
         static_cast<double>(kBuckets[i]) / 1e6, cumulative);
  }
  Line(out, "orvane_request_duration_seconds_bucket{le=\"+Inf\"} %" PRIu64,
       latencyCount);
  Line(out, "orvane_request_duration_seconds_sum %.6f",
       static_cast<double>(latencySum) / 1e6);
  Line(out, "orvane_request_duration_seconds_count %" PRIu64, latencyCount);
  out += "# HELP orvane_spells_grouped_total Spells sent to the module.\n";
  out += "# TYPE orvane_spells_grouped_total counter\n";
  Line(out, "orvane_spells_grouped_total %" PRIu64, spells.load());
  out +=
      "# HELP orvane_episodes_grouped_total Episodes in the module's "
      "answers.\n";
  out += "# TYPE orvane_episodes_grouped_total counter\n";
  Line(out, "orvane_episodes_grouped_total %" PRIu64, episodes.load());
  out += "# HELP orvane_requests_in_flight Requests being answered.\n";
  out += "# TYPE orvane_requests_in_flight gauge\n";
  Line(out, "orvane_requests_in_flight %" PRId64, requestsInFlight.load());
  out += "# HELP orvane_connections Open client connections.\n";
  out += "# TYPE orvane_connections gauge\n";
  Line(out, "orvane_connections %" PRId64, openConnections.load());
  out +=
      "# HELP orvane_connections_refused_total Connections answered 503 "
      "because the service was full.\n";
  out += "# TYPE orvane_connections_refused_total counter\n";
  Line(out, "orvane_connections_refused_total %" PRIu64,
       refusedConnections.load());
  out +=
      "# HELP orvane_reference_swaps_total Reference folders loaded while "
      "serving, by outcome.\n";
  out += "# TYPE orvane_reference_swaps_total counter\n";
  Line(out, "orvane_reference_swaps_total{outcome=\"served\"} %" PRIu64,
       swaps.load());
  Line(out, "orvane_reference_swaps_total{outcome=\"refused\"} %" PRIu64,
       failedSwaps.load());
  out +=
      "# HELP orvane_reference_info The fingerprint of the reference folder "
      "being served.\n";
  out += "# TYPE orvane_reference_info gauge\n";
  // The information is in the label and the value is a constant 1; without a fingerprint no sample
  // is written.
  if (!fingerprint.empty()) {
    out += "orvane_reference_info{fingerprint=\"" + LabelValue(fingerprint) +
           "\"} 1\n";
  }
  return out;
}

uint64_t AnsweredEpisodes(const std::string& answer) {
  EpisodeCounter counter;
  JsonReader reader;
  rapidjson::MemoryStream stream(answer.data(), answer.size());
  // The iterative parser keeps its state on the heap, so deep nesting does not use up the call
  // stack. If parsing stops at an error, the result is what was counted up to there.
  reader.Parse<rapidjson::kParseIterativeFlag>(stream, counter);
  return counter.count;
}

}  // namespace orvane::serve
