// Memory of an unusually large frame: a device_list whose devices are 16 MiB of small
// numbers is parsed and kept as the device list, then a small list replaces it. Prints the
// peak and the resident size after each step, as the kernel counts them.
//
// Usage: json_memory [megabytes]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "server/json.h"

using namespace tamvik;

namespace {

// VmRSS and VmHWM of this process, in MiB.
std::pair<double, double> rss_and_peak() {
    std::ifstream in("/proc/self/status");
    double rss = 0, peak = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::atof(line.c_str() + 6) / 1024;
        if (line.rfind("VmHWM:", 0) == 0) peak = std::atof(line.c_str() + 6) / 1024;
    }
    return {rss, peak};
}

void report(const char* step) {
    auto [rss, peak] = rss_and_peak();
    std::printf("%-34s resident %7.1f MiB, peak %7.1f MiB\n", step, rss, peak);
}

std::string device_list_of_numbers(std::size_t bytes) {
    std::string text = R"({"type": "device_list", "devices": [)";
    for (unsigned i = 0; text.size() < bytes; ++i) {
        text += static_cast<char>('0' + i % 10);
        text += ',';
    }
    text += "0]}";
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    platform::tune_allocator();
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
    json::Value devices;  // the agent's device list: the parsed array, shared with its frame
    report("start");
    {
        std::string frame = device_list_of_numbers(mib << 20);
        std::printf("frame: %zu bytes\n", frame.size());
        report("frame built");
        json::Value msg = json::parse(frame);
        report("parsed");
        devices = *msg.get("devices");
        std::printf("devices: %zu\n", std::as_const(devices).as_array().size());
    }
    report("frame gone, large list kept");
    {
        json::Value msg =
            json::parse(R"({"type": "device_list", "devices": [{"id": 1, "ipAddress": "127.0.0.1"}]})");
        devices = *msg.get("devices");
    }
    report("small list replaced it");
    return std::as_const(devices).as_array().size() == 1 ? 0 : 1;
}
