#include "tools/serve/grouping_service.h"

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
#include "tools/serve/request_log.h"
#include "tools/serve/service_metrics.h"
#include "tools/serve/serving_reference.h"

namespace orvane::serve {
namespace {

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

Route RouteOf(std::string_view path) {
  if (path == "/v1/group") return Route::Group;
  if (path == "/v1/reference") return Route::Reference;
  if (path == "/v1/health") return Route::Health;
  if (path == "/v1/schema") return Route::Schema;
  if (path == "/metrics") return Route::Metrics;
  return Route::Other;
}

const char* RouteName(Route route) {
  switch (route) {
    case Route::Group:
      return "/v1/group";
    case Route::Reference:
      return "/v1/reference";
    case Route::Health:
      return "/v1/health";
    case Route::Schema:
      return "/v1/schema";
    case Route::Metrics:
      return "/metrics";
    case Route::Other:
      break;
  }
  return "other";
}

bool IsParseError(const beast::error_code& error) {
  return &error.category() ==
         &http::make_error_code(http::error::bad_target).category();
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// The media type of a Content-Type value, without its parameters.
std::string MediaType(std::string_view value) {
  std::string type(Trimmed(value.substr(0, value.find(';'))));
  for (char& c : type) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return type;
}

using Digest = std::array<uint8_t, SHA256_DIGEST_SIZE>;

Digest DigestOf(std::string_view text) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, text.size(),
                reinterpret_cast<const uint8_t*>(text.data()));
  Digest digest{};
  sha256_digest(&context, digest.size(), digest.data());
  return digest;
}

// {"error":MESSAGE} and, when given, "messages":[...], and a line end.
std::string ErrorBody(const std::string& message,
                      const std::vector<std::string>* messages = nullptr) {
  cli::JsonText text;
  cli::JsonTextWriter writer(text);
  writer.StartObject();
  writer.Key("error");
  writer.String(message.c_str(),
                static_cast<rapidjson::SizeType>(message.size()));
  if (messages != nullptr) {
    writer.Key("messages");
    writer.StartArray();
    for (const std::string& line : *messages) {
      writer.String(line.c_str(),
                    static_cast<rapidjson::SizeType>(line.size()));
    }
    writer.EndArray();
  }
  writer.EndObject();
  return std::string(text.GetString(), text.GetSize()) + "\n";
}

// {"status":..., "reference":..., "modes":[...]} of what is served.
std::string ServingBody(const char* status,
                        const PreparedReference& reference) {
  cli::JsonText text;
  cli::JsonTextWriter writer(text);
  writer.StartObject();
  if (status != nullptr) {
    writer.Key("status");
    writer.String(status);
  }
  writer.Key("reference");
  writer.String(reference.fingerprint.c_str(),
                static_cast<rapidjson::SizeType>(reference.fingerprint.size()));
  writer.Key("modes");
  writer.StartArray();
  for (const std::string& mode : reference.modes) {
    writer.String(mode.c_str(), static_cast<rapidjson::SizeType>(mode.size()));
  }
  writer.EndArray();
  writer.EndObject();
  return std::string(text.GetString(), text.GetSize()) + "\n";
}

// The message stripped of the tools' "orvane: " prefix, which the service's
// own lines carry already.
std::string Unprefixed(const std::string& message) {
  constexpr std::string_view prefix = "orvane: ";
  return message.compare(0, prefix.size(), prefix) == 0
             ? message.substr(prefix.size())
             : message;
}

}  // namespace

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

  void Start() {
    service.Remember(shared_from_this());
    ReadHeader();
  }

  // Stopping: a connection waiting for its next request is closed; one
  // with a request under way is closed after its answer.
  void Shutdown() {
    if (idle) stream.cancel();
  }
  void ForceClose() {
    beast::error_code ignored;
    stream.socket().close(ignored);
  }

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

  void ReadHeader() {
    header.emplace();
    header->header_limit(kHeaderLimit);
    // The body's length is judged once the route is known. (Beast 1.74
    // takes boost::none here for a limit of 0.)
    header->body_limit(kNoBodyLimit);
    whole.reset();
    lines.reset();
    reference.reset();
    method.clear();
    path.clear();
    status = 0;
    bytesOut = 0;
    hasBody = false;
    bodyRead = false;
    version = 11;
    if (service.stopping) {
      Close();
      return;
    }
    idle = true;
    stream.expires_after(service.limits.timeout);
    http::async_read_header(
        stream, buffer, *header,
        beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  void OnHeader(beast::error_code error, std::size_t) {
    idle = false;
    if (error) {
      if (error == http::error::end_of_stream ||
          error == net::error::operation_aborted) {
        Close();
      } else if (error == beast::error::timeout) {
        // The stream has closed the connection. A client that began a
        // request and did not finish its header in time is logged; one
        // that sent nothing was only idle.
        if (buffer.size() == 0) return Close();
        StartRequest();
        status = 408;
        Finish();
        Close();
      } else if (error == http::error::header_limit) {
        StartRequest();
        Refuse(http::status::request_header_fields_too_large,
               "the request's header is longer than " +
                   std::to_string(kHeaderLimit) + " bytes");
      } else if (IsParseError(error) && error != http::error::partial_message) {
        StartRequest();
        Refuse(http::status::bad_request,
               "the request is not HTTP/1.1 (" + error.message() + ")");
      } else {
        Close();
      }
      return;
    }
    StartRequest();
    const auto& request = header->get();
    method = std::string(request.method_string());
    const std::string_view target = request.target();
    path = std::string(target.substr(0, target.find('?')));
    route = RouteOf(path);
    version = request.version();
    keepAlive = request.keep_alive();
    hasBody = header->chunked() || header->content_length().value_or(0) > 0;
    expectsContinue = EqualsIgnoringCase(Trimmed(request[http::field::expect]),
                                         "100-continue");
    if (service.tokenRequired && route != Route::Health &&
        !service.Authorized(request[http::field::authorization])) {
      return Refuse(http::status::unauthorized,
                    "this service needs the header Authorization: Bearer "
                    "TOKEN",
                    {{"WWW-Authenticate", "Bearer"}});
    }
    const bool get = request.method() == http::verb::get;
    const bool post = request.method() == http::verb::post;
    switch (route) {
      case Route::Health:
      case Route::Schema:
      case Route::Metrics:
        if (!get) return NotAllowed("GET");
        return Describe();
      case Route::Group: {
        if (!post) return NotAllowed("POST");
        const std::string type = MediaType(request[http::field::content_type]);
        if (type == "application/x-ndjson") return StartLines();
        if (type == "application/json" || type.empty()) {
          return ReadWhole(service.limits.maxBodyBytes, &Session::GroupOne);
        }
        return Refuse(http::status::unsupported_media_type,
                      "POST /v1/group takes application/json (one request) "
                      "or application/x-ndjson (one request a line)");
      }
      case Route::Reference:
        if (!post) return NotAllowed("POST");
        return ReadWhole(kReferenceBodyLimit, &Session::SwapReference);
      case Route::Other:
        break;
    }
    Refuse(http::status::not_found,
           "no such path: the service answers POST /v1/group, GET "
           "/v1/schema, GET /v1/health, POST /v1/reference and GET /metrics");
  }

  void NotAllowed(const char* allowed) {
    Refuse(http::status::method_not_allowed,
           path + " answers " + allowed + " only", {{"Allow", allowed}});
  }

  void Describe() {
    const std::shared_ptr<const PreparedReference> serving =
        service.slot.Current();
    if (route == Route::Metrics) {
      return Reply(http::status::ok,
                   service.metrics.Text(serving ? serving->fingerprint : ""),
                   "text/plain; version=0.0.4; charset=utf-8");
    }
    if (!serving) {
      return Reply(http::status::service_unavailable,
                   route == Route::Health
                       ? std::string("{\"status\":\"unavailable\"}\n")
                       : ErrorBody("no reference folder is prepared yet"),
                   "application/json", {{"Retry-After", kRetryAfter}});
    }
    if (route == Route::Health) {
      return Reply(http::status::ok, ServingBody("ok", *serving),
                   "application/json");
    }
    Reply(http::status::ok, serving->schema + "\n", "application/json");
  }

  // Reads the whole body, of at most `limit` bytes, then calls `next`.
  void ReadWhole(uint64_t limit, void (Session::*next)()) {
    const auto length = header->content_length();
    if (length && *length > limit) return TooLarge(limit);
    whole.emplace(std::move(*header));
    whole->body_limit(limit);
    afterBody = next;
    bodyLimit = limit;
    ContinueIfAsked([this] {
      stream.expires_after(service.limits.timeout);
      http::async_read(
          stream, buffer, *whole,
          beast::bind_front_handler(&Session::OnWhole, shared_from_this()));
    });
  }

  void OnWhole(beast::error_code error, std::size_t) {
    if (!error) {
      bodyRead = true;
      return (this->*afterBody)();
    }
    BodyFailed(error);
  }

  // What a body that could not be read whole is answered, if anything.
  void BodyFailed(const beast::error_code& error) {
    if (error == http::error::body_limit) return TooLarge(bodyLimit);
    if (error == beast::error::timeout) {
      // The stream has closed the connection: nothing can be sent.
      status = 408;
      Finish();
      return Close();
    }
    if (IsParseError(error) && error != http::error::partial_message &&
        error != http::error::end_of_stream) {
      return Refuse(
          http::status::bad_request,
          "the request's body is not valid HTTP/1.1 (" + error.message() + ")");
    }
    // The client went away: nothing can be answered.
    status = 400;
    Finish();
    Close();
  }

  void TooLarge(uint64_t limit) {
    Refuse(http::status::payload_too_large,
           limit == kReferenceBodyLimit && route == Route::Reference
               ? "the body is longer than " + std::to_string(limit) + " bytes"
               : "the body is longer than --max-body-bytes (" +
                     std::to_string(limit) + " bytes)" +
                     (route == Route::Group
                          ? "; for many spells send application/x-ndjson, "
                            "where the limit is a line's"
                          : ""));
  }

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

  void GroupOne() {
    if (!service.slot.Current()) return Unprepared();
    if (!service.Enqueue()) return Busy();
    net::post(stream.get_executor(), [self = shared_from_this()] {
      self->service.Dequeue();
      self->AnswerOne();
    });
  }

  void AnswerOne() {
    // The folder served when the request's turn comes is the one it is
    // grouped with, from beginning to end.
    reference = service.slot.Current();
    if (!reference) return Unprepared();
    std::string& body = whole->get().body();
    // As `orvane group` reads a first line.
    if (std::string_view(body).substr(0, kByteOrderMark.size()) ==
        kByteOrderMark) {
      body.erase(0, kByteOrderMark.size());
    }
    std::string answer;
    try {
      FetchAnswer(*reference, body, service.limits.maxAnswerBytes, answer);
      service.metrics.Grouped(1, AnsweredEpisodes(answer));
    } catch (const std::bad_alloc&) {
      answer = "{}";
    }
    std::string().swap(body);
    answer.push_back('\n');
    Reply(http::status::ok, std::move(answer), "application/json");
  }

  void SwapReference() {
    std::string folder;
    {
      JsonDocument document;
      const std::string& body = whole->get().body();
      // Iteratively: a body of nothing but brackets would otherwise take
      // the stack a frame a bracket.
      document.Parse<rapidjson::kParseIterativeFlag>(body.c_str(), body.size());
      if (!document.HasParseError()) folder = cli::TextOf(document, "folder");
    }
    if (folder.empty()) {
      return Reply(http::status::bad_request,
                   ErrorBody("the body must be a JSON object "
                             "{\"folder\": \"DIR\"} naming the folder to "
                             "serve"),
                   "application/json");
    }
    // Keeps the service running while the folder is prepared elsewhere.
    auto work = net::make_work_guard(stream.get_executor());
    service.Load(folder, false,
                 [self = shared_from_this(), work](
                     bool ready, const std::vector<std::string>& messages) {
                   net::post(self->stream.get_executor(),
                             [self, ready, messages] {
                               self->AnswerSwap(ready, messages);
                             });
                 });
  }

  void AnswerSwap(bool ready, const std::vector<std::string>& messages) {
    const std::shared_ptr<const PreparedReference> serving =
        service.slot.Current();
    if (ready && serving) {
      return Reply(http::status::ok, ServingBody(nullptr, *serving),
                   "application/json");
    }
    std::vector<std::string> said;
    for (const std::string& message : messages) {
      said.push_back(Unprefixed(message));
    }
    Reply(http::status::unprocessable_entity,
          ErrorBody(serving ? "the folder cannot be served; the folder served "
                              "until now goes on being served"
                            : "the folder cannot be served",
                    &said),
          "application/json");
  }

  void StartLines() {
    if (!service.slot.Current()) return Unprepared();
    // A stream is let in as a request would be; once it is answering, its
    // batches are not refused.
    if (!service.Enqueue()) return Busy();
    service.Dequeue();
    reference = service.slot.Current();
    lines.emplace(std::move(*header));
    lines->body_limit(kNoBodyLimit);
    pending.clear();
    partial.clear();
    queued.clear();
    grouping.reset();
    batchBytes = 0;
    overlong = false;
    firstLine = true;
    bodyDone = false;
    reading = false;
    writing = false;
    headerSent = false;
    lastSent = false;
    failed = false;
    batchesBegun = 0;
    readBuffer.resize(kStreamReadChunk);
    buffer.reserve(kStreamReadChunk);
    ContinueIfAsked([this] { Advance(); });
  }

  bool BatchFull() const {
    return batchBytes >= kBatchBytes || pending.size() >= kBatchLines;
  }

  // Moves the stream on as far as it can. Reading, grouping and writing
  // overlap, one batch each: the next batch is read while one is grouped
  // and the answers before it are written. A batch is grouped only when
  // no answers wait to be written, so a client that does not read its
  // answers stops being read.
  void Advance() {
    if (failed) return;
    if (!reading && !bodyDone && lines->is_done()) EndLines();
    if (!grouping && queued.empty() && !pending.empty() &&
        (bodyDone || BatchFull())) {
      GroupBatch();
    }
    if (!writing && !queued.empty()) WriteAnswers();
    if (!reading && !bodyDone && !BatchFull()) ReadLines();
    if (bodyDone && pending.empty() && !grouping && queued.empty() &&
        !writing) {
      EndStream();
    }
  }

  void ReadLines() {
    reading = true;
    lines->get().body().data = readBuffer.data();
    lines->get().body().size = readBuffer.size();
    stream.expires_after(service.limits.timeout);
    http::async_read(
        stream, buffer, *lines,
        beast::bind_front_handler(&Session::OnLines, shared_from_this()));
  }

  void OnLines(beast::error_code error, std::size_t) {
    reading = false;
    if (failed) return;
    if (error == http::error::need_buffer) error = {};
    if (error) return LinesFailed(error);
    TakeLines(std::string_view(readBuffer.data(),
                               readBuffer.size() - lines->get().body().size));
    if (lines->is_done()) EndLines();
    Advance();
  }

  // Cuts the body into lines as `orvane group` reads JSON lines: a line
  // end is "\n" alone, and the text after the last one is a line too.
  void TakeLines(std::string_view data) {
    while (!data.empty()) {
      const std::size_t end = data.find('\n');
      const std::string_view piece = data.substr(0, end);
      if (!overlong) {
        if (partial.size() + piece.size() > service.limits.maxBodyBytes) {
          // Its room is given back at once; the line is answered {}.
          overlong = true;
          std::string().swap(partial);
        } else {
          partial.append(piece);
        }
      }
      if (end == std::string_view::npos) break;
      PushLine();
      data.remove_prefix(end + 1);
    }
  }

  void PushLine() {
    Line line;
    line.tooLong = overlong;
    if (firstLine && !overlong &&
        std::string_view(partial).substr(0, kByteOrderMark.size()) ==
            kByteOrderMark) {
      partial.erase(0, kByteOrderMark.size());
    }
    firstLine = false;
    line.text = std::move(partial);
    partial = std::string();
    overlong = false;
    batchBytes += line.text.size() + 1;
    pending.push_back(std::move(line));
  }

  void EndLines() {
    bodyRead = true;
    bodyDone = true;
    if (!partial.empty() || overlong) PushLine();
  }

  // Groups the batch in slices on the service's threads, all with the one
  // copy of the module the stream began with; the last slice to finish
  // hands the answers back, in input order. One thread is left out: the
  // threads take handlers in turn, and with every one grouping, the read
  // of the next batch waited for the slowest slice (one stream ran at
  // 350,000 spells a second on 4 threads, and 470,000 with 3 slices).
  void GroupBatch() {
    grouping = std::make_shared<Batch>();
    grouping->lines.swap(pending);
    grouping->answers.resize(grouping->lines.size());
    batchBytes = 0;
    ++batchesBegun;
    const std::size_t count = grouping->lines.size();
    const std::size_t slices =
        std::min<std::size_t>(std::max(1u, service.threads - 1), count);
    grouping->slicesLeft.store(slices);
    for (std::size_t slice = 0; slice < slices; ++slice) {
      net::post(service.ioc, [self = shared_from_this(), batch = grouping,
                              begin = count * slice / slices,
                              end = count * (slice + 1) / slices] {
        self->GroupSlice(*batch, begin, end);
        if (batch->slicesLeft.fetch_sub(1) == 1) {
          net::post(self->stream.get_executor(),
                    [self, batch] { self->OnGrouped(*batch); });
        }
      });
    }
  }

  void GroupSlice(Batch& batch, std::size_t begin, std::size_t end) {
    uint64_t episodes = 0;
    for (std::size_t i = begin; i < end; ++i) {
      std::string& answer = batch.answers[i];
      try {
        if (batch.lines[i].tooLong) {
          answer = "{}";
        } else {
          FetchAnswer(*reference, batch.lines[i].text,
                      service.limits.maxAnswerBytes, answer);
          episodes += AnsweredEpisodes(answer);
        }
        answer.push_back('\n');
      } catch (const std::bad_alloc&) {
        answer = "{}\n";
      }
    }
    service.metrics.Grouped(end - begin, episodes);
  }

  void OnGrouped(Batch& batch) {
    grouping.reset();
    if (failed) return;
    for (const std::string& answer : batch.answers) queued += answer;
    bytesOut += queued.size();
    Advance();
  }

  // The header waits for the first answers, so that a body that fails
  // before any can still be answered with its error.
  void WriteHeader() {
    headerSent = true;
    status = 200;
    linesSerializer.reset();
    linesResponse.emplace(http::status::ok, version);
    linesResponse->set(http::field::server, "orvane");
    linesResponse->set(http::field::content_type, "application/x-ndjson");
    // An HTTP/1.0 client is sent the answers until the connection closes.
    if (version >= 11) {
      linesResponse->chunked(true);
    } else {
      keepAlive = false;
    }
    if (service.stopping) keepAlive = false;
    linesResponse->keep_alive(keepAlive);
    linesSerializer.emplace(*linesResponse);
    writing = true;
    stream.expires_after(service.limits.timeout);
    http::async_write_header(
        stream, *linesSerializer,
        [self = shared_from_this()](beast::error_code error, std::size_t) {
          self->Written(error);
        });
  }

  void WriteAnswers() {
    if (!headerSent) return WriteHeader();
    chunk.swap(queued);
    queued.clear();
    writing = true;
    auto written = [self = shared_from_this()](beast::error_code error,
                                               std::size_t) {
      self->Written(error);
    };
    stream.expires_after(service.limits.timeout);
    if (version >= 11) {
      net::async_write(stream, http::make_chunk(net::buffer(chunk)),
                       std::move(written));
    } else {
      net::async_write(stream, net::buffer(chunk), std::move(written));
    }
  }

  void Written(const beast::error_code& error) {
    writing = false;
    if (failed) return;
    if (error) return Abandon();
    if (lastSent) return Completed();
    Advance();
  }

  void EndStream() {
    if (!headerSent) return WriteHeader();
    reference.reset();
    lastSent = true;
    if (version < 11) return Completed();
    writing = true;
    stream.expires_after(service.limits.timeout);
    net::async_write(
        stream, http::make_chunk_last(),
        [self = shared_from_this()](beast::error_code error, std::size_t) {
          self->Written(error);
        });
  }

  void LinesFailed(const beast::error_code& error) {
    // Answers already sent cannot be taken back: the connection is closed
    // before the stream's end, which the client sees as a cut answer.
    if (headerSent || batchesBegun > 0) return Abandon();
    reference.reset();
    BodyFailed(error);
  }

  void Unprepared() {
    Reply(http::status::service_unavailable,
          ErrorBody("no reference folder is prepared yet"), "application/json",
          {{"Retry-After", kRetryAfter}});
  }

  void Busy() {
    Refuse(http::status::service_unavailable,
           "the service is busy: every thread is grouping and the queue is "
           "full; try again",
           {{"Retry-After", kRetryAfter}});
  }

  // Answers an error without reading what is left of the body.
  void Refuse(http::status code, const std::string& message,
              std::vector<std::pair<const char*, std::string>> extra = {}) {
    Reply(code, ErrorBody(message), "application/json", std::move(extra));
  }

  void Reply(http::status code, std::string body, const char* type,
             std::vector<std::pair<const char*, std::string>> extra = {}) {
    // What is left of an unread body cannot be told from the next request.
    if (service.stopping || (hasBody && !bodyRead)) keepAlive = false;
    auto response = std::make_shared<http::response<http::string_body>>(
        code, version < 10 ? 11 : version);
    response->set(http::field::server, "orvane");
    response->set(http::field::content_type, type);
    for (const auto& [name, value] : extra) response->set(name, value);
    response->body() = std::move(body);
    response->keep_alive(keepAlive);
    response->prepare_payload();
    status = static_cast<unsigned>(code);
    bytesOut = response->body().size();
    stream.expires_after(service.limits.timeout);
    http::async_write(stream, *response,
                      [self = shared_from_this(), response](
                          beast::error_code error, std::size_t) {
                        self->Finish();
                        if (error || !self->keepAlive) return self->Close();
                        self->ReadHeader();
                      });
  }

  void Completed() {
    Finish();
    if (!keepAlive || service.stopping) return Close();
    ReadHeader();
  }

  // The client is gone, or will not take the answer.
  void Abandon() {
    failed = true;
    reference.reset();
    Finish();
    keepAlive = false;
    ForceClose();
  }

  void StartRequest() {
    started = Clock::now();
    requestOpen = true;
    ++service.metrics.inFlight();
  }

  // Counts and logs the request once.
  void Finish() {
    if (!requestOpen) return;
    requestOpen = false;
    --service.metrics.inFlight();
    const auto microseconds = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() -
                                                              started)
            .count());
    service.metrics.Answered(RouteName(route), status, microseconds);
    service.log.Request(method, path, status, bytesOut, microseconds);
  }

  void Close() {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (hasBody && !bodyRead) return Drain(0);
    stream.socket().close(ignored);
  }

  void Drain(std::size_t drained) {
    if (drained == 0) {
      readBuffer.resize(kReadChunk);
      stream.expires_after(kDrainTime);
    }
    stream.async_read_some(net::buffer(readBuffer),
                           [self = shared_from_this(), drained](
                               beast::error_code error, std::size_t read) {
                             if (error || drained + read > kDrainLimit) {
                               beast::error_code ignored;
                               self->stream.socket().close(ignored);
                               return;
                             }
                             self->Drain(drained + read);
                           });
  }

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

