#include "winrm/winrm_ntlm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "snmp/snmp_usm.h"
#include "winrm/winrm.h"

namespace tamvik::checks {

namespace {

// Fetched once from the legacy provider; the pointer is never written again afterwards.
const EVP_MD* md4() {
    static const EVP_MD* const md = []() -> const EVP_MD* {
        OSSL_LIB_CTX* ctx = snmp::legacy_library_context();
        return ctx ? EVP_MD_fetch(ctx, "MD4", nullptr) : nullptr;
    }();
    return md;
}

}  // namespace

std::string _md4(std::string_view bytes) {
    const EVP_MD* md = md4();
    if (!md) throw WinrmError("MD4 is not available: OpenSSL's legacy provider cannot be loaded");
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr)) throw WinrmError("MD4 failed");
    std::string digest(reinterpret_cast<const char*>(out), n);
    OPENSSL_cleanse(out, sizeof out);
    return digest;
}

std::string _nt_hash(std::string_view password) {
    std::string utf16 = _utf16le(password);
    std::string hash = _md4(utf16);
    OPENSSL_cleanse(utf16.data(), utf16.size());
    return hash;
}

}  // namespace tamvik::checks
