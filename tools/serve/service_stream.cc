// POST /v1/group with an NDJSON body: read, grouped and answered in
// batches, each line answered in order.

#include "tools/serve/service_session.h"

namespace orvane::serve {

// Sets up a stream that Advance then drives: OnLines, OnGrouped and Written each finish one step
// and call Advance to choose the next. They run on the connection's strand, so the stream's state
// needs no lock; only GroupSlice runs outside it.
void GroupingService::Impl::Session::StartLines() {
  if (!service.slot.Current()) return Unprepared();
  // A stream is let in as a request would be; once it is answering, its
  // batches are not refused.
  if (!service.Enqueue()) return Busy();
  // The place was taken only to test whether the queue is full, so it is given back at once.
  service.Dequeue();
  // Held for the whole stream, so that its lines are all grouped with the same folder even if a
  // swap happens midway.
  reference = service.slot.Current();
  lines.emplace(std::move(*header));
  lines->body_limit(kNoBodyLimit);
  // An earlier stream on the same connection may have left its state behind.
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

bool GroupingService::Impl::Session::BatchFull() const {
  // Short lines reach the count first: 4096 lines of 50 bytes are about 200 KiB. A batch can
  // overshoot either bound, because a read is cut up completely before this is asked.
  return batchBytes >= kBatchBytes || pending.size() >= kBatchLines;
}

void GroupingService::Impl::Session::Advance() {
  if (failed) return;
  // The parser can be done before any read, when the body is empty.
  if (!reading && !bodyDone && lines->is_done()) EndLines();
  // Ten lines do not fill a batch, so they wait here until the body ends. Grouping comes before
  // the read below because it empties `pending`, which makes room for the next batch at once.
  if (!grouping && queued.empty() && !pending.empty() &&
      (bodyDone || BatchFull())) {
    GroupBatch();
  }
  if (!writing && !queued.empty()) WriteAnswers();
  if (!reading && !bodyDone && !BatchFull()) ReadLines();
  // The stream is over only when nothing is left at any stage: unread, pending, being grouped,
  // queued or being written.
  if (bodyDone && pending.empty() && !grouping && queued.empty() && !writing) {
    EndStream();
  }
}

void GroupingService::Impl::Session::ReadLines() {
  reading = true;
  // The parser moves these on as it fills the buffer, so they are set again for each read.
  lines->get().body().data = readBuffer.data();
  lines->get().body().size = readBuffer.size();
  stream.expires_after(service.limits.timeout);
  http::async_read(
      stream, buffer, *lines,
      beast::bind_front_handler(&Session::OnLines, shared_from_this()));
}

void GroupingService::Impl::Session::OnLines(beast::error_code error,
                                             std::size_t) {
  reading = false;
  if (failed) return;
  // Only says that the buffer is full while the body goes on, which is the usual end of a read.
  if (error == http::error::need_buffer) error = {};
  if (error) return LinesFailed(error);
  // `size` now holds the room left over: with 31072 of 131072 bytes unused, 100000 were read.
  TakeLines(std::string_view(readBuffer.data(),
                             readBuffer.size() - lines->get().body().size));
  if (lines->is_done()) EndLines();
  Advance();
}

void GroupingService::Impl::Session::TakeLines(std::string_view data) {
  while (!data.empty()) {
    const std::size_t end = data.find('\n');
    const std::string_view piece = data.substr(0, end);
    if (!overlong) {
      // The limit leaves out the line end, and a line of exactly that length is still taken.
      if (partial.size() + piece.size() > service.limits.maxBodyBytes) {
        // Its room is given back at once; the line is answered {}.
        overlong = true;
        std::string().swap(partial);
      } else {
        partial.append(piece);
      }
    }
    // "ab\ncd" pushes "ab" and keeps "cd" in `partial` for the next read. Without this break, npos
    // + 1 would wrap to 0 and the loop would never end.
    if (end == std::string_view::npos) break;
    PushLine();
    data.remove_prefix(end + 1);
  }
}

void GroupingService::Impl::Session::PushLine() {
  Line line;
  line.tooLong = overlong;
  if (firstLine && !overlong &&
      std::string_view(partial).substr(0, kByteOrderMark.size()) ==
          kByteOrderMark) {
    partial.erase(0, kByteOrderMark.size());
  }
  firstLine = false;
  line.text = std::move(partial);
  // A moved-from string has no specified content, and the next line is appended to this one.
  partial = std::string();
  overlong = false;
  // The 1 stands for the line end, so empty and overlong lines add to the batch as well.
  batchBytes += line.text.size() + 1;
  pending.push_back(std::move(line));
}

void GroupingService::Impl::Session::EndLines() {
  bodyRead = true;
  bodyDone = true;
  // Text after the last line end is a line too. An overlong one has an empty `partial`, hence the
  // second test; a body ending in a line end adds nothing.
  if (!partial.empty() || overlong) PushLine();
}

void GroupingService::Impl::Session::GroupBatch() {
  grouping = std::make_shared<Batch>();
  grouping->lines.swap(pending);
  // Sized beforehand so that each slice writes to its own elements without a lock.
  grouping->answers.resize(grouping->lines.size());
  batchBytes = 0;
  ++batchesBegun;
  const std::size_t count = grouping->lines.size();
  // At least one slice, even with a single thread, and no more than there are lines, so none is
  // empty.
  const std::size_t slices =
      std::min<std::size_t>(std::max(1u, service.threads - 1), count);
  // Stored before anything is posted, as the first slice may finish while the loop is still
  // running.
  grouping->slicesLeft.store(slices);
  for (std::size_t slice = 0; slice < slices; ++slice) {
    // Rounding down leaves no gap or overlap: 10 lines in 3 slices are 0-3, 3-6 and 6-10.
    net::post(service.ioc, [self = shared_from_this(), batch = grouping,
                            begin = count * slice / slices,
                            end = count * (slice + 1) / slices] {
      self->GroupSlice(*batch, begin, end);
      // fetch_sub returns the value before the subtraction, so 1 means this was the last slice.
      if (batch->slicesLeft.fetch_sub(1) == 1) {
        net::post(self->stream.get_executor(),
                  [self, batch] { self->OnGrouped(*batch); });
      }
    });
  }
}

void GroupingService::Impl::Session::GroupSlice(Batch& batch, std::size_t begin,
                                                std::size_t end) {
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
      // A line that runs out of memory still gets its one answer, so the answers stay matched to
      // the lines.
      answer = "{}\n";
    }
  }
  service.metrics.Grouped(end - begin, episodes);
}

