#include "winrm/gssapi_loader.h"

#include "app/log.h"
#include "platform/module.h"

namespace tamvik::checks {

namespace {

// The run-time name of the library whose headers we build against (its soname), from the
// system's own library folder.
constexpr char kGssapiFile[] = "libgssapi_krb5.so.2";

}  // namespace

std::unique_ptr<const LibGssapi> _load_libgssapi(const char* file_name, std::string& error) {
    platform::Module module = platform::Module::load(file_name);
    if (!module) {
        error = module.error();
        return nullptr;
    }
    LibGssapi table;
#define TAMVIK_GSSAPI_RESOLVE(name)                            \
    table.name = module.function<decltype(table.name)>(#name); \
    if (!table.name) {                                         \
        error = module.error();                                \
        return nullptr;                                        \
    }
    TAMVIK_GSSAPI_FUNCTIONS(TAMVIK_GSSAPI_RESOLVE)
#undef TAMVIK_GSSAPI_RESOLVE
    for (auto [slot, name] : {std::pair{&table.GSS_C_NT_USER_NAME, "GSS_C_NT_USER_NAME"},
                              std::pair{&table.GSS_C_NT_HOSTBASED_SERVICE, "GSS_C_NT_HOSTBASED_SERVICE"}}) {
        auto* exported = static_cast<gss_OID*>(module.symbol(name));
        if (!exported || !*exported) {
            error = exported ? std::string(name) + " is empty" : module.error();
            return nullptr;
        }
        *slot = *exported;
    }
    // Loaded until the process ends: the mechanism it loads in turn, and contexts open on
    // worker threads, must never see it go.
    module.keep_loaded();
    return std::make_unique<const LibGssapi>(table);
}

const LibGssapi* libgssapi() {
    static const LibGssapi* const table = [] {
        std::string error;
        const LibGssapi* t = _load_libgssapi(kGssapiFile, error).release();
        if (!t)
            log_warning("WinRM checks are off: %s cannot be loaded (%s); WinRM devices are reported down",
                        kGssapiFile, error);
        return t;
    }();
    return table;
}

}  // namespace tamvik::checks
