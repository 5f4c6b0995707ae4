// GSSAPI (with the gss-ntlmssp mechanism behind it), loaded at the first WinRM check rather
// than at start: most agents watch no Windows host, and one without the Kerberos libraries
// installed still starts and reports its WinRM devices down.
#pragma once

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

#include <memory>
#include <string>

namespace tamvik::checks {

#define TAMVIK_GSSAPI_FUNCTIONS(X) \
    X(gss_display_status)          \
    X(gss_release_buffer)          \
    X(gss_import_name)             \
    X(gss_release_name)            \
    X(gss_acquire_cred_from)       \
    X(gss_release_cred)            \
    X(gss_init_sec_context)        \
    X(gss_delete_sec_context)      \
    X(gss_wrap)                    \
    X(gss_unwrap)

struct LibGssapi {
#define TAMVIK_GSSAPI_SLOT(name) decltype(&::name) name = nullptr;
    TAMVIK_GSSAPI_FUNCTIONS(TAMVIK_GSSAPI_SLOT)
#undef TAMVIK_GSSAPI_SLOT
    // The library's name types, which it exports as variables.
    gss_OID GSS_C_NT_USER_NAME = GSS_C_NO_OID;
    gss_OID GSS_C_NT_HOSTBASED_SERVICE = GSS_C_NO_OID;
};

// The GSSAPI library, loaded at the first call and kept for the life of the process; nullptr
// when it cannot be loaded or lacks one of its names, which is logged once as a WARNING.
const LibGssapi* libgssapi();

// The loading step itself, for a given library file (tests load one that is not there).
// Returns nullptr and says why in `error` when it fails; never logs.
std::unique_ptr<const LibGssapi> _load_libgssapi(const char* file_name, std::string& error);

}  // namespace tamvik::checks
