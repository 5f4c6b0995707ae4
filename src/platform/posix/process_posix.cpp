#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/child_environment.h"
#include "platform/posix/spawn_posix.h"

namespace tamvik::platform {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// Reads what the pipe holds right now. Returns false once the write side is closed.
bool drain(int fd, std::string& out) {
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return false;
    }
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool have_actions = false;
    bool have_attr = false;
    bool ok = false;

    explicit SpawnSetup(int stdout_fd) {
        have_actions = posix_spawn_file_actions_init(&actions) == 0;
        have_attr = have_actions && posix_spawnattr_init(&attr) == 0;
        if (!have_attr) return;
        int rc = 0;
        rc |= posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        rc |= posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
        rc |= posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // Libraries open descriptors without close-on-exec too; none of them belongs in the child.
        rc |= posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
        // The agent may block or ignore signals in its own threads; the command starts clean.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        rc |= posix_spawnattr_setsigmask(&attr, &none);
        rc |= posix_spawnattr_setsigdefault(&attr, &all);
        rc |= posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        ok = rc == 0;
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (have_attr) posix_spawnattr_destroy(&attr);
        if (have_actions) posix_spawn_file_actions_destroy(&actions);
    }
};

}  // namespace

namespace posix {

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

SpawnedChild spawn_captured(const std::vector<std::string>& argv) {
    SpawnedChild child;
    if (argv.empty() || argv[0].empty()) {
        child.error = "no program given";
        return child;
    }

    int fds[2];
    // Close-on-exec from birth: another thread may be spawning its own command right now.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        child.error = std::strerror(errno);
        return child;
    }
    Fd read_end(fds[0]), write_end(fds[1]);
    // Only our end is non-blocking; the child's standard output stays an ordinary pipe.
    int fl = ::fcntl(read_end.get(), F_GETFL);
    if (fl < 0 || ::fcntl(read_end.get(), F_SETFL, fl | O_NONBLOCK) != 0) {
        child.error = std::strerror(errno);
        return child;
    }

    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (const auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    pid_t pid = -1;
    {
        posix::ChildEnvironment env;
        SpawnSetup setup(write_end.get());
        if (!setup.ok) {
            child.error = "could not prepare the process start";
            return child;
        }
        if (int rc = ::posix_spawnp(&pid, cargv[0], &setup.actions, &setup.attr, cargv.data(), env.envp());
            rc != 0) {
            child.error = std::strerror(rc);
            return child;
        }
    }
    child.pid = pid;
    child.stdout_fd = read_end.release();
    return child;
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace posix

ProcessOptions _no_window_kwargs() {
    return {};
}

ProcessResult run_process(const std::vector<std::string>& argv, double timeout_s, const ProcessOptions&) {
    using namespace posix;
    ProcessResult result;
    SpawnedChild child = spawn_captured(argv);
    if (child.pid < 0) {
        result.error = child.error;
        return result;
    }
    const pid_t pid = child.pid;
    Fd read_end(child.stdout_fd);
    result.started = true;

    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::max(timeout_s, 0.0)));
    // A process descriptor lets poll() wake on the child's exit as well as on its output, so a
    // program whose own children keep the pipe open does not hold us until the time limit.
    Fd pidfd(open_pidfd(pid));
    bool exited = false;
    int status = 0;

    for (;;) {
        if (read_end.valid() && !drain(read_end.get(), result.output)) read_end.reset();

        if (!exited) {
            pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                exited = true;
                result.exit_code = exit_code_of(status);
            } else if (w < 0 && errno == ECHILD) {
                // Someone else reaped it (SIGCHLD ignored): it ended, its status is lost.
                exited = true;
            }
        }
        if (exited) {
            if (read_end.valid()) drain(read_end.get(), result.output);
            break;
        }

        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) {
            kill_and_reap(pid);
            result.timed_out = true;
            result.exit_code = -1;
            break;
        }

        pollfd pfds[2];
        nfds_t n = 0;
        if (read_end.valid()) pfds[n++] = {read_end.get(), POLLIN, 0};
        if (pidfd.valid()) pfds[n++] = {pidfd.get(), POLLIN, 0};
        long long wait_ms = remaining.count() + 1;
        // Without a process descriptor the exit is only seen by asking again.
        if (!pidfd.valid()) wait_ms = std::min<long long>(wait_ms, read_end.valid() ? 50 : 5);
        // Errors (EINTR above all) just lead to the next round; the deadline still holds.
        ::poll(pfds, n, static_cast<int>(std::min<long long>(wait_ms, INT_MAX)));
    }
    return result;
}

}  // namespace tamvik::platform
