#include "snmp/snmp_usm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tamvik::snmp {

OSSL_LIB_CTX* legacy_library_context() {
    // A library context of our own, so that the rest of the process keeps the default
    // provider set untouched; loaded once, at the first use, and kept for the process's life.
    static OSSL_LIB_CTX* const ctx = []() -> OSSL_LIB_CTX* {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        if (!c) return nullptr;
        if (!OSSL_PROVIDER_load(c, "legacy") || !OSSL_PROVIDER_load(c, "default")) {
            OSSL_LIB_CTX_free(c);
            return nullptr;
        }
        return c;
    }();
    return ctx;
}

namespace {

std::string squeeze(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '-' || c == '_' || c == ' ') continue;
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return out;
}

const EVP_MD* digest(SnmpAuthProtocol p) {
    switch (p) {
        case SnmpAuthProtocol::md5:
            return EVP_md5();
        case SnmpAuthProtocol::sha1:
            return EVP_sha1();
        case SnmpAuthProtocol::sha224:
            return EVP_sha224();
        case SnmpAuthProtocol::sha256:
            return EVP_sha256();
        case SnmpAuthProtocol::sha384:
            return EVP_sha384();
        case SnmpAuthProtocol::sha512:
            return EVP_sha512();
    }
    return nullptr;
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Single DES lives only in OpenSSL 3's legacy provider. After the call_once the pointer is
// never written again, so every thread may read it.
const EVP_CIPHER* des_cbc() {
    static std::once_flag once;
    static const EVP_CIPHER* cipher = nullptr;
    std::call_once(once, [] {
        if (OSSL_LIB_CTX* ctx = legacy_library_context()) cipher = EVP_CIPHER_fetch(ctx, "DES-CBC", nullptr);
    });
    return cipher;
}

const EVP_CIPHER* aes_cfb(SnmpPrivProtocol p) {
    switch (p) {
        case SnmpPrivProtocol::aes128:
            return EVP_aes_128_cfb128();
        case SnmpPrivProtocol::aes192:
            return EVP_aes_192_cfb128();
        case SnmpPrivProtocol::aes256:
            return EVP_aes_256_cfb128();
        case SnmpPrivProtocol::des:
            break;
    }
    return nullptr;
}

std::size_t aes_key_length(SnmpPrivProtocol p) {
    switch (p) {
        case SnmpPrivProtocol::aes192:
            return 24;
        case SnmpPrivProtocol::aes256:
            return 32;
        default:
            return 16;
    }
}

Bytes hash(SnmpAuthProtocol p, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_Digest(data.data(), data.size(), out, &n, digest(p), nullptr)) throw SnmpError("hash failed");
    return Bytes(reinterpret_cast<char*>(out), n);
}

void put_u32(unsigned char* out, std::uint32_t v) {
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
}

Bytes run_cipher(const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv,
                 std::string_view input, bool encrypt) {
    if (!cipher) throw SnmpError("cipher not available");
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || !EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0))
        throw SnmpError("cipher set-up failed");
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes out(input.size() + 32, '\0');
    int n1 = 0, n2 = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (!EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(input.data()),
                          static_cast<int>(input.size())) ||
        !EVP_CipherFinal_ex(ctx.get(), o + n1, &n2))
        throw SnmpError("cipher failed");
    out.resize(static_cast<std::size_t>(n1 + n2));
    return out;
}

}  // namespace

std::optional<SnmpAuthProtocol> _snmp_auth_protocol(std::string_view name) {
    const std::string n = squeeze(name);
    if (n == "MD5" || n == "HMACMD5" || n == "HMACMD596" || n == "USMHMACMD5AUTHPROTOCOL")
        return SnmpAuthProtocol::md5;
    if (n == "SHA" || n == "SHA1" || n == "HMACSHA" || n == "HMACSHA1" || n == "HMACSHA96" ||
        n == "HMACSHA196" || n == "USMHMACSHAAUTHPROTOCOL")
        return SnmpAuthProtocol::sha1;
    if (n == "SHA224" || n == "HMACSHA224" || n == "USMHMAC128SHA224AUTHPROTOCOL")
        return SnmpAuthProtocol::sha224;
    if (n == "SHA256" || n == "HMACSHA256" || n == "USMHMAC192SHA256AUTHPROTOCOL")
        return SnmpAuthProtocol::sha256;
    if (n == "SHA384" || n == "HMACSHA384" || n == "USMHMAC256SHA384AUTHPROTOCOL")
        return SnmpAuthProtocol::sha384;
    if (n == "SHA512" || n == "HMACSHA512" || n == "USMHMAC384SHA512AUTHPROTOCOL")
        return SnmpAuthProtocol::sha512;
    return std::nullopt;
}

