// libssh and GSSAPI are loaded at their first check; what the loaders give when the library
// is there, when it is missing, and when a library of that name lacks the functions.
#include <gtest/gtest.h>

#include "checks/libssh_loader.h"
#include "winrm/gssapi_loader.h"

namespace tamvik::checks {
namespace {

TEST(LibraryLoader, InstalledLibrariesFillEveryEntry) {
    std::string error;
    auto ssh = _load_libssh("libssh.so.4", error);
    ASSERT_NE(ssh, nullptr) << error;
#define TAMVIK_EXPECT_SLOT(name) EXPECT_NE(ssh->name, nullptr) << #name;
    TAMVIK_LIBSSH_FUNCTIONS(TAMVIK_EXPECT_SLOT)
#undef TAMVIK_EXPECT_SLOT
    // The table calls the real library: a fresh session is created and freed.
    ssh_session s = ssh->ssh_new();
    ASSERT_NE(s, nullptr);
    ssh->ssh_free(s);

    auto gss = _load_libgssapi("libgssapi_krb5.so.2", error);
    ASSERT_NE(gss, nullptr) << error;
#define TAMVIK_EXPECT_SLOT(name) EXPECT_NE(gss->name, nullptr) << #name;
    TAMVIK_GSSAPI_FUNCTIONS(TAMVIK_EXPECT_SLOT)
#undef TAMVIK_EXPECT_SLOT
    // The exported name type is the user-name OID, 1.2.840.113554.1.2.1.1.
    ASSERT_NE(gss->GSS_C_NT_USER_NAME, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(gss->GSS_C_NT_USER_NAME->elements),
                          gss->GSS_C_NT_USER_NAME->length),
              std::string("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x01", 10));
    ASSERT_NE(gss->GSS_C_NT_HOSTBASED_SERVICE, nullptr);
    EXPECT_EQ(gss->GSS_C_NT_HOSTBASED_SERVICE->length, 10u);

    // What the checks use is the same library, loaded once.
    ASSERT_NE(libssh(), nullptr);
    EXPECT_EQ(libssh(), libssh());
    ASSERT_NE(libgssapi(), nullptr);
    EXPECT_EQ(libgssapi(), libgssapi());
}

TEST(LibraryLoader, MissingOrWrongLibraryGivesNoTable) {
    struct Case {
        const char* file;
        const char* error_names;  // a text the error must hold
    } cases[] = {
        {"libtamvik-not-installed.so.4", "libtamvik-not-installed.so.4"},
        // zlib loads, but has none of the functions: the first one missing is named.
        {"libz.so.1", "ssh_new"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(_load_libssh(c.file, error), nullptr) << c.file;
        EXPECT_NE(error.find(c.error_names), std::string::npos) << error;
    }
    std::string error;
    EXPECT_EQ(_load_libgssapi("libz.so.1", error), nullptr);
    EXPECT_NE(error.find("gss_display_status"), std::string::npos) << error;
    error.clear();
    EXPECT_EQ(_load_libgssapi("libtamvik-not-installed.so.2", error), nullptr);
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace tamvik::checks
