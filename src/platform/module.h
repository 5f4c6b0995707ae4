// Shared libraries loaded at run time: what only some devices need is loaded at its first
// use, so that an agent watching none of them neither maps it nor fails to start without it.
#pragma once

#include <string>

namespace tamvik::platform {

class Module {
  public:
    // Loads a library by its file name, searched where the system searches for libraries.
    // An empty Module (false, with error() saying why) when it cannot be loaded.
    static Module load(const std::string& file_name);

    Module() = default;
    Module(Module&& other) noexcept;
    Module& operator=(Module&& other) noexcept;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    // Unloads the library: nothing it returned may be used afterwards.
    ~Module();

    // Gives the library up without unloading it: it stays loaded until the process ends.
    void keep_loaded() { handle_ = nullptr; }

    explicit operator bool() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }

    // The address of an exported function or variable; nullptr when the library has none by
    // that name (error() then says so).
    void* symbol(const char* name);
    // The same for a function, as a pointer of its type (decltype(&the_function)).
    template <class Function>
    Function function(const char* name) {
        return reinterpret_cast<Function>(symbol(name));
    }

  private:
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace tamvik::platform