void GroupingService::Impl::Session::OnGrouped(Batch& batch) {
  grouping.reset();
  if (failed) return;
  for (const std::string& answer : batch.answers) queued += answer;
  // `queued` was empty when this batch began and only this method adds to it, so its size is this
  // batch's answers alone.
  bytesOut += queued.size();
  Advance();
}

void GroupingService::Impl::Session::WriteHeader() {
  headerSent = true;
  status = 200;
  // The serializer refers to the old response and has to go before that is replaced.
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

void GroupingService::Impl::Session::WriteAnswers() {
  if (!headerSent) return WriteHeader();
  // `chunk` keeps the bytes in place during the write, while `queued` is free to take the next
  // batch's answers.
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

void GroupingService::Impl::Session::Written(const beast::error_code& error) {
  writing = false;
  if (failed) return;
  if (error) return Abandon();
  // The header, the answers and the closing chunk all end here; `lastSent` tells the last of them
  // apart.
  if (lastSent) return Completed();
  Advance();
}

void GroupingService::Impl::Session::EndStream() {
  // A body without lines arrives here with no header sent. Written then calls Advance, which comes
  // back here to end the stream.
  if (!headerSent) return WriteHeader();
  reference.reset();
  lastSent = true;
  // Without chunks the end is marked by closing, which Completed does because WriteHeader set
  // keepAlive to false.
  if (version < 11) return Completed();
  writing = true;
  stream.expires_after(service.limits.timeout);
  net::async_write(
      stream, http::make_chunk_last(),
      [self = shared_from_this()](beast::error_code error, std::size_t) {
        self->Written(error);
      });
}

void GroupingService::Impl::Session::LinesFailed(
    const beast::error_code& error) {
  // Answers already sent cannot be taken back: the connection is closed
  // before the stream's end, which the client sees as a cut answer.
  if (headerSent || batchesBegun > 0) return Abandon();
  // No batch has begun, so no slice can be using the reference.
  reference.reset();
  BodyFailed(error);
}

}  // namespace orvane::serve