bool GroupingService::Impl::Authorized(std::string_view header) const {
  constexpr std::string_view scheme = "Bearer ";
  if (header.size() < scheme.size() ||
      !EqualsIgnoringCase(header.substr(0, scheme.size()), scheme)) {
    return false;
  }
  // Digests of equal length, compared in constant time, tell nothing of
  // the token's length or of how much of it a guess got right.
  const Digest given = DigestOf(Trimmed(header.substr(scheme.size())));
  return memeql_sec(given.data(), tokenDigest.data(), given.size()) != 0;
}

bool GroupingService::Impl::Listen(const std::string& address,
                                   std::string& error) {
  std::string host;
  std::string port;
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) {
    error = "--listen wants HOST:PORT, as 127.0.0.1:8319";
    return false;
  }
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The resolver takes a port beyond 65535 modulo 65536, and an empty host
  // for every interface.
  const bool numeric =
      port.size() <= 5 &&
      std::all_of(port.begin(), port.end(),
                  [](char c) { return c >= '0' && c <= '9'; }) &&
      std::stoul(port) <= 65535;
  if (host.empty() || !numeric) {
    error =
        "--listen wants HOST:PORT, the port a number up to 65535, as "
        "127.0.0.1:8319; not " +
        address;
    return false;
  }
  beast::error_code failure;
  tcp::resolver resolver(ioc);
  const auto endpoints = resolver.resolve(host, port, failure);
  if (failure || endpoints.empty()) {
    error = "cannot listen on " + address + ": " + failure.message();
    return false;
  }
  const tcp::endpoint endpoint = endpoints.begin()->endpoint();
  acceptor.open(endpoint.protocol(), failure);
  if (!failure)
    acceptor.set_option(net::socket_base::reuse_address(true), failure);
  if (!failure) acceptor.bind(endpoint, failure);
  if (!failure)
    acceptor.listen(net::socket_base::max_listen_connections, failure);
  if (failure) {
    error = "cannot listen on " + address + ": " + failure.message();
    return false;
  }
  return true;
}

