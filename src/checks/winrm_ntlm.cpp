#include "checks/winrm_ntlm.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_ntlmssp.h>
#include <openssl/crypto.h>

#include <cstdint>

#include "checks/winrm.h"

namespace tamvik::checks {

namespace {

// 1.3.6.1.4.1.311.2.2.10
gss_OID_desc kNtlmOid = {GSS_NTLMSSP_OID_LENGTH, const_cast<char*>(GSS_NTLMSSP_OID_STRING)};

std::string status_text(OM_uint32 code, int type, gss_OID mech) {
    std::string out;
    OM_uint32 context = 0;
    for (int i = 0; i < 8; ++i) {
        OM_uint32 minor = 0;
        gss_buffer_desc msg = GSS_C_EMPTY_BUFFER;
        if (gss_display_status(&minor, code, type, mech, &context, &msg) != GSS_S_COMPLETE) break;
        if (!out.empty()) out += "; ";
        out.append(static_cast<const char*>(msg.value), msg.length);
        gss_release_buffer(&minor, &msg);
        if (context == 0) break;
    }
    return out;
}

[[noreturn]] void fail(const char* what, OM_uint32 major, OM_uint32 minor) {
    std::string text = std::string(what) + ": " + status_text(major, GSS_C_GSS_CODE, GSS_C_NO_OID);
    if (minor != 0) text += " (" + status_text(minor, GSS_C_MECH_CODE, &kNtlmOid) + ")";
    throw WinrmError(text);
}

gss_buffer_desc view(std::string_view s) {
    return {s.size(), const_cast<char*>(s.data())};
}

std::string take(gss_buffer_desc& b) {
    std::string out(static_cast<const char*>(b.value), b.length);
    OM_uint32 minor = 0;
    gss_release_buffer(&minor, &b);
    return out;
}

std::uint32_t rotl(std::uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

std::string _md4(std::string_view bytes) {
    std::uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    std::string m(bytes);
    const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
    m += static_cast<char>(0x80);
    while (m.size() % 64 != 56)
        m += '\0';
    for (int i = 0; i < 8; ++i)
        m += static_cast<char>((bits >> (8 * i)) & 0xFF);
    auto f = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); };
    auto g = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (x & z) | (y & z); };
    auto k = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; };
    static constexpr int r1[4] = {3, 7, 11, 19}, r2[4] = {3, 5, 9, 13}, r3[4] = {3, 9, 11, 15};
    static constexpr int o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (std::size_t off = 0; off < m.size(); off += 64) {
        std::uint32_t x[16];
        for (int i = 0; i < 16; ++i) {
            const auto* p = reinterpret_cast<const unsigned char*>(m.data() + off + 4 * i);
            x[i] = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
        }
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        auto step = [&](std::uint32_t t) {
            a = d;
            d = c;
            c = b;
            b = t;
        };
        for (int i = 0; i < 16; ++i)
            step(rotl(a + f(b, c, d) + x[i], r1[i % 4]));
        for (int i = 0; i < 16; ++i)
            step(rotl(a + g(b, c, d) + x[(i % 4) * 4 + i / 4] + 0x5a827999u, r2[i % 4]));
        for (int i = 0; i < 16; ++i)
            step(rotl(a + k(b, c, d) + x[o3[i]] + 0x6ed9eba1u, r3[i % 4]));
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
    }
    std::string out;
    for (std::uint32_t v : h)
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

std::string _nt_hash(std::string_view password) {
    std::string utf16 = _utf16le(password);
    std::string hash = _md4(utf16);
    OPENSSL_cleanse(utf16.data(), utf16.size());
    return hash;
}

struct NtlmInitiator::State {
    gss_name_t user = GSS_C_NO_NAME;
    gss_name_t target = GSS_C_NO_NAME;
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    bool complete = false;

