// The NTLM initiator through the system's own security provider (SSPI): the same raw NTLMSSP
// tokens and the same sealed framing as the GSSAPI initiator on other systems.
#define SECURITY_WIN32
#include <windows.h>

#include <security.h>

#include <openssl/crypto.h>

#include <cstring>

#include "platform/windows/wide.h"
#include "winrm/winrm_ntlm.h"

namespace tamvik::checks {

namespace {

// In an NTLMSSP AUTHENTICATE message the negotiated flags sit at byte 60.
constexpr std::size_t AUTHENTICATE_FLAGS_OFFSET = 60;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_SEAL = 0x00000020;

[[noreturn]] void fail(const char* what, SECURITY_STATUS status) {
    throw WinrmError(std::string(what) + ": " + platform::system_message(static_cast<unsigned long>(status)));
}

void cleanse(std::wstring& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size() * sizeof(wchar_t));
}

bool authenticate_offers_sealing(const std::string& token) {
    if (token.size() < AUTHENTICATE_FLAGS_OFFSET + 4 ||
        token.compare(0, 8, std::string("NTLMSSP\0", 8)) != 0 || static_cast<unsigned char>(token[8]) != 3)
        return false;
    std::uint32_t flags = 0;
    for (int i = 3; i >= 0; --i)
        flags = (flags << 8) | static_cast<unsigned char>(token[AUTHENTICATE_FLAGS_OFFSET + i]);
    return (flags & NTLMSSP_NEGOTIATE_SEAL) != 0;
}

}  // namespace

struct NtlmInitiator::State {
    CredHandle cred{};
    CtxtHandle ctx{};
    bool have_cred = false;
    bool have_ctx = false;
    bool complete = false;
    std::wstring target;
    ULONG trailer = 0;

    ~State() {
        if (have_ctx) ::DeleteSecurityContext(&ctx);
        if (have_cred) ::FreeCredentialsHandle(&cred);
    }
};

NtlmInitiator::NtlmInitiator(const std::string& user, const std::string& password, const std::string& host)
    : s_(std::make_unique<State>()) {
    std::wstring name = platform::widen(user), domain;
    // "DOMAIN\user" names the domain apart; "user@domain" goes to the provider whole.
    if (auto cut = name.find(L'\\'); cut != std::wstring::npos) {
        domain = name.substr(0, cut);
        name = name.substr(cut + 1);
    }
    std::wstring secret = platform::widen(password);
    SEC_WINNT_AUTH_IDENTITY_W identity{};
    identity.User = reinterpret_cast<unsigned short*>(name.data());
    identity.UserLength = static_cast<unsigned long>(name.size());
    identity.Domain = reinterpret_cast<unsigned short*>(domain.data());
    identity.DomainLength = static_cast<unsigned long>(domain.size());
    identity.Password = reinterpret_cast<unsigned short*>(secret.data());
    identity.PasswordLength = static_cast<unsigned long>(secret.size());
    identity.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
    TimeStamp expiry{};
    wchar_t package[] = L"NTLM";
    SECURITY_STATUS rc = ::AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr,
                                                     &identity, nullptr, nullptr, &s_->cred, &expiry);
    cleanse(secret);
    if (rc != SEC_E_OK) fail("no NTLM credentials", rc);
    s_->have_cred = true;
    s_->target = L"HTTP/" + platform::widen(host);
}

NtlmInitiator::~NtlmInitiator() = default;