std::string GroupingService::Impl::Address() const {
  beast::error_code failure;
  const tcp::endpoint endpoint = acceptor.local_endpoint(failure);
  if (failure) return "?";
  const std::string host = endpoint.address().to_string();
  return (endpoint.address().is_v6() ? "[" + host + "]" : host) + ":" +
         std::to_string(endpoint.port());
}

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

void GroupingService::Impl::Remember(const std::shared_ptr<Session>& session) {
  std::lock_guard<std::mutex> lock(sessionsGuard);
  sessions.emplace(session.get(), session);
}

void GroupingService::Impl::Forget(Session* session) {
  std::lock_guard<std::mutex> lock(sessionsGuard);
  sessions.erase(session);
  if (stopping && sessions.empty()) {
    net::post(control, [this] { grace.cancel(); });
  }
}

void GroupingService::Impl::Accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code error,
                                                      tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (error) {
      // Out of descriptors, most likely: accepting again at once would
      // spin.
      log.Say("cannot accept a connection: " + error.message());
      acceptPause.expires_after(std::chrono::milliseconds(100));
      acceptPause.async_wait([this](beast::error_code waited) {
        if (!waited) Accept();
      });
      return;
    }
    if (metrics.connections().load() >=
        static_cast<int64_t>(limits.maxConnections)) {
      RefuseConnection(std::move(socket));
    } else {
      auto session = std::make_shared<Session>(std::move(socket), *this);
      net::dispatch(session->executor(), [session] { session->Start(); });
    }
    Accept();
  });
}

