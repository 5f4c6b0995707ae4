// libssh, loaded at the first SSH check rather than at start: most agents watch no SSH
// device, and one without libssh installed still starts and reports its SSH devices down.
#pragma once

#include <libssh/libssh.h>

#include <memory>
#include <string>

namespace tamvik::checks {

// Every libssh function the probe calls. The keyboard-interactive ones are here for servers
// that take the password only through that method.
#define TAMVIK_LIBSSH_FUNCTIONS(X)        \
    X(ssh_new)                            \
    X(ssh_free)                           \
    X(ssh_disconnect)                     \
    X(ssh_get_fd)                         \
    X(ssh_get_error)                      \
    X(ssh_options_set)                    \
    X(ssh_connect)                        \
    X(ssh_session_is_known_server)        \
    X(ssh_session_update_known_hosts)     \
    X(ssh_userauth_none)                  \
    X(ssh_userauth_list)                  \
    X(ssh_userauth_password)              \
    X(ssh_userauth_kbdint)                \
    X(ssh_userauth_kbdint_getnprompts)    \
    X(ssh_userauth_kbdint_getname)        \
    X(ssh_userauth_kbdint_getinstruction) \
    X(ssh_userauth_kbdint_getprompt)      \
    X(ssh_userauth_kbdint_setanswer)

struct LibSsh {
#define TAMVIK_LIBSSH_SLOT(name) decltype(&::name) name = nullptr;
    TAMVIK_LIBSSH_FUNCTIONS(TAMVIK_LIBSSH_SLOT)
#undef TAMVIK_LIBSSH_SLOT
};

// libssh, loaded at the first call and kept for the life of the process; nullptr when it
// cannot be loaded or lacks one of the functions, which is logged once as a WARNING.
const LibSsh* libssh();

// The loading step itself, for a given library file (tests load one that is not there); only
// where libssh is loaded rather than linked in.
// Returns nullptr and says why in `error` when it fails; never logs.
std::unique_ptr<const LibSsh> _load_libssh(const char* file_name, std::string& error);

}  // namespace tamvik::checks