std::string NtlmInitiator::step(std::string_view server_token) {
    if (s_->complete) throw WinrmError("the NTLM handshake is already complete");
    SecBuffer in_buf{static_cast<unsigned long>(server_token.size()), SECBUFFER_TOKEN,
                     const_cast<char*>(server_token.data())};
    SecBufferDesc in{SECBUFFER_VERSION, 1, &in_buf};
    SecBuffer out_buf{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out{SECBUFFER_VERSION, 1, &out_buf};
    ULONG attrs = 0;
    TimeStamp expiry{};
    // Sealing needs both confidentiality and integrity; NTLM has no mutual authentication.
    const ULONG wanted = ISC_REQ_CONFIDENTIALITY | ISC_REQ_INTEGRITY | ISC_REQ_ALLOCATE_MEMORY;
    SECURITY_STATUS rc = ::InitializeSecurityContextW(
        &s_->cred, s_->have_ctx ? &s_->ctx : nullptr, s_->target.data(), wanted, 0, SECURITY_NATIVE_DREP,
        server_token.empty() ? nullptr : &in, 0, &s_->ctx, &out, &attrs, &expiry);
    std::string token;
    if (out_buf.pvBuffer) {
        token.assign(static_cast<const char*>(out_buf.pvBuffer), out_buf.cbBuffer);
        ::FreeContextBuffer(out_buf.pvBuffer);
    }
    if (rc != SEC_E_OK && rc != SEC_I_CONTINUE_NEEDED) fail("the NTLM handshake failed", rc);
    s_->have_ctx = true;
    if (rc == SEC_E_OK) {
        // Some providers leave the returned attributes empty; the flags that our own
        // AUTHENTICATE message carries say what was agreed just as well.
        if (!(attrs & ISC_RET_CONFIDENTIALITY) && !authenticate_offers_sealing(token))
            throw WinrmError("the NTLM session offers no message encryption");
        SecPkgContext_Sizes sizes{};
        rc = ::QueryContextAttributesW(&s_->ctx, SECPKG_ATTR_SIZES, &sizes);
        if (rc != SEC_E_OK) fail("the NTLM session has no sizes", rc);
        s_->trailer = sizes.cbSecurityTrailer;
        s_->complete = true;
    }
    return token;
}

bool NtlmInitiator::complete() const {
    return s_->complete;
}

std::string NtlmInitiator::seal(std::string_view plain) {
    if (!s_->complete) throw WinrmError("no NTLM session to seal with");
    std::string out(s_->trailer + plain.size(), '\0');
    std::memcpy(out.data() + s_->trailer, plain.data(), plain.size());
    SecBuffer bufs[2] = {
        {s_->trailer, SECBUFFER_TOKEN, out.data()},
        {static_cast<unsigned long>(plain.size()), SECBUFFER_DATA, out.data() + s_->trailer}};
    SecBufferDesc desc{SECBUFFER_VERSION, 2, bufs};
    SECURITY_STATUS rc = ::EncryptMessage(&s_->ctx, 0, &desc, 0);
    if (rc != SEC_E_OK) fail("sealing failed", rc);
    // The signature first, then the sealed bytes, as the GSSAPI wrap token has them.
    if (bufs[0].cbBuffer < s_->trailer) out.erase(bufs[0].cbBuffer, s_->trailer - bufs[0].cbBuffer);
    return out;
}

std::string NtlmInitiator::unseal(std::string_view token) {
    if (!s_->complete) throw WinrmError("no NTLM session to unseal with");
    if (token.size() < s_->trailer) throw WinrmError("the reply does not unseal: it is too short");
    std::string data(token);
    SecBuffer bufs[2] = {
        {s_->trailer, SECBUFFER_TOKEN, data.data()},
        {static_cast<unsigned long>(data.size() - s_->trailer), SECBUFFER_DATA, data.data() + s_->trailer}};
    SecBufferDesc desc{SECBUFFER_VERSION, 2, bufs};
    ULONG qop = 0;
    SECURITY_STATUS rc = ::DecryptMessage(&s_->ctx, &desc, 0, &qop);
    if (rc != SEC_E_OK) fail("the reply does not unseal", rc);
    if (qop & SECQOP_WRAP_NO_ENCRYPT) throw WinrmError("the reply was not sealed");
    return std::string(static_cast<const char*>(bufs[1].pvBuffer), bufs[1].cbBuffer);
}

}  // namespace tamvik::checks