void GroupingService::Impl::RefuseConnection(tcp::socket socket) {
  static const std::string kBody =
      ErrorBody("the service has as many connections as it takes; try again");
  static const std::string kFull =
      "HTTP/1.1 503 Service Unavailable\r\nServer: orvane\r\nRetry-After: " +
      std::string(kRetryAfter) +
      "\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(kBody.size()) + "\r\nConnection: close\r\n\r\n" + kBody;
  metrics.ConnectionRefused();
  auto refused = std::make_shared<beast::tcp_stream>(std::move(socket));
  refused->expires_after(kDrainTime);
  net::async_write(
      *refused, net::buffer(kFull), [refused](beast::error_code, std::size_t) {
        beast::error_code ignored;
        refused->socket().shutdown(tcp::socket::shutdown_send, ignored);
        refused->socket().close(ignored);
      });
}

void GroupingService::Impl::WatchSignals() {
  signals.async_wait([this](beast::error_code error, int signal) {
    if (error) return;
    if (signal != SIGHUP) return Stop();
    const std::shared_ptr<const PreparedReference> serving = slot.Current();
    const std::string folder = serving ? serving->folder : servedFolder;
    log.Say("SIGHUP: preparing " + folder + " again");
    Load(folder, false, [](bool, const std::vector<std::string>&) {});
    WatchSignals();
  });
}

