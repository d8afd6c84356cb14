#ifndef ORVANE_TOOLS_GROUP_READ_AHEAD_H_
#define ORVANE_TOOLS_GROUP_READ_AHEAD_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tools/group/group_job.h"

namespace orvane::cli::grouping {

// The batches between the thread that reads spells and the one that writes
// their answers, in input order. At most `most` batches exist at once, so
// memory does not follow the input's size; a written batch goes back to the
// reader with the room of its strings, since allocating every spell's text
// afresh, and freeing it after writing, cost as much as reading it.
class ReadAhead {
 public:
  explicit ReadAhead(std::size_t most) : limit(most) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // On the reading thread: fills batches with `fill` (false when the input
  // has ended) until the input ends or Stop. What `fill` throws ends the
  // reading and is thrown again by RethrowFailure.
  template <typename Fill>
  void Read(Fill&& fill) {
    try {
      for (;;) {
        std::unique_ptr<Batch> batch = Room();
        if (batch == nullptr) break;
        const bool more = fill(*batch);
        const bool any = !batch->spells.empty();
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (any) {
            read.push_back(std::move(batch));
          } else {
            spare.push_back(std::move(batch));
          }
        }
        if (any) readOne.notify_one();
        if (!more) break;
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      ended = true;
    }
    readOne.notify_one();
  }

  // On the writing thread: the oldest batch read and not yet written, or
  // null once the reading has ended and every batch has been written.
  Batch* Oldest() {
    std::unique_lock<std::mutex> lock(mutex);
    readOne.wait(lock, [this] { return ended || !read.empty(); });
    if (read.empty()) return nullptr;
    writing = std::move(read.front());
    read.pop_front();
    return writing.get();
  }
  // The batch Oldest gave is written: its room is the reader's again.
  void Written() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      spare.push_back(std::move(writing));
    }
    roomFree.notify_one();
  }
  // No more batches are read; those read are still given by Oldest.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    roomFree.notify_one();
  }
  void RethrowFailure() {
    std::lock_guard<std::mutex> lock(mutex);
    if (failure) std::rethrow_exception(failure);
  }

 private:
  // A batch to fill, or null when told to stop.
  std::unique_ptr<Batch> Room() {
    std::unique_lock<std::mutex> lock(mutex);
    roomFree.wait(
        lock, [this] { return stopping || !spare.empty() || made < limit; });
    if (stopping) return nullptr;
    if (spare.empty()) {
      ++made;
      lock.unlock();
      return std::make_unique<Batch>();
    }
    std::unique_ptr<Batch> batch = std::move(spare.back());
    spare.pop_back();
    return batch;
  }

  const std::size_t limit;
  std::mutex mutex;
  std::condition_variable readOne;
  std::condition_variable roomFree;
  std::deque<std::unique_ptr<Batch>> read;
  std::vector<std::unique_ptr<Batch>> spare;
  std::unique_ptr<Batch> writing;
  std::size_t made = 0;
  bool ended = false;
  bool stopping = false;
  std::exception_ptr failure;
};

}  // namespace orvane::cli::grouping

#endif  // ORVANE_TOOLS_GROUP_READ_AHEAD_H_
