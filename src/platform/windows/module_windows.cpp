#include <windows.h>

#include <utility>

#include "platform/module.h"
#include "platform/windows/wide.h"

namespace tamvik::platform {

Module Module::load(const std::string& file_name) {
    Module m;
    if (file_name.empty()) {
        m.error_ = "no library name given";
        return m;
    }
    // Only the system folder and the agent's own folder are searched: never the current
    // folder or PATH, where anyone could put a library of that name.
    m.handle_ = ::LoadLibraryExW(widen(file_name).c_str(), nullptr,
                                 LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m.handle_) m.error_ = file_name + ": " + system_message(::GetLastError());
    return m;
}

Module::Module(Module&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

Module& Module::operator=(Module&& other) noexcept {
    if (this != &other) {
        if (handle_) ::FreeLibrary(static_cast<HMODULE>(handle_));
        handle_ = std::exchange(other.handle_, nullptr);
        error_ = std::move(other.error_);
    }
    return *this;
}

Module::~Module() {
    if (handle_) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

void* Module::symbol(const char* name) {
    if (!handle_) return nullptr;
    void* address = reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
    if (!address) error_ = std::string(name) + ": " + system_message(::GetLastError());
    return address;
}

}  // namespace tamvik::platform
