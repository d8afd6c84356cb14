#ifndef ORVANE_TOOLS_IO_PROGRESS_METER_H_
#define ORVANE_TOOLS_IO_PROGRESS_METER_H_

#include <chrono>
#include <cstdint>

namespace orvane::cli {

// One self-overwriting line on stderr: spells done, spells per second and,
// when the input's size is known, the time left. Shows nothing unless
// enabled (stderr is a terminal).
class ProgressMeter {
 public:
  // `totalBytes` is 0 when the input's size is not known.
  ProgressMeter(bool enabled, uint64_t totalBytes);

  // Redraws at most a few times a second.
  void Update(uint64_t spellsDone, uint64_t bytesRead);
  // Clears the line, so what follows starts on a clean one.
  void Finish();

 private:
  using Clock = std::chrono::steady_clock;

  bool enabled;
  uint64_t totalBytes;
  Clock::time_point start;
  Clock::time_point lastDrawn;
  bool drawn = false;
};

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_IO_PROGRESS_METER_H_
