#include <limits.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/platform.h"

namespace tamvik::platform {

bool is_windows() {
    return false;
}

char path_separator() {
    return '/';
}

std::string executable_dir() {
    // The working directory is no stand-in: config.env and cacert.pem would then come from
    // wherever the agent happened to be started.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.is_absolute())
        throw std::runtime_error("Could not find the agent's own folder: /proc/self/exe: " +
                                 (ec ? ec.message() : "not an absolute path") + " (is /proc mounted?)");
    return exe.parent_path().string();
}

std::optional<std::string> get_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

void set_env(const std::string& name, const std::string& value) {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0)
        throw std::system_error(errno, std::generic_category(), "setenv " + name);
}

bool stdin_is_terminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

std::string host_name() {
    char buf[HOST_NAME_MAX + 2] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

std::optional<std::string> machine_id_raw() {
    std::ifstream in("/etc/machine-id", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

namespace {
std::optional<std::uint64_t> read_mac(const std::filesystem::path& dir) {
    std::ifstream in(dir / "address");
    std::string text;
    if (!(in >> text) || text.size() != 17) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 0; i < 6; ++i) {
        auto byte = text.substr(i * 3, 2);
        char* end = nullptr;
        unsigned long b = std::strtoul(byte.c_str(), &end, 16);
        if (end != byte.c_str() + 2) return std::nullopt;
        v = (v << 8) | b;
    }
    if (v == 0) return std::nullopt;
    return v;
}
}  // namespace

std::optional<std::uint64_t> hardware_address() {
    // Prefer interfaces backed by a real device, then any other, each in name order, so the
    // same address is chosen on every call and, where the hardware stays, across restarts.
    std::error_code ec;
    std::vector<std::filesystem::path> devices, virtuals;
    for (auto& e : std::filesystem::directory_iterator("/sys/class/net", ec)) {
        if (e.path().filename() == "lo") continue;
        (std::filesystem::exists(e.path() / "device") ? devices : virtuals).push_back(e.path());
    }
    std::sort(devices.begin(), devices.end());
    std::sort(virtuals.begin(), virtuals.end());
    for (auto* list : {&devices, &virtuals})
        for (auto& p : *list)
            if (auto mac = read_mac(p)) return mac;
    return std::nullopt;
}

void tune_allocator() {
#if defined(__GLIBC__)
    // Keep 1 MiB of slack at the top of the heap instead of trimming to the byte.
    mallopt(M_TOP_PAD, 1 << 20);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void create_directories(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) throw std::runtime_error("Could not create folder " + path + ": " + ec.message());
}

}  // namespace tamvik::platform
