#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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
    // No std::filesystem on this side: the C++ runtime is linked in, and its filesystem code
    // brings the runtime's whole locale and stream machinery along.
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    int err = n < 0 ? errno : 0;
    std::string exe = n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
    if (err || exe.empty() || exe[0] != '/')
        throw std::runtime_error(
            "Could not find the agent's own folder: /proc/self/exe: " +
            (err ? std::generic_category().message(err) : std::string("not an absolute path")) +
            " (is /proc mounted?)");
    std::size_t slash = exe.find_last_of('/');
    return slash == 0 ? "/" : exe.substr(0, slash);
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

std::optional<std::string> read_stdin_line() {
    // A byte at a time: nothing past the line is taken from a descriptor the agent shares.
    std::string line;
    bool any = false;
    for (;;) {
        char c;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        any = true;
        if (c == '\n') break;
        line += c;
    }
    if (!any) return std::nullopt;
    return line;
}

std::string host_name() {
    char buf[HOST_NAME_MAX + 2] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

std::optional<std::string> machine_id_raw() {
    try {
        return read_file("/etc/machine-id");
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

namespace {
std::optional<std::uint64_t> read_mac(const std::string& dir) {
    std::string text;
    try {
        text = read_file(dir + "/address");
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    // The first word of the file, as the kernel writes it: "aa:bb:cc:dd:ee:ff\n".
    auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return std::nullopt;
    text = text.substr(begin, text.find_first_of(" \t\r\n", begin) - begin);
    if (text.size() != 17) return std::nullopt;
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
    const std::string root = "/sys/class/net/";
    std::vector<std::string> devices, virtuals;
    if (DIR* d = ::opendir(root.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == ".." || name == "lo") continue;
            struct stat st;
            (::stat((root + name + "/device").c_str(), &st) == 0 ? devices : virtuals).push_back(root + name);
        }
        ::closedir(d);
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
    auto fail = [&](int err) {
        throw std::runtime_error("Could not create folder " + path + ": " +
                                 std::generic_category().message(err));
    };
    if (path.empty()) fail(ENOENT);
    // Each prefix that ends a name, parents first; one that exists must be a folder.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        std::string prefix = path.substr(0, end);
        if (prefix.back() != '/') {
            struct stat st;
            bool exists = ::stat(prefix.c_str(), &st) == 0;
            if (exists && !S_ISDIR(st.st_mode)) fail(ENOTDIR);
            if (!exists && ::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) fail(errno);
        }
        if (end == std::string::npos) break;
    }
}

}  // namespace tamvik::platform
