/*
 * Draws one implant set's progress on standard error. Begin resets the counts and the clock,
 * Update stores each new count but redraws only once a quarter second has passed since the last
 * draw, and End draws the final state. Line and Clock build the text from their arguments alone,
 * so they can be used without the drawing state.
 */
#include "driver/Progress.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace {

constexpr double kRedrawSeconds = 0.25;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

std::string Progress::Clock(double seconds) {
  // Negative times, NaN (the comparison is false) and times beyond 3.6e8 s print as "--:--". For
  // example, 3725 s gives "1:02:05" and 125 s gives "2:05".
  if (!(seconds >= 0.0) || seconds > 3.6e8) return "--:--";
  const long s = std::lround(seconds);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

std::string Progress::Line(int implantSet, unsigned done, unsigned total, double seconds) {
  const double rate = seconds > 0.0 ? done / seconds : 0.0;
  // Time left is the remaining ions at the mean rate so far: 50 of 200 ions in 10 s give 5 ions/s,
  // so 150 / 5 = 30 s, printed "0:30".
  const std::string left = done > 0 && rate > 0.0 ? Clock((total - done) / rate) : "--:--";
  char text[160];
  std::snprintf(text, sizeof text, "Implant set %d: %u/%u ions, %.1f ions/s, %s elapsed, %s left",
                implantSet, done, total, rate, Clock(seconds).c_str(), left.c_str());
  return text;
}

void Progress::Begin(int implantSet, unsigned total) {
  set_ = implantSet;
  total_ = total;
  done_ = 0;
  start_ = SteadyClock::now();
  lastDrawn_ = start_;
  if (enabled_) Draw(false);
}

void Progress::Update(unsigned done) {
  done_ = done;
  if (!enabled_) return;
  if (Seconds(SteadyClock::now() - lastDrawn_) >= kRedrawSeconds) Draw(false);
}

void Progress::End() {
  if (enabled_) Draw(true);
}

void Progress::Draw(bool last) {
  lastDrawn_ = SteadyClock::now();
  // Clear the line, draw, and put the cursor back at its start so that whatever the console
  // prints next overwrites the line instead of following it.
  std::string text = "\r\33[K" + Line(set_, done_, total_, Seconds(lastDrawn_ - start_));
  text += last ? "\n" : "\r";
  // Written straight to the descriptor, so stderr's stream buffer is not involved; the result of
  // the write, short or failed, is ignored.
  const ssize_t n = write(STDERR_FILENO, text.data(), text.size());
  (void)n;
}
