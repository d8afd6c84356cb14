#ifndef ORVANE_TOOLS_SERVE_SERVICE_SESSION_H_
#define ORVANE_TOOLS_SERVE_SERVICE_SESSION_H_

// The service's insides, shared by its files: the listener and its stop
// (grouping_service.cc), a connection's requests and replies
// (service_session.cc), the NDJSON stream (service_stream.cc) and the texts
// and checks they answer with (service_texts.cc).

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nettle/memops.h>
#include <nettle/sha2.h>

#include "plugin/json_allocator.h"
#include "tools/io/json_text.h"
#include "tools/serve/grouping_service.h"
#include "tools/serve/request_log.h"
#include "tools/serve/service_metrics.h"
#include "tools/serve/serving_reference.h"

namespace orvane::serve {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// A header longer than this is answered 431: no client of ours needs more,
// and it is what a connection holds before anything else is known of it.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// What a connection reads at a time. An NDJSON body is read in larger
// pieces (one stream on 8 threads: 450,000 spells/s at 64 KiB, 620,000 at
// 128, 550,000 at 1 MiB, which no longer overlaps reading with grouping),
// and grouped in batches of about kBatchBytes (or kBatchLines lines), so
// that however long it is a connection holds a few batches, their answers
// and one line at most.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kStreamReadChunk = 128 * 1024;
constexpr std::size_t kBatchBytes = 1024 * 1024;
constexpr std::size_t kBatchLines = 4096;
constexpr uint64_t kNoBodyLimit = std::numeric_limits<uint64_t>::max();
// {"folder": "..."} needs no more.
constexpr uint64_t kReferenceBodyLimit = 64 * 1024;
// After an answer sent without reading the body (413, 401, ...), what the
// client goes on sending is read and dropped for a while, so that closing
// with unread data does not reset the connection before the client has
// read the answer.
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds kDrainTime{2000};
// A client told 503 may try again after this many seconds.
constexpr const char* kRetryAfter = "1";

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

enum class Route { Group, Reference, Health, Schema, Metrics, Other };

Route RouteOf(std::string_view path);
const char* RouteName(Route route);
bool IsParseError(const beast::error_code& error);
bool EqualsIgnoringCase(std::string_view a, std::string_view b);
std::string_view Trimmed(std::string_view text);

// The media type of a Content-Type value, without its parameters.
std::string MediaType(std::string_view value);

using Digest = std::array<uint8_t, SHA256_DIGEST_SIZE>;

Digest DigestOf(std::string_view text);

// {"error":MESSAGE} and, when given, "messages":[...], and a line end.
std::string ErrorBody(const std::string& message,
                      const std::vector<std::string>* messages = nullptr);

// {"status":..., "reference":..., "modes":[...]} of what is served.
std::string ServingBody(const char* status, const PreparedReference& reference);

// The message stripped of the tools' "orvane: " prefix, which the service's
// own lines carry already.
std::string Unprefixed(const std::string& message);

class GroupingService::Impl {
 public:
  class Session;

  Impl(ReferenceSlot& served, ServiceMetrics& figures, RequestLog& lines,
       const ServiceLimits& bounds, const std::string& token)
      : slot(served),
        metrics(figures),
        log(lines),
        limits(bounds),
        tokenRequired(!token.empty()),
        tokenDigest(DigestOf(token)) {}

  bool Listen(const std::string& address, std::string& error);
  std::string Address() const;
  int Run(unsigned threadCount, const std::string& folder);

  bool Authorized(std::string_view header) const;
  // True, with a place in the queue, when fewer than maxQueued requests
  // wait for a thread.
  bool Enqueue() {
    if (queued.fetch_add(1) >= limits.maxQueued) {
      queued.fetch_sub(1);
      return false;
    }
    return true;
  }
  void Dequeue() { queued.fetch_sub(1); }

  // Prepares `folder` on the preparing thread and calls `done` with the
  // outcome there.
  template <typename Done>
  void Load(const std::string& folder, bool initial, Done done);
  void Remember(const std::shared_ptr<Session>& session);
  void Forget(Session* session);

