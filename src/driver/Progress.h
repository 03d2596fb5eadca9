// The progress of an implant set on one self-updating line of standard error: ions done of the
// total, ions per second, time elapsed and estimated time left. Drawn only when enabled (the
// program enables it when standard error is a terminal); redrawn at most a few times a second.
#pragma once

#include <chrono>
#include <string>

class Progress {
 public:
  void Enable(bool on) { enabled_ = on; }
  bool Enabled() const { return enabled_; }
  void Begin(int implantSet, unsigned total);
  // After each ion, with the number of ions done.
  void Update(unsigned done);
  // Draws the final state and ends the line.
  void End();

  // The text of the line.
  static std::string Line(int implantSet, unsigned done, unsigned total, double seconds);
  // "m:ss" or "h:mm:ss".
  static std::string Clock(double seconds);

 private:
  using SteadyClock = std::chrono::steady_clock;
  void Draw(bool last);

  bool enabled_ = false;
  int set_ = 0;
  unsigned done_ = 0;
  unsigned total_ = 0;
  SteadyClock::time_point start_;
  SteadyClock::time_point lastDrawn_;
};
