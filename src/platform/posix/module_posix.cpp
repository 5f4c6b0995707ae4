#include "platform/module.h"

#include <dlfcn.h>

#include <utility>

namespace tamvik::platform {

namespace {

std::string last_error(const char* fallback) {
    const char* text = ::dlerror();
    return text ? text : fallback;
}

}  // namespace

Module Module::load(const std::string& file_name) {
    Module m;
    // An empty name would give the program itself.
    if (file_name.empty()) {
        m.error_ = "no library name given";
        return m;
    }
    // RTLD_LOCAL: the library's names must not satisfy look-ups of libraries loaded later.
    // RTLD_NOW: a library that lacks something fails here, not in the middle of a check.
    m.handle_ = ::dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m.handle_) m.error_ = last_error("cannot load the library");
    return m;
}

Module::Module(Module&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

Module& Module::operator=(Module&& other) noexcept {
    if (this != &other) {
        if (handle_) ::dlclose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        error_ = std::move(other.error_);
    }
    return *this;
}

Module::~Module() {
    if (handle_) ::dlclose(handle_);
}

void* Module::symbol(const char* name) {
    if (!handle_) return nullptr;
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (!address) error_ = last_error("symbol not found");
    return address;
}

}  // namespace tamvik::platform
