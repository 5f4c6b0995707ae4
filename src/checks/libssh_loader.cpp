#include "checks/libssh_loader.h"

#include "app/log.h"
#include "platform/module.h"

namespace tamvik::checks {

namespace {

// The run-time name of the library whose headers we build against (its soname).
constexpr char kLibsshFile[] = "libssh.so.4";

}  // namespace

std::unique_ptr<const LibSsh> _load_libssh(const char* file_name, std::string& error) {
    platform::Module module = platform::Module::load(file_name);
    if (!module) {
        error = module.error();
        return nullptr;
    }
    LibSsh table;
#define TAMVIK_LIBSSH_RESOLVE(name)                            \
    table.name = module.function<decltype(table.name)>(#name); \
    if (!table.name) {                                         \
        error = module.error();                                \
        return nullptr;                                        \
    }
    TAMVIK_LIBSSH_FUNCTIONS(TAMVIK_LIBSSH_RESOLVE)
#undef TAMVIK_LIBSSH_RESOLVE
    // Loaded until the process ends: sessions may be open on any worker thread, and
    // unloading libssh would run its finaliser under them.
    module.keep_loaded();
    return std::make_unique<const LibSsh>(table);
}

const LibSsh* libssh() {
    static const LibSsh* const table = [] {
        std::string error;
        const LibSsh* t = _load_libssh(kLibsshFile, error).release();
        if (!t)
            log_warning("SSH checks are off: %s cannot be loaded (%s); SSH devices are reported down",
                        kLibsshFile, error);
        return t;
    }();
    return table;
}

}  // namespace tamvik::checks
