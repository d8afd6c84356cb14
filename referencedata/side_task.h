#ifndef ORVANE_REFERENCEDATA_SIDE_TASK_H_
#define ORVANE_REFERENCEDATA_SIDE_TASK_H_

#include <future>
#include <system_error>
#include <utility>

namespace orvane {

// Starts `work` on a thread of its own, for the parts of a preparation that
// need nothing from each other; where no thread can be had, `work` runs when
// its result is asked for. Either way get() gives the result or throws what
// `work` threw, and the future's destructor waits for a started thread.
template <typename Work>
auto StartBeside(Work work) -> std::future<decltype(work())> {
  try {
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(work));
  }
}

}  // namespace orvane

#endif  // ORVANE_REFERENCEDATA_SIDE_TASK_H_
