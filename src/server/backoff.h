// The reconnect policy: 2 s doubling to 30 s, 60 s after a refusal, and back to 2 s after a
// connection that lasted more than a minute.
#pragma once

#include <algorithm>

namespace tamvik::server {

inline constexpr double BACKOFF_FIRST_S = 2;
inline constexpr double BACKOFF_MAX_S = 30;
inline constexpr double REFUSED_WAIT_S = 60;
inline constexpr double BACKOFF_RESET_AFTER_S = 60;

class Backoff {
  public:
    // Called when an attempt has ended; returns the wait before the next one.
    double after_attempt(bool refused, double attempt_seconds) {
        if (attempt_seconds > BACKOFF_RESET_AFTER_S) backoff_ = BACKOFF_FIRST_S;
        if (refused) backoff_ = REFUSED_WAIT_S;
        double wait = backoff_;
        backoff_ = std::min(backoff_ * 2, BACKOFF_MAX_S);
        return wait;
    }

  private:
    double backoff_ = BACKOFF_FIRST_S;
};

}  // namespace tamvik::server
