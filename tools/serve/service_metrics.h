#ifndef ORVANE_TOOLS_SERVE_SERVICE_METRICS_H_
#define ORVANE_TOOLS_SERVE_SERVICE_METRICS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace orvane::serve {

// The service's figures, in the Prometheus text format. Every method may be
// called from any thread.
class ServiceMetrics {
 public:
  ServiceMetrics() = default;
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  // One answered request. `route` is one of the service's own paths or
  // "other", so that clients cannot grow the set of series.
  void Answered(const std::string& route, unsigned status,
                uint64_t microseconds);
  // Spells sent to the module and the episodes its answers hold.
  void Grouped(uint64_t spells, uint64_t episodes);
  // Connections refused because the service was full.
  void ConnectionRefused() { refusedConnections.fetch_add(1); }
  // A swap of the reference folder, successful or not.
  void Swapped(bool succeeded) {
    (succeeded ? swaps : failedSwaps).fetch_add(1);
  }
  std::atomic<int64_t>& inFlight() { return requestsInFlight; }
  std::atomic<int64_t>& connections() { return openConnections; }

  // The whole exposition, with `fingerprint` (empty while nothing is
  // prepared) as the serving reference folder's.
  std::string Text(const std::string& fingerprint) const;

 private:
  // Upper bounds of the latency buckets, in microseconds.
  static constexpr std::array<uint64_t, 16> kBuckets = {
      100,   250,    500,    1000,   2500,    5000,    10000,   25000,
      50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};

  mutable std::mutex guard;
  std::map<std::pair<std::string, unsigned>, uint64_t> requests;
  std::array<uint64_t, kBuckets.size() + 1> latency{};
  uint64_t latencyCount = 0;
  uint64_t latencySum = 0;
  std::atomic<uint64_t> spells{0};
  std::atomic<uint64_t> episodes{0};
  std::atomic<uint64_t> refusedConnections{0};
  std::atomic<uint64_t> swaps{0};
  std::atomic<uint64_t> failedSwaps{0};
  std::atomic<int64_t> requestsInFlight{0};
  std::atomic<int64_t> openConnections{0};
};

// Counts the episodes of a grouping answer: the objects of its spell's
// "Episodes" array. 0 for text that is not such an answer.
uint64_t AnsweredEpisodes(const std::string& answer);

}  // namespace orvane::serve

#endif  // ORVANE_TOOLS_SERVE_SERVICE_METRICS_H_