    ~State() {
        OM_uint32 minor = 0;
        if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
        if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
        if (user != GSS_C_NO_NAME) gss_release_name(&minor, &user);
        if (target != GSS_C_NO_NAME) gss_release_name(&minor, &target);
    }
};

NtlmInitiator::NtlmInitiator(const std::string& user, const std::string& password, const std::string& host)
    : s_(std::make_unique<State>()) {
    OM_uint32 minor = 0;
    gss_buffer_desc name = view(user);
    OM_uint32 major = gss_import_name(&minor, &name, GSS_C_NT_USER_NAME, &s_->user);
    if (GSS_ERROR(major)) fail("the user name is not usable", major, minor);

    std::string service = "HTTP@" + host;
    gss_buffer_desc target = view(service);
    major = gss_import_name(&minor, &target, GSS_C_NT_HOSTBASED_SERVICE, &s_->target);
    if (GSS_ERROR(major)) fail("the host name is not usable", major, minor);

    // The mechanism is handed the NT hash, not the password: deriving it itself, gss-ntlmssp
    // loads OpenSSL's legacy provider anew for every credential and never frees it (about
    // 6 KB lost per check).
    std::string nt_hash = hex(_nt_hash(password));
    gss_key_value_element_desc element = {GSS_NTLMSSP_CS_NTHASH, nt_hash.c_str()};
    gss_key_value_set_desc store = {1, &element};
    gss_OID_set_desc mechs = {1, &kNtlmOid};
    major = gss_acquire_cred_from(&minor, s_->user, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE, &store,
                                  &s_->cred, nullptr, nullptr);
    OPENSSL_cleanse(nt_hash.data(), nt_hash.size());
    if (GSS_ERROR(major)) fail("no NTLM credentials", major, minor);
}

NtlmInitiator::~NtlmInitiator() = default;

std::string NtlmInitiator::step(std::string_view server_token) {
    if (s_->complete) throw WinrmError("the NTLM handshake is already complete");
    OM_uint32 minor = 0;
    gss_buffer_desc in = view(server_token);
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    OM_uint32 flags = 0;
    // Sealing needs both confidentiality and integrity; NTLM has no mutual authentication.
    OM_uint32 major =
        gss_init_sec_context(&minor, s_->cred, &s_->ctx, s_->target, &kNtlmOid,
                             GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG, GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS,
                             server_token.empty() ? GSS_C_NO_BUFFER : &in, nullptr, &out, &flags, nullptr);
    std::string token = take(out);
    if (GSS_ERROR(major)) fail("the NTLM handshake failed", major, minor);
    if (major == GSS_S_COMPLETE) {
        if (!(flags & GSS_C_CONF_FLAG)) throw WinrmError("the NTLM session offers no message encryption");
        s_->complete = true;
    }
    return token;
}

bool NtlmInitiator::complete() const {
    return s_->complete;
}

std::string NtlmInitiator::seal(std::string_view plain) {
    if (!s_->complete) throw WinrmError("no NTLM session to seal with");
    OM_uint32 minor = 0;
    gss_buffer_desc in = view(plain);
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    int conf = 0;
    OM_uint32 major = gss_wrap(&minor, s_->ctx, 1, GSS_C_QOP_DEFAULT, &in, &conf, &out);
    std::string token = take(out);
    if (GSS_ERROR(major)) fail("sealing failed", major, minor);
    if (!conf) throw WinrmError("the message was signed but not sealed");
    return token;
}

std::string NtlmInitiator::unseal(std::string_view token) {
    if (!s_->complete) throw WinrmError("no NTLM session to unseal with");
    OM_uint32 minor = 0;
    gss_buffer_desc in = view(token);
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    int conf = 0;
    OM_uint32 major = gss_unwrap(&minor, s_->ctx, &in, &out, &conf, nullptr);
    std::string plain = take(out);
    if (GSS_ERROR(major)) fail("the reply does not unseal", major, minor);
    if (!conf) throw WinrmError("the reply was not sealed");
    return plain;
}

}  // namespace tamvik::checks