void GroupingService::Impl::Stop() {
  if (stopping.exchange(true)) return;
  log.Say("stopping: no new connections; answering the requests under way");
  beast::error_code ignored;
  acceptor.close(ignored);
  acceptPause.cancel();
  signals.cancel();
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard<std::mutex> lock(sessionsGuard);
    for (const auto& [key, session] : sessions) {
      if (auto held = session.lock()) open.push_back(std::move(held));
    }
  }
  if (open.empty()) return;
  for (const std::shared_ptr<Session>& session : open) {
    net::post(session->executor(), [session] { session->Shutdown(); });
  }
  grace.expires_after(limits.shutdownGrace);
  grace.async_wait([this](beast::error_code error) {
    if (!error) CloseAll();
  });
}

void GroupingService::Impl::CloseAll() {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard<std::mutex> lock(sessionsGuard);
    for (const auto& [key, session] : sessions) {
      if (auto held = session.lock()) open.push_back(std::move(held));
    }
  }
  log.Say("closing " + std::to_string(open.size()) +
          " connections still under way after the grace period");
  for (const std::shared_ptr<Session>& session : open) {
    net::post(session->executor(), [session] { session->ForceClose(); });
  }
}

void GroupingService::Impl::RunLoop() {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& failure) {
      // One request's failure (out of memory) ends its connection only.
      log.Say(std::string("a connection failed: ") + failure.what());
    }
  }
}

