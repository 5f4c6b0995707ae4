// The NTLM initiator through MIT GSSAPI and its gss-ntlmssp mechanism.
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_ntlmssp.h>
#include <openssl/crypto.h>

#include "winrm/winrm_ntlm.h"

// Last: the GSSAPI names from here on call through the table loaded at the first WinRM check.
#include "winrm/gssapi_calls.h"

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
    if (!libgssapi()) throw WinrmError("GSSAPI cannot be loaded");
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