  ReferenceSlot& slot;
  ServiceMetrics& metrics;
  RequestLog& log;
  const ServiceLimits limits;
  const bool tokenRequired;
  const Digest tokenDigest;
  unsigned threads = 1;
  std::atomic<bool> stopping{false};

  net::io_context ioc;
  // Preparing a folder takes seconds: it has a thread of its own, which
  // also makes swaps take turns.
  net::thread_pool preparer{1};

 private:
  void Accept();
  void RefuseConnection(tcp::socket socket);
  void WatchSignals();
  void Stop();
  void CloseAll();
  void RunLoop();

  // The acceptor, the signals and the timers are used on this strand only.
  net::strand<net::io_context::executor_type> control{net::make_strand(ioc)};
  tcp::acceptor acceptor{control};
  net::signal_set signals{control};
  net::steady_timer grace{control};
  net::steady_timer acceptPause{control};
  std::atomic<unsigned> queued{0};
  std::string servedFolder;
  int exitCode = 0;
  std::mutex sessionsGuard;
  std::map<Session*, std::weak_ptr<Session>> sessions;
};

// One client connection: its requests one after the other, each read,
// answered and logged. Every handler runs on the connection's strand; only
// the grouping of NDJSON slices runs elsewhere.
class GroupingService::Impl::Session
    : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, Impl& owner)
      : stream(std::move(socket)), service(owner) {
    // Beast reads no more at a time than the buffer has room for: the room
    // a header leaves read bodies a few hundred bytes a call.
    buffer.reserve(kReadChunk);
    ++service.metrics.connections();
  }
  ~Session() {
    try {
      // A handler that failed (out of memory) left its request unanswered.
      if (requestOpen) {
        status = 500;
        Finish();
      }
    } catch (...) {
    }
    --service.metrics.connections();
    service.Forget(this);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Start();

  // Stopping: a connection waiting for its next request is closed; one
  // with a request under way is closed after its answer.
  void Shutdown();

  void ForceClose();

  auto executor() { return stream.get_executor(); }

 private:
  struct Line {
    std::string text;
    bool tooLong = false;
  };
  struct Batch {
    std::vector<Line> lines;
    std::vector<std::string> answers;
    std::atomic<std::size_t> slicesLeft{0};
  };

  void ReadHeader();
  void OnHeader(beast::error_code error, std::size_t);
  void NotAllowed(const char* allowed);
  void Describe();

  // Reads the whole body, of at most `limit` bytes, then calls `next`.
  void ReadWhole(uint64_t limit, void (Session::*next)());

  void OnWhole(beast::error_code error, std::size_t);

  // What a body that could not be read whole is answered, if anything.
  void BodyFailed(const beast::error_code& error);

  void TooLarge(uint64_t limit);

  template <typename Then>
  void ContinueIfAsked(Then then) {
    if (!expectsContinue) return then();
    continued.emplace(http::status::continue_, version);
    stream.expires_after(service.limits.timeout);
    http::async_write(stream, *continued,
                      [self = shared_from_this(), then](beast::error_code error,
                                                        std::size_t) mutable {
                        if (error) return self->Abandon();
                        then();
                      });
  }

  void GroupOne();
  void AnswerOne();
  void SwapReference();
  void AnswerSwap(bool ready, const std::vector<std::string>& messages);
  void StartLines();
  bool BatchFull() const;

  // Moves the stream on as far as it can. Reading, grouping and writing
  // overlap, one batch each: the next batch is read while one is grouped
  // and the answers before it are written. A batch is grouped only when
  // no answers wait to be written, so a client that does not read its
  // answers stops being read.
  void Advance();

  void ReadLines();
  void OnLines(beast::error_code error, std::size_t);

  // Cuts the body into lines as `orvane group` reads JSON lines: a line
  // end is "\n" alone, and the text after the last one is a line too.
  void TakeLines(std::string_view data);

  void PushLine();
  void EndLines();

  // Groups the batch in slices on the service's threads, all with the one
  // copy of the module the stream began with; the last slice to finish
  // hands the answers back, in input order. One thread is left out: the
  // threads take handlers in turn, and with every one grouping, the read
  // of the next batch waited for the slowest slice (one stream ran at
  // 350,000 spells a second on 4 threads, and 470,000 with 3 slices).
  void GroupBatch();

  void GroupSlice(Batch& batch, std::size_t begin, std::size_t end);
  void OnGrouped(Batch& batch);

  // The header waits for the first answers, so that a body that fails
  // before any can still be answered with its error.
  void WriteHeader();

  void WriteAnswers();
  void Written(const beast::error_code& error);
  void EndStream();
  void LinesFailed(const beast::error_code& error);
  void Unprepared();
  void Busy();

  // Answers an error without reading what is left of the body.
  void Refuse(http::status code, const std::string& message,
              std::vector<std::pair<const char*, std::string>> extra = {});

  void Reply(http::status code, std::string body, const char* type,
             std::vector<std::pair<const char*, std::string>> extra = {});

  void Completed();

  // The client is gone, or will not take the answer.
  void Abandon();

  void StartRequest();

  // Counts and logs the request once.
  void Finish();

  void Close();
  void Drain(std::size_t drained);

  beast::tcp_stream stream;
  Impl& service;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::empty_body>> header;
  std::optional<http::request_parser<http::string_body>> whole;
  std::optional<http::request_parser<http::buffer_body>> lines;
  std::optional<http::response<http::empty_body>> continued;
  std::optional<http::response<http::empty_body>> linesResponse;
  std::optional<http::response_serializer<http::empty_body>> linesSerializer;
  void (Session::*afterBody)() = nullptr;
  uint64_t bodyLimit = 0;

  // The request under way.
  Clock::time_point started;
  std::string method;
  std::string path;
  Route route = Route::Other;
  unsigned version = 11;
  unsigned status = 0;
  uint64_t bytesOut = 0;
  bool keepAlive = false;
  bool hasBody = false;
  bool bodyRead = false;
  bool expectsContinue = false;
  bool requestOpen = false;
  // Waiting for a request's header: what SIGTERM may cut.
  bool idle = false;
  std::shared_ptr<const PreparedReference> reference;

  // An NDJSON stream: the batch being read and the line being read in it,
  // the batch being grouped, the answers waiting and those being written.
  std::vector<char> readBuffer;
  std::vector<Line> pending;
  std::string partial;
  std::shared_ptr<Batch> grouping;
  std::string queued;
  std::string chunk;
  std::size_t batchBytes = 0;
  uint64_t batchesBegun = 0;
  bool overlong = false;
  bool firstLine = true;
  bool bodyDone = false;
  bool reading = false;
  bool writing = false;
  bool headerSent = false;
  bool lastSent = false;
  bool failed = false;
};

template <typename Done>
void GroupingService::Impl::Load(const std::string& folder, bool initial,
                                 Done done) {
  net::post(preparer, [this, folder, initial, done] {
    std::vector<std::string> messages;
    bool ready = false;
    try {
      ready = slot.Load(folder, messages);
    } catch (const std::exception& failure) {
      messages.push_back(std::string("orvane: ") + failure.what());
    }
    for (const std::string& message : messages) log.Say(Unprefixed(message));
    const std::shared_ptr<const PreparedReference> serving = slot.Current();
    if (ready) {
      log.Say("serving " + serving->fingerprint + " from " + folder);
    } else {
      log.Say("cannot serve " + folder +
              (serving ? "; still serving " + serving->fingerprint + " from " +
                             serving->folder
                       : std::string()));
    }
    if (!initial) metrics.Swapped(ready);
    done(ready, messages);
  });
}

}  // namespace orvane::serve

#endif  // ORVANE_TOOLS_SERVE_SERVICE_SESSION_H_
