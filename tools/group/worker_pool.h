/*
 * Groups batches of spells on a fixed set of threads fed from one queue. Submit queues a batch it
 * does not own, a worker groups its spells outside the lock and then sets done, and Wait or Done
 * tells the caller that the spells may be read. One mutex guards the queue and the flags, and the
 * context and each batch must outlive the workers' use of them.
 */
#ifndef ORVANE_TOOLS_GROUP_WORKER_POOL_H_
#define ORVANE_TOOLS_GROUP_WORKER_POOL_H_

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/group/group_job.h"
#include "tools/group/spell_work.h"

namespace orvane::cli::grouping {

// Workers that group jobs concurrently through CS_Process, each with its
// own answer buffer.
class WorkerPool {
 public:
  WorkerPool(unsigned count, const Context& context) {
    for (unsigned i = 0; i < count; ++i) {
      workers.emplace_back([this, &context] { Run(context); });
    }
  }
  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    ready.notify_all();
    for (std::thread& worker : workers) worker.join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Batch* batch) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(batch);
    }
    ready.notify_one();
  }
  void Wait(const Batch* batch) {
    std::unique_lock<std::mutex> lock(mutex);
    // There is one slot, so one thread at a time may wait. It is set under the mutex, so a
    // finishing worker either sees it or has already set done.
    awaited = batch;
    finished.wait(lock, [batch] { return batch->done; });
    awaited = nullptr;
  }
  bool Done(const Batch* batch) {
    std::lock_guard<std::mutex> lock(mutex);
    return batch->done;
  }

 private:
  void Run(const Context& context) {
    AnswerBuffers buffers;
    for (;;) {
      Batch* batch = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [this] { return stopping || !queue.empty(); });
        // Stopping alone does not end a worker: batches still queued are grouped first, so the
        // destructor drains the queue before its joins return.
        if (queue.empty()) return;
        batch = queue.front();
        queue.pop_front();
      }
      for (SpellJob& job : batch->spells) WorkSafely(context, job, buffers);
      bool wake = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        batch->done = true;
        wake = awaited == batch;
      }
      // Only the writer waits, and only for the oldest batch in flight.
      if (wake) finished.notify_one();
    }
  }

  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable finished;
  std::deque<Batch*> queue;
  const Batch* awaited = nullptr;
  bool stopping = false;
  std::vector<std::thread> workers;
};

}  // namespace orvane::cli::grouping

#endif  // ORVANE_TOOLS_GROUP_WORKER_POOL_H_
