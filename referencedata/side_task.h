#ifndef ORVANE_REFERENCEDATA_SIDE_TASK_H_
#define ORVANE_REFERENCEDATA_SIDE_TASK_H_

#include <future>
#include <system_error>
#include <utility>

#if defined(__linux__)
#include <sched.h>
#endif

namespace orvane {

// Whether the calling thread may run on more than one core. A host pinned
// to one core gains nothing from threads beside its own: they only take
// turns with it, and every turn costs the caches what the other left there.
// Asked afresh each time, since a host may change its affinity between
// preparations.
inline bool CoresToSpare() {
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    return CPU_COUNT(&allowed) > 1;
  }
#endif
  return true;
}

// Starts `work` on a thread of its own, for the parts of a preparation that
// need nothing from each other. Where no thread can be had, or only one
// core, `work` runs at once, before whatever is written after it, so that a
// step after it that throws still finds it done, as it would beside. Either
// way get() gives the result or throws what `work` threw, and the future's
// destructor waits for a started thread.
template <typename Work>
auto StartBeside(Work work) -> std::future<decltype(work())> {
  if (CoresToSpare()) {
    try {
      return std::async(std::launch::async, work);
    } catch (const std::system_error&) {
      // No thread to be had: run here.
    }
  }
  std::packaged_task<decltype(work())()> task(std::move(work));
  std::future<decltype(work())> result = task.get_future();
  task();
  return result;
}

}  // namespace orvane

#endif  // ORVANE_REFERENCEDATA_SIDE_TASK_H_
