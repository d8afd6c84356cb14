// A connection's requests, one after the other: read, routed, answered
// and logged.

#include "tools/serve/service_session.h"

namespace orvane::serve {

// Starts the chain a request follows: ReadHeader, OnHeader, the route's handler, an answer, then
// ReadHeader again or Close. The session must already be owned by a shared_ptr, or
// shared_from_this throws, so the constructor cannot do this. Afterwards the pending handlers keep
// the session alive, each holding a reference to it.
void GroupingService::Impl::Session::Start() {
  service.Remember(shared_from_this());
  ReadHeader();
}

// The cancelled read comes back to OnHeader as operation_aborted, which closes the connection.
// With a request under way nothing is cut here: Reply, Completed and ReadHeader look at
// service.stopping themselves.
void GroupingService::Impl::Session::Shutdown() {
  if (idle) stream.cancel();
}

// Closing the socket makes the operations still pending on it fail, so their handlers run and let
// go of the session.
void GroupingService::Impl::Session::ForceClose() {
  beast::error_code ignored;
  stream.socket().close(ignored);
}

void GroupingService::Impl::Session::ReadHeader() {
  // A parser serves one message, so each request gets a new one. `buffer` is not cleared: it may
  // already hold the start of the next request, read along with the last.
  header.emplace();
  header->header_limit(kHeaderLimit);
  // The body's length is judged once the route is known. (Beast 1.74
  // takes boost::none here for a limit of 0.)
  header->body_limit(kNoBodyLimit);
  whole.reset();
  lines.reset();
  // Lets go of the folder the last answer used, so that a connection waiting for its next request
  // does not keep a replaced folder in memory.
  reference.reset();
  method.clear();
  path.clear();
  status = 0;
  bytesOut = 0;
  hasBody = false;
  bodyRead = false;
  version = 11;
  // A stop that came during the previous answer found `idle` false and cancelled nothing; it is
  // noticed here, before another read begins.
  if (service.stopping) {
    Close();
    return;
  }
  idle = true;
  // One deadline for the whole header, however many reads it takes.
  stream.expires_after(service.limits.timeout);
  http::async_read_header(
      stream, buffer, *header,
      beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
}

void GroupingService::Impl::Session::OnHeader(beast::error_code error,
                                              std::size_t) {
  idle = false;
  if (error) {
    // The client closed between requests, or Shutdown cancelled the wait. No request was opened,
    // so none is counted or logged.
    if (error == http::error::end_of_stream ||
        error == net::error::operation_aborted) {
      Close();
    } else if (error == beast::error::timeout) {
      // The stream has closed the connection. A client that began a
      // request and did not finish its header in time is logged; one
      // that sent nothing was only idle.
      if (buffer.size() == 0) return Close();
      // Finish does nothing unless a request is open, so one is opened for the 408 to be counted
      // and logged.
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
      // A header cut off midway or a broken connection ends here, with no answer and no log line.
      Close();
    }
    return;
  }
  StartRequest();
  const auto& request = header->get();
  method = std::string(request.method_string());
  const std::string_view target = request.target();
  // Copied out of the parser, which ReadWhole or StartLines moves from, because Finish logs it
  // after the answer. The query is dropped: "/v1/health?x=1" is routed as "/v1/health".
  path = std::string(target.substr(0, target.find('?')));
  route = RouteOf(path);
  version = request.version();
  keepAlive = request.keep_alive();
  // A chunked body has no length to look at and counts as a body even if it turns out empty;
  // "Content-Length: 0" counts as none.
  hasBody = header->chunked() || header->content_length().value_or(0) > 0;
  expectsContinue =
      EqualsIgnoringCase(Trimmed(request[http::field::expect]), "100-continue");
  // Checked before the path and the method, so without the token an unknown path gets 401, not
  // 404. Health alone is answered without it.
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
      // A request that names no media type is taken as a single JSON request.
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

void GroupingService::Impl::Session::NotAllowed(const char* allowed) {
  Refuse(http::status::method_not_allowed,
         path + " answers " + allowed + " only", {{"Allow", allowed}});
}

// The reference is fetched once, so the fingerprint or schema in an answer belongs to one folder
// even if a swap happens meanwhile.
void GroupingService::Impl::Session::Describe() {
  const std::shared_ptr<const PreparedReference> serving =
      service.slot.Current();
  // Comes before the check for a prepared folder: metrics are answered 200 even while nothing is
  // served, with an empty fingerprint.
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

void GroupingService::Impl::Session::ReadWhole(uint64_t limit,
                                               void (Session::*next)()) {
  const auto length = header->content_length();
  // A declared length over the limit is refused before any of the body is read. A chunked body
  // declares none, so the parser's own limit stops it during the read.
  if (length && *length > limit) return TooLarge(limit);
  // Carries the parsed header over into a parser that stores the body as a string. `header` is
  // spent after this until ReadHeader makes a new one.
  whole.emplace(std::move(*header));
  whole->body_limit(limit);
  // Kept in members because the read finishes later: OnWhole calls `afterBody`, and BodyFailed
  // names `bodyLimit` in a 413.
  afterBody = next;
  bodyLimit = limit;
  // A bare `this` is enough, as the callback runs either at once or inside a write handler that
  // holds the session.
  ContinueIfAsked([this] {
    stream.expires_after(service.limits.timeout);
    http::async_read(
        stream, buffer, *whole,
        beast::bind_front_handler(&Session::OnWhole, shared_from_this()));
  });
}

void GroupingService::Impl::Session::OnWhole(beast::error_code error,
                                             std::size_t) {
  if (!error) {
    // Marks the connection as standing at the next request's first byte, which is what lets Reply
    // keep it open.
    bodyRead = true;
    return (this->*afterBody)();
  }
  BodyFailed(error);
}

void GroupingService::Impl::Session::BodyFailed(
    const beast::error_code& error) {
  if (error == http::error::body_limit) return TooLarge(bodyLimit);
  if (error == beast::error::timeout) {
    // The stream has closed the connection: nothing can be sent.
    status = 408;
    // Logged before closing, since no reply will be written whose handler would do it.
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

void GroupingService::Impl::Session::TooLarge(uint64_t limit) {
  // The limit alone does not tell the cases apart: with --max-body-bytes set to 65536 a grouping
  // request has the same limit as a reference body, and the route decides which text is right.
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

void GroupingService::Impl::Session::GroupOne() {
  if (!service.slot.Current()) return Unprepared();
  // Takes a place in the queue that the posted handler gives back as it starts. Places therefore
  // count requests waiting for a thread, not those being grouped.
  if (!service.Enqueue()) return Busy();
  net::post(stream.get_executor(), [self = shared_from_this()] {
    self->service.Dequeue();
    self->AnswerOne();
  });
}

void GroupingService::Impl::Session::AnswerOne() {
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
    // Running out of memory is answered 200 with an empty object, and the spell is left out of the
    // metrics.
    answer = "{}";
  }
  // Swapping with an empty string frees the memory, where clear() would keep it for as long as the
  // answer is being written.
  std::string().swap(body);
  answer.push_back('\n');
  Reply(http::status::ok, std::move(answer), "application/json");
}

void GroupingService::Impl::Session::SwapReference() {
  std::string folder;
  {
    JsonDocument document;
    const std::string& body = whole->get().body();
    // Iteratively: a body of nothing but brackets would otherwise take
    // the stack a frame a bracket.
    document.Parse<rapidjson::kParseIterativeFlag>(body.c_str(), body.size());
    // A body that does not parse leaves `folder` empty and so gets the same 400 as one without a
    // folder name.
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
                 // The callback runs on the preparing thread, so it goes back to the connection's
                 // strand before touching the session. `messages` is copied, as the original is a
                 // local of Load that will be gone by then.
                 net::post(self->stream.get_executor(),
                           [self, ready, messages] {
                             self->AnswerSwap(ready, messages);
                           });
               });
}

void GroupingService::Impl::Session::AnswerSwap(
    bool ready, const std::vector<std::string>& messages) {
  // Read anew rather than passed along: if another swap finished in between, the answer describes
  // the folder served now.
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
  // The body has been read, so after this 422 the connection can still take another request.
  Reply(http::status::unprocessable_entity,
        ErrorBody(serving ? "the folder cannot be served; the folder served "
                            "until now goes on being served"
                          : "the folder cannot be served",
                  &said),
        "application/json");
}

void GroupingService::Impl::Session::Unprepared() {
  Reply(http::status::service_unavailable,
        ErrorBody("no reference folder is prepared yet"), "application/json",
        {{"Retry-After", kRetryAfter}});
}

void GroupingService::Impl::Session::Busy() {
  Refuse(http::status::service_unavailable,
         "the service is busy: every thread is grouping and the queue is "
         "full; try again",
         {{"Retry-After", kRetryAfter}});
}

void GroupingService::Impl::Session::Refuse(
    http::status code, const std::string& message,
    std::vector<std::pair<const char*, std::string>> extra) {
  Reply(code, ErrorBody(message), "application/json", std::move(extra));
}

void GroupingService::Impl::Session::Reply(
    http::status code, std::string body, const char* type,
    std::vector<std::pair<const char*, std::string>> extra) {
  // What is left of an unread body cannot be told from the next request.
  if (service.stopping || (hasBody && !bodyRead)) keepAlive = false;
  // async_write only refers to the response, so the handler below shares ownership of it until the
  // write is over.
  auto response = std::make_shared<http::response<http::string_body>>(
      code, version < 10 ? 11 : version);
  response->set(http::field::server, "orvane");
  response->set(http::field::content_type, type);
  for (const auto& [name, value] : extra) response->set(name, value);
  response->body() = std::move(body);
  response->keep_alive(keepAlive);
  // Sets Content-Length from the body, so it has to follow the assignment of the body.
  response->prepare_payload();
  // Recorded before the write: if that fails, the log still shows the answer that was meant, with
  // its full body size.
  status = static_cast<unsigned>(code);
  bytesOut = response->body().size();
  stream.expires_after(service.limits.timeout);
  http::async_write(stream, *response,
                    [self = shared_from_this(), response](
                        beast::error_code error, std::size_t) {
                      // Must precede ReadHeader, which clears the method, path and status that
                      // Finish logs.
                      self->Finish();
                      if (error || !self->keepAlive) return self->Close();
                      self->ReadHeader();
                    });
}

// Ends an NDJSON stream the way Reply's handler ends a single answer, once the last bytes are
// written.
void GroupingService::Impl::Session::Completed() {
  Finish();
  if (!keepAlive || service.stopping) return Close();
  ReadHeader();
}

void GroupingService::Impl::Session::Abandon() {
  // Set first: reads, writes and batches still under way see it in their handlers and stop instead
  // of going on with the stream.
  failed = true;
  reference.reset();
  Finish();
  keepAlive = false;
  ForceClose();
}

void GroupingService::Impl::Session::StartRequest() {
  // The clock starts once the header has arrived, so the latency leaves out the wait for the
  // request and the reading of its header.
  started = Clock::now();
  requestOpen = true;
  ++service.metrics.inFlight();
}

void GroupingService::Impl::Session::Finish() {
  // Makes a second call harmless. Several paths may end the same request, the destructor among
  // them, yet inFlight must go down once for each StartRequest.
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

void GroupingService::Impl::Session::Close() {
  beast::error_code ignored;
  // Ends the sending side first, so the client sees the end of the answer while its unread body is
  // still being drained.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (hasBody && !bodyRead) return Drain(0);
  stream.socket().close(ignored);
}

void GroupingService::Impl::Session::Drain(std::size_t drained) {
  // True on the first call only, as a successful read brings at least one byte. The deadline is
  // thus set once and covers the whole drain rather than each read.
  if (drained == 0) {
    readBuffer.resize(kReadChunk);
    stream.expires_after(kDrainTime);
  }
  stream.async_read_some(net::buffer(readBuffer),
                         [self = shared_from_this(), drained](
                             beast::error_code error, std::size_t read) {
                           // Reading 64 full chunks of 64 KiB gives exactly the 4 MiB limit and
                           // goes on; one byte more closes the connection. The client's own close
                           // arrives as an error and ends it too.
                           if (error || drained + read > kDrainLimit) {
                             beast::error_code ignored;
                             self->stream.socket().close(ignored);
                             return;
                           }
                           self->Drain(drained + read);
                         });
}

}  // namespace orvane::serve
