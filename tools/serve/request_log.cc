/*
 * Formats what the service reports, as text or as one JSON object a line, and sends it through a
 * single locked write. Request first passes the method and path through Shown, so both formats
 * carry the same escaped values.
 */
#include "tools/serve/request_log.h"

#include "tools/io/json_text.h"

namespace orvane::serve {
namespace {

// At most this much of a path is written: a header may hold kilobytes.
constexpr std::size_t kShownPath = 256;

// The client's bytes with everything but printable ASCII, and the space,
// as %XX, so that a line cannot be split or faked.
std::string Shown(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string shown;
  for (std::size_t i = 0; i < text.size() && i < kShownPath; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The percent sign is escaped too, so that an escape can be told from the client's own text:
    // "/a b" becomes "/a%20b" and "/a%20b" becomes "/a%2520b". A byte may take three characters,
    // so 256 bytes give at most 768 before the dots.
    if (c > 0x20 && c < 0x7f && c != '%' && c != '"' && c != '\\') {
      shown.push_back(static_cast<char>(c));
    } else {
      shown.push_back('%');
      shown.push_back(kHex[c >> 4]);
      shown.push_back(kHex[c & 15]);
    }
  }
  if (text.size() > kShownPath) shown += "...";
  return shown;
}

}  // namespace

void RequestLog::Request(std::string_view method, std::string_view path,
                         unsigned status, uint64_t bytes,
                         uint64_t microseconds) {
  const std::string shownMethod = Shown(method.empty() ? "-" : method);
  const std::string shownPath = Shown(path.empty() ? "-" : path);
  if (!json) {
    Write("orvane serve: " + shownMethod + " " + shownPath + " " +
          std::to_string(status) + " " + std::to_string(bytes) + " bytes " +
          std::to_string(microseconds) + " us\n");
    return;
  }
  cli::JsonText text;
  cli::JsonTextWriter writer(text);
  writer.StartObject();
  writer.Key("method");
  writer.String(shownMethod.c_str());
  writer.Key("path");
  writer.String(shownPath.c_str());
  writer.Key("status");
  writer.Uint(status);
  writer.Key("bytes");
  writer.Uint64(bytes);
  writer.Key("microseconds");
  writer.Uint64(microseconds);
  writer.EndObject();
  Write(std::string(text.GetString(), text.GetSize()) + "\n");
}

void RequestLog::Say(const std::string& message) {
  if (!json) {
    Write("orvane serve: " + message + "\n");
    return;
  }
  cli::JsonText text;
  cli::JsonTextWriter writer(text);
  writer.StartObject();
  writer.Key("message");
  // The length is passed so that a zero byte in the message does not cut it short.
  writer.String(message.c_str(),
                static_cast<rapidjson::SizeType>(message.size()));
  writer.EndObject();
  Write(std::string(text.GetString(), text.GetSize()) + "\n");
}

void RequestLog::Write(const std::string& line) {
  // The lock covers both the write and the flush, which keeps lines from different threads apart
  // and makes each visible at once.
  std::lock_guard<std::mutex> lock(guard);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace orvane::serve
