#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/child_environment.h"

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

// Started browsers are reaped by one thread for all of them. It sleeps in poll() on their
// process descriptors and on a pipe that announces new ones, so a link costs no thread of its
// own however long its browser runs. Where the system has no process descriptors, the thread
// looks again once a second while any browser is left.
class BrowserReaper {
  public:
    // Never destroyed: its thread runs until the process ends. Throws when it cannot start.
    static BrowserReaper& get() {
        static BrowserReaper* reaper = new BrowserReaper;
        return *reaper;
    }

    void add(pid_t pid) {
        int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        {
            std::lock_guard lock(mutex_);
            added_.push_back({pid, fd});
        }
        char byte = 1;
        while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }

  private:
    struct Child {
        pid_t pid;
        int fd;  // -1 without a process descriptor
    };

    BrowserReaper() {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe");
        std::thread([this] { run(); }).detach();
    }

    [[noreturn]] void run() {
        std::vector<Child> children;
        std::vector<pollfd> fds;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                children.insert(children.end(), added_.begin(), added_.end());
                added_.clear();
            }
            fds.assign(1, pollfd{wake_[0], POLLIN, 0});
            bool blind = false;
            for (const Child& c : children) {
                if (c.fd >= 0)
                    fds.push_back({c.fd, POLLIN, 0});
                else
                    blind = true;
            }
            ::poll(fds.data(), fds.size(), blind ? 1000 : -1);
            char buf[64];
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }
            std::erase_if(children, [](const Child& c) {
                pid_t r = ::waitpid(c.pid, nullptr, WNOHANG);
                if (r == 0 || (r < 0 && errno == EINTR)) return false;
                if (c.fd >= 0) ::close(c.fd);
                return true;
            });
        }
    }

    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<Child> added_;
};

}  // namespace

bool open_in_browser(const std::string& url) {
    // Addresses can come from the server: only these schemes, and never one that a browser
    // command would read as an option of its own.
    if (!starts_with_nocase(url, "https://") && !starts_with_nocase(url, "http://") &&
        !starts_with_nocase(url, "mailto:"))
        return false;
    std::string program = browser_program();
    BrowserReaper* reaper = nullptr;
    try {
        reaper = &BrowserReaper::get();
    } catch (const std::exception&) {
        return false;  // a browser that nobody would reap is not started
    }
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
    // The agent ignores SIGPIPE for itself; the browser starts with the defaults.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
    std::string arg = url;
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = -1;
    posix::ChildEnvironment env;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, env.envp());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    // The caller (a menu action) never waits for it.
    reaper->add(pid);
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
