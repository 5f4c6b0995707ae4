#include <windows.h>

#include <atomic>
#include <cwchar>
#include <memory>

#include "platform/platform.h"
#include "platform/windows/child_environment.h"
#include "platform/windows/wide.h"

namespace tamvik::platform {
namespace {
std::atomic<std::shared_ptr<const std::wstring>> g_child_environment;

std::wstring block_of(const std::vector<std::string>& entries) {
    std::wstring block;
    for (const std::string& entry : entries) {
        block += widen(entry);
        block += L'\0';
    }
    // An empty block still needs its two terminating NULs.
    if (block.empty()) block += L'\0';
    block += L'\0';
    return block;
}
}  // namespace

std::vector<std::string> environment_entries() {
    std::vector<std::string> entries;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (!block) return entries;
    for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
        std::wstring_view entry(e);
        // "=C:=C:\dir" entries keep the drives' current folders for the shell: not variables,
        // and the started programs work in the system folder anyway.
        if (entry.front() == L'=' || entry.find(L'=') == std::wstring_view::npos) continue;
        entries.push_back(narrow(entry));
    }
    ::FreeEnvironmentStringsW(block);
    return entries;
}

void set_child_environment(std::vector<std::string> entries) {
    g_child_environment.store(std::make_shared<const std::wstring>(block_of(entries)));
}

void keep_running_on_broken_pipe() {
    // Windows has no SIGPIPE: a write to a closed pipe or socket fails with an error already.
}

namespace windows {
ChildEnvironment::ChildEnvironment() : block_(g_child_environment.load()) {
    if (!block_) block_ = std::make_shared<const std::wstring>(block_of(environment_entries()));
}
}  // namespace windows

}  // namespace tamvik::platform
