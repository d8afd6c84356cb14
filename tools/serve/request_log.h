#ifndef ORVANE_TOOLS_SERVE_REQUEST_LOG_H_
#define ORVANE_TOOLS_SERVE_REQUEST_LOG_H_

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace orvane::serve {

// The service's lines on stderr: one per request, and what it says of
// itself (start, swaps, shutdown). Text for people, or one JSON object a
// line for machines. Each line is written whole; every method may be called
// from any thread. Nothing a client sends but the method and the path is
// written, and neither raw: a client cannot forge lines.
class RequestLog {
 public:
  explicit RequestLog(bool asJson, std::FILE* stream = stderr)
      : json(asJson), out(stream) {}
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  void Request(std::string_view method, std::string_view path, unsigned status,
               uint64_t bytes, uint64_t microseconds);
  void Say(const std::string& message);

 private:
  void Write(const std::string& line);

  const bool json;
  std::FILE* const out;
  std::mutex guard;
};

}  // namespace orvane::serve

#endif  // ORVANE_TOOLS_SERVE_REQUEST_LOG_H_