std::optional<SnmpPrivProtocol> _snmp_priv_protocol(std::string_view name) {
    const std::string n = squeeze(name);
    if (n == "DES" || n == "DESCBC" || n == "CBCDES" || n == "USMDESPRIVPROTOCOL")
        return SnmpPrivProtocol::des;
    if (n == "AES" || n == "AES128" || n == "AESCFB" || n == "AES128CFB" || n == "AESCFB128" ||
        n == "USMAESCFB128PROTOCOL")
        return SnmpPrivProtocol::aes128;
    if (n == "AES192" || n == "AES192CFB" || n == "AESCFB192" || n == "USMAESCFB192PROTOCOL")
        return SnmpPrivProtocol::aes192;
    if (n == "AES256" || n == "AES256CFB" || n == "AESCFB256" || n == "USMAESCFB256PROTOCOL")
        return SnmpPrivProtocol::aes256;
    return std::nullopt;
}

std::size_t _snmp_auth_mac_length(SnmpAuthProtocol protocol) {
    switch (protocol) {
        case SnmpAuthProtocol::md5:
        case SnmpAuthProtocol::sha1:
            return 12;
        case SnmpAuthProtocol::sha224:
            return 16;
        case SnmpAuthProtocol::sha256:
            return 24;
        case SnmpAuthProtocol::sha384:
            return 32;
        case SnmpAuthProtocol::sha512:
            return 48;
    }
    return 12;
}

Bytes _snmp_password_to_key(SnmpAuthProtocol protocol, std::string_view password) {
    if (password.empty()) throw SnmpError("empty pass phrase");
    constexpr std::size_t total = 1048576;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || !EVP_DigestInit_ex(ctx.get(), digest(protocol), nullptr)) throw SnmpError("hash failed");
    // The stream is the phrase repeated to one mebibyte; feed it a block at a time.
    char block[4096];
    std::size_t at = 0;
    for (std::size_t done = 0; done < total; done += sizeof block) {
        for (char& c : block) {
            c = password[at];
            if (++at == password.size()) at = 0;
        }
        if (!EVP_DigestUpdate(ctx.get(), block, sizeof block)) throw SnmpError("hash failed");
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_DigestFinal_ex(ctx.get(), out, &n)) throw SnmpError("hash failed");
    OPENSSL_cleanse(block, sizeof block);
    return Bytes(reinterpret_cast<char*>(out), n);
}

Bytes _snmp_localize_key(SnmpAuthProtocol protocol, std::string_view key, std::string_view engine_id) {
    Bytes material;
    material.reserve(key.size() * 2 + engine_id.size());
    material.append(key).append(engine_id).append(key);
    Bytes out = hash(protocol, material);
    OPENSSL_cleanse(material.data(), material.size());
    return out;
}

