#include <signal.h>

#include <atomic>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/child_environment.h"

extern char** environ;

namespace tamvik::platform {
namespace {
std::atomic<std::shared_ptr<const std::vector<std::string>>> g_child_environment;
}

std::vector<std::string> environment_entries() {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e)
        if (std::strchr(*e, '=')) entries.emplace_back(*e);
    return entries;
}

void set_child_environment(std::vector<std::string> entries) {
    g_child_environment.store(std::make_shared<const std::vector<std::string>>(std::move(entries)));
}

void keep_running_on_broken_pipe() {
    // Ignored rather than handled: an ignored signal stays ignored across exec, which is why
    // every program start resets the signal dispositions of the child.
    ::signal(SIGPIPE, SIG_IGN);
}

namespace posix {
ChildEnvironment::ChildEnvironment() : entries_(g_child_environment.load()) {
    if (!entries_) entries_ = std::make_shared<const std::vector<std::string>>(environment_entries());
    pointers_.reserve(entries_->size() + 1);
    for (const std::string& entry : *entries_)
        pointers_.push_back(const_cast<char*>(entry.c_str()));
    pointers_.push_back(nullptr);
}
}  // namespace posix

}  // namespace tamvik::platform