int GroupingService::Impl::Run(unsigned threadCount,
                               const std::string& folder) {
  threads = std::max(1u, threadCount);
  servedFolder = folder;
  signals.add(SIGTERM);
  signals.add(SIGINT);
  signals.add(SIGHUP);
  // A client that closes early must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  net::dispatch(control, [this] {
    WatchSignals();
    Accept();
  });
  log.Say("listening on " + Address() + " with " + std::to_string(threads) +
          " threads; preparing " + folder);
  Load(folder, true, [this](bool ready, const std::vector<std::string>&) {
    if (ready) return;
    net::post(control, [this] {
      exitCode = 1;
      Stop();
    });
  });
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i)
    pool.emplace_back([this] { RunLoop(); });
  RunLoop();
  for (std::thread& thread : pool) thread.join();
  preparer.join();
  if (exitCode == 0) log.Say("stopped");
  return exitCode;
}

GroupingService::GroupingService(ReferenceSlot& slot, ServiceMetrics& metrics,
                                 RequestLog& log, const ServiceLimits& limits,
                                 std::string token)
    : impl(std::make_unique<Impl>(slot, metrics, log, limits,
                                  std::move(token))) {}

GroupingService::~GroupingService() = default;

bool GroupingService::Listen(const std::string& address, std::string& error) {
  return impl->Listen(address, error);
}

std::string GroupingService::Address() const { return impl->Address(); }

int GroupingService::Run(unsigned threads, const std::string& folder) {
  return impl->Run(threads, folder);
}

}  // namespace orvane::serve