namespace {

// Bounded, so that a server cycling through pass phrases cannot grow it without end; the
// entries are keyed by a digest, so no pass phrase is kept.
constexpr std::size_t LOCALIZED_KEY_CACHE_ENTRIES = 1024;

struct LocalizedKeyCache {
    std::mutex mutex;
    std::map<std::string, std::pair<Bytes, std::uint64_t>> entries;  // digest -> (key, last use)
    std::uint64_t clock = 0;
};

std::string cache_digest(SnmpAuthProtocol protocol, std::string_view password, std::string_view engine_id) {
    std::string material;
    material.push_back(static_cast<char>(protocol));
    const std::uint32_t n = static_cast<std::uint32_t>(engine_id.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        material.push_back(static_cast<char>((n >> shift) & 0xFF));
    material.append(engine_id).append(password);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    bool ok = EVP_Digest(material.data(), material.size(), digest, &len, EVP_sha256(), nullptr) == 1;
    OPENSSL_cleanse(material.data(), material.size());
    if (!ok) throw SnmpError("hash failed");
    return std::string(reinterpret_cast<char*>(digest), len);
}

}  // namespace

Bytes _snmp_localized_key_cached(SnmpAuthProtocol protocol, std::string_view password,
                                 std::string_view engine_id) {
    static LocalizedKeyCache cache;
    const std::string digest = cache_digest(protocol, password, engine_id);
    {
        std::lock_guard lock(cache.mutex);
        auto it = cache.entries.find(digest);
        if (it != cache.entries.end()) {
            it->second.second = ++cache.clock;
            return it->second.first;
        }
    }
    Bytes ku = _snmp_password_to_key(protocol, password);
    Bytes localized = _snmp_localize_key(protocol, ku, engine_id);
    OPENSSL_cleanse(ku.data(), ku.size());
    std::lock_guard lock(cache.mutex);
    if (cache.entries.size() >= LOCALIZED_KEY_CACHE_ENTRIES) {
        auto oldest =
            std::min_element(cache.entries.begin(), cache.entries.end(),
                             [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
        OPENSSL_cleanse(oldest->second.first.data(), oldest->second.first.size());
        cache.entries.erase(oldest);
    }
    cache.entries[digest] = {localized, ++cache.clock};
    return localized;
}

Bytes _snmp_priv_key(SnmpAuthProtocol auth, SnmpPrivProtocol priv, std::string_view localized_key) {
    const std::size_t need = priv == SnmpPrivProtocol::des ? 16 : aes_key_length(priv);
    Bytes key(localized_key);
    // AES-192/256 under MD5 or SHA-1: append the hash of what we have until it is long enough.
    while (key.size() < need)
        key += hash(auth, key);
    key.resize(need);
    return key;
}

Bytes _snmp_hmac(SnmpAuthProtocol protocol, std::string_view key, std::string_view message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!HMAC(digest(protocol), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &n))
        throw SnmpError("HMAC failed");
    return Bytes(reinterpret_cast<char*>(out), std::min<std::size_t>(n, _snmp_auth_mac_length(protocol)));
}

SnmpEncrypted _snmp_encrypt(SnmpPrivProtocol protocol, std::string_view priv_key, std::uint32_t boots,
                            std::uint32_t time, std::string_view plaintext) {
    unsigned char salt[8];
    if (RAND_bytes(salt, sizeof salt) != 1) throw SnmpError("no random salt");
    unsigned char iv[16];
    if (protocol == SnmpPrivProtocol::des) {
        if (priv_key.size() < 16) throw SnmpError("DES key too short");
        put_u32(salt, boots);
        for (int i = 0; i < 8; ++i)
            iv[i] = static_cast<unsigned char>(priv_key[8 + i]) ^ salt[i];
        Bytes padded(plaintext);
        padded.resize((padded.size() + 7) / 8 * 8, '\0');
        Bytes out =
            run_cipher(des_cbc(), reinterpret_cast<const unsigned char*>(priv_key.data()), iv, padded, true);
        return {std::move(out), Bytes(reinterpret_cast<char*>(salt), 8)};
    }
    if (priv_key.size() < aes_key_length(protocol)) throw SnmpError("AES key too short");
    put_u32(iv, boots);
    put_u32(iv + 4, time);
    std::copy(salt, salt + 8, iv + 8);
    Bytes out = run_cipher(aes_cfb(protocol), reinterpret_cast<const unsigned char*>(priv_key.data()), iv,
                           plaintext, true);
    return {std::move(out), Bytes(reinterpret_cast<char*>(salt), 8)};
}

Bytes _snmp_decrypt(SnmpPrivProtocol protocol, std::string_view priv_key, std::uint32_t boots,
                    std::uint32_t time, std::string_view priv_params, std::string_view ciphertext) {
    if (priv_params.size() != 8) throw SnmpError("privacy parameters are not 8 octets");
    unsigned char iv[16];
    const auto* salt = reinterpret_cast<const unsigned char*>(priv_params.data());
    if (protocol == SnmpPrivProtocol::des) {
        if (priv_key.size() < 16) throw SnmpError("DES key too short");
        if (ciphertext.size() % 8 != 0) throw SnmpError("encrypted data is not a whole number of DES blocks");
        for (int i = 0; i < 8; ++i)
            iv[i] = static_cast<unsigned char>(priv_key[8 + i]) ^ salt[i];
        return run_cipher(des_cbc(), reinterpret_cast<const unsigned char*>(priv_key.data()), iv, ciphertext,
                          false);
    }
    if (priv_key.size() < aes_key_length(protocol)) throw SnmpError("AES key too short");
    put_u32(iv, boots);
    put_u32(iv + 4, time);
    std::copy(salt, salt + 8, iv + 8);
    return run_cipher(aes_cfb(protocol), reinterpret_cast<const unsigned char*>(priv_key.data()), iv,
                      ciphertext, false);
}

}  // namespace tamvik::snmp
