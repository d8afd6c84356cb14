#ifndef ORVANE_PLUGIN_GUARDED_H_
#define ORVANE_PLUGIN_GUARDED_H_

namespace orvane {

// Runs `body` and answers `onFailure` if anything is thrown: nothing may
// leave a function the host can call.
template <typename Result, typename Body>
Result Guarded(Result onFailure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return onFailure;
  }
}

}  // namespace orvane

#endif  // ORVANE_PLUGIN_GUARDED_H_
