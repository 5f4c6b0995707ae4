// Where libssh is linked into the executable (the Windows build, which has no system copy
// to load), the table points at the linked functions: it is always there.
#include "checks/libssh_loader.h"

namespace tamvik::checks {

const LibSsh* libssh() {
    static const LibSsh table = [] {
        LibSsh t;
#define TAMVIK_LIBSSH_LINK(name) t.name = &::name;
        TAMVIK_LIBSSH_FUNCTIONS(TAMVIK_LIBSSH_LINK)
#undef TAMVIK_LIBSSH_LINK
        return t;
    }();
    return &table;
}

}  // namespace tamvik::checks
