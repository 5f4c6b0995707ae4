// The cryptography of SNMPv3's user-based security model: pass phrase to key, key
// localisation, the truncated HMACs and the two privacy ciphers. Pure functions over bytes;
// nothing is cached, so keys never outlive the call that formed them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <openssl/types.h>

#include "snmp/ber.h"

namespace tamvik::snmp {

// OpenSSL's legacy provider (single DES here, MD4 for the NT hash of the WinRM checks) with
// the default provider, in a library context of the agent's own. Loaded at the first call;
// nullptr when the providers cannot be loaded.
OSSL_LIB_CTX* legacy_library_context();

enum class SnmpAuthProtocol { md5, sha1, sha224, sha256, sha384, sha512 };
enum class SnmpPrivProtocol { des, aes128, aes192, aes256 };

// Protocol names as operators and tools write them, case and the separators "-", "_" and
// blanks ignored ("SHA", "sha-1", "HMAC-SHA-256", "usmHMACSHAAuthProtocol"). Nothing for a name
// we do not implement.
std::optional<SnmpAuthProtocol> _snmp_auth_protocol(std::string_view name);
std::optional<SnmpPrivProtocol> _snmp_priv_protocol(std::string_view name);

// Octets of msgAuthenticationParameters: 12 for the two original HMACs, more for SHA-2.
std::size_t _snmp_auth_mac_length(SnmpAuthProtocol protocol);

// The non-localised key Ku from a pass phrase (one mebibyte of the repeated phrase hashed).
// Throws SnmpError for an empty phrase, which has no key.
Bytes _snmp_password_to_key(SnmpAuthProtocol protocol, std::string_view password);

// Kul = H(Ku || engineID || Ku).
Bytes _snmp_localize_key(SnmpAuthProtocol protocol, std::string_view key, std::string_view engine_id);

// _snmp_localize_key(_snmp_password_to_key(...)), remembered for the life of the process by
// (protocol, engine id, pass phrase), so a device checked every pass costs the derivation
// once. The pass phrase itself is part of what is looked up: a call only ever finds the keys
// its own pass phrase gives, so a wrong one fails however often the right one succeeded.
Bytes _snmp_localized_key_cached(SnmpAuthProtocol protocol, std::string_view password,
                                 std::string_view engine_id);

// The privacy key material a cipher needs from a localised key: the key itself, extended by
// hashing where AES-192/256 want more octets than the hash gives.
Bytes _snmp_priv_key(SnmpAuthProtocol auth, SnmpPrivProtocol priv, std::string_view localized_key);

// The HMAC of `message` under a localised key, truncated to _snmp_auth_mac_length.
Bytes _snmp_hmac(SnmpAuthProtocol protocol, std::string_view key, std::string_view message);

struct SnmpEncrypted {
    Bytes ciphertext;
    Bytes priv_params;  // the salt, sent as msgPrivacyParameters
};

// Encrypts a scopedPDU with a fresh random salt. `boots` and `time` are the authoritative
// engine's, as they go into the same message.
SnmpEncrypted _snmp_encrypt(SnmpPrivProtocol protocol, std::string_view priv_key, std::uint32_t boots,
                            std::uint32_t time, std::string_view plaintext);

// Throws SnmpError when the parameters do not fit the cipher (salt length, DES block
// multiple) or the cipher refuses; a wrong key shows later, as a scopedPDU that does not parse.
Bytes _snmp_decrypt(SnmpPrivProtocol protocol, std::string_view priv_key, std::uint32_t boots,
                    std::uint32_t time, std::string_view priv_params, std::string_view ciphertext);

}  // namespace tamvik::snmp
