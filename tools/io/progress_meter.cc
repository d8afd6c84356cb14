/*
 * Draws a status line on stderr and redraws it in place; Finish erases it if it was ever drawn.
 * The clock and the last drawing start at the same moment, so the first line waits a full
 * interval.
 */
#include "tools/io/progress_meter.h"

#include <cstdio>

namespace orvane::cli {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(200);

}  // namespace

ProgressMeter::ProgressMeter(bool on, uint64_t total)
    : enabled(on), totalBytes(total), start(Clock::now()), lastDrawn(start) {}

void ProgressMeter::Update(uint64_t spellsDone, uint64_t bytesRead) {
  if (!enabled) return;
  const Clock::time_point now = Clock::now();
  if (now - lastDrawn < kRedrawInterval) return;
  lastDrawn = now;
  drawn = true;
  const double seconds = std::chrono::duration<double>(now - start).count();
  const double rate =
      seconds > 0 ? static_cast<double>(spellsDone) / seconds : 0.0;
  std::fprintf(stderr, "\r\033[Korvane: %llu spells, %.0f/s",
               static_cast<unsigned long long>(spellsDone), rate);
  // Time left assumes the average pace so far: 30 s at 25% gives 30 * 0.75 / 0.25 = 90 s, shown as
  // 1:30. Zero bytes would divide by zero.
  if (totalBytes > 0 && bytesRead > 0 && bytesRead <= totalBytes) {
    const double fraction =
        static_cast<double>(bytesRead) / static_cast<double>(totalBytes);
    const auto left =
        static_cast<long long>(seconds * (1.0 - fraction) / fraction);
    std::fprintf(stderr, ", %.0f%%, %lld:%02lld left", fraction * 100.0,
                 left / 60, left % 60);
  }
  std::fflush(stderr);
}

void ProgressMeter::Finish() {
  if (!enabled || !drawn) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
}

}  // namespace orvane::cli
