#ifndef ORVANE_TOOLS_SERVE_GROUPING_SERVICE_H_
#define ORVANE_TOOLS_SERVE_GROUPING_SERVICE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace orvane::serve {

class ReferenceSlot;
class RequestLog;
class ServiceMetrics;

// What the service allows a client, and how long it waits for one.
struct ServiceLimits {
  // A JSON request body, and each line of an NDJSON one.
  uint64_t maxBodyBytes = uint64_t{8} << 20;
  // The longest answer taken from the module for one request.
  uint64_t maxAnswerBytes = uint64_t{64} << 20;
  // Connections open at once; more are answered 503 and closed.
  unsigned maxConnections = 256;
  // Grouping requests read whole and waiting for a thread; more are
  // answered 503.
  unsigned maxQueued = 64;
  // How long a client may take to send a request's header, each read of
  // its body, or to take each write of the answer; and how long an idle
  // connection is kept.
  std::chrono::milliseconds timeout{30000};
  // After SIGTERM, how long requests under way may take before their
  // connections are closed.
  std::chrono::milliseconds shutdownGrace{60000};
};

// The HTTP service of `orvane serve` (Boost.Beast over Asio): its routes,
// limits, access check and graceful stop. The routes and what they answer
// are documented in docs/cli.md.
class GroupingService {
 public:
  // `token` empty: no access check. Everything given must outlive the
  // service.
  GroupingService(ReferenceSlot& slot, ServiceMetrics& metrics, RequestLog& log,
                  const ServiceLimits& limits, std::string token);
  ~GroupingService();
  GroupingService(const GroupingService&) = delete;
  GroupingService& operator=(const GroupingService&) = delete;

  // Binds HOST:PORT ("[::1]:PORT" for IPv6; port 0 takes a free one).
  // False with the reason in `error`.
  bool Listen(const std::string& address, std::string& error);
  // The address bound, as HOST:PORT.
  std::string Address() const;

  // Serves on `threads` threads, which also group, while `folder` is
  // prepared (health answers 503 until it is). Returns the exit code: 0
  // after SIGTERM or SIGINT once every request under way has been answered,
  // 1 when `folder` cannot be served. SIGHUP prepares the folder being
  // served again, as POST /v1/reference does.
  int Run(unsigned threads, const std::string& folder);

 private:
  class Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace orvane::serve

#endif  // ORVANE_TOOLS_SERVE_GROUPING_SERVICE_H_
