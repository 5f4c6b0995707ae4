#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/platform.h"

extern char** environ;

namespace tamvik::platform {

std::string temp_dir() {
    auto dir = get_env("TMPDIR");
    std::string d = dir && !dir->empty() ? *dir : "/tmp";
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    return d;
}

void unset_env(const std::string& name) {
    if (::unsetenv(name.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "unsetenv " + name);
}

std::vector<std::string> env_names() {
    std::vector<std::string> names;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        names.emplace_back(*e, eq ? static_cast<std::size_t>(eq - *e) : std::strlen(*e));
    }
    return names;
}

namespace {

bool starts_with_nocase(const std::string& s, const char* prefix) {
    std::size_t n = std::strlen(prefix);
    return s.size() > n && ::strncasecmp(s.c_str(), prefix, n) == 0;
}

// The browser command: the first entry of $BROWSER (a colon-separated list of programs),
// else xdg-open.
std::string browser_program() {
    if (auto b = get_env("BROWSER")) {
        std::size_t start = 0;
        while (start <= b->size()) {
            std::size_t end = b->find(':', start);
            if (end == std::string::npos) end = b->size();
            if (end > start) return b->substr(start, end - start);
            start = end + 1;
        }
    }
    return "xdg-open";
}

}  // namespace

bool open_in_browser(const std::string& url) {
    // Addresses can come from the server: only these schemes, and never one that a browser
    // command would read as an option of its own.
    if (!starts_with_nocase(url, "https://") && !starts_with_nocase(url, "http://") &&
        !starts_with_nocase(url, "mailto:"))
        return false;
    std::string program = browser_program();
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    // The browser outlives neither our log nor our terminal's Ctrl+C.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::string arg = url;
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    // Reaped on a thread of its own, so that the caller (a menu action) never waits.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

WriteFile::WriteFile(const std::string& path) : path_(path) {
    handle_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (handle_ < 0) throw std::system_error(errno, std::generic_category(), "Could not create " + path);
}

WriteFile::~WriteFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void WriteFile::write(const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(static_cast<int>(handle_), data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "Could not write " + path_);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void WriteFile::close() {
    if (handle_ < 0) return;
    int fd = static_cast<int>(handle_);
    handle_ = -1;
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "Could not write " + path_);
}

namespace {

// POSIX has no mandatory share modes: holding the descriptor keeps the verified inode, but
// another process of the same user could still write to it. Only the Windows build
// self-updates, so this stands in for the share-deny handle there.
class PosixHeldFile : public HeldFile {
  public:
    explicit PosixHeldFile(const std::string& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "Could not open " + path);
    }
    ~PosixHeldFile() override { ::close(fd_); }
    const std::string& path() const override { return path_; }
    std::size_t read(char* buffer, std::size_t size) override {
        for (;;) {
            ssize_t n = ::pread(fd_, buffer, size, offset_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), "Could not read " + path_);
            offset_ += n;
            return static_cast<std::size_t>(n);
        }
    }

  private:
    std::string path_;
    int fd_ = -1;
    off_t offset_ = 0;
};

std::atomic<SelfUpdatePlatform*> g_self_update_double{nullptr};

}  // namespace

bool SelfUpdatePlatform::windows_and_packaged() {
    return false;
}

std::vector<std::string> SelfUpdatePlatform::launcher_variable_prefixes() {
    // The agent's packages start the executable directly: no launcher sets anything.
    return {};
}

std::unique_ptr<HeldFile> SelfUpdatePlatform::hold_for_start(const std::string& path) {
    return std::make_unique<PosixHeldFile>(path);
}

std::intptr_t SelfUpdatePlatform::start_elevated(HeldFile&, const std::string&) {
    // No shell verb elevates a program here; 31 is the shell's "no application is associated
    // with it", so a caller that got this far reports that nothing started.
    return 31;
}

SelfUpdatePlatform& self_update_platform() {
    static SelfUpdatePlatform system;
    SelfUpdatePlatform* d = g_self_update_double.load();
    return d ? *d : system;
}

void set_self_update_platform(SelfUpdatePlatform* platform) {
    g_self_update_double.store(platform);
}

}  // namespace tamvik::platform
