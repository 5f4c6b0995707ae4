// What every probe returns: up or not, and the elapsed milliseconds, present only when up.
#pragma once

#include <optional>

namespace tamvik::checks {

struct ProbeResult {
    bool up = false;
    std::optional<double> elapsed_ms;

    static ProbeResult down() { return {}; }
    static ProbeResult up_after(double ms) { return {true, ms}; }
};

}  // namespace tamvik::checks
