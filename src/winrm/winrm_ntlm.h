// The initiator side of NTLM through GSSAPI (the gss-ntlmssp mechanism): the handshake
// tokens for the "Negotiate" HTTP scheme, then sealing and unsealing of messages with the
// session's keys. One object per TCP connection, used by one thread at a time.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamvik::checks {

// Every failure of the WinRM client; the text never holds a password.
struct WinrmError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// MD4 (RFC 1320) from OpenSSL's legacy provider, and the NT hash of a password: MD4 of its
// UTF-16LE text. Throw WinrmError when the legacy provider cannot be loaded.
std::string _md4(std::string_view bytes);
std::string _nt_hash(std::string_view password);

class NtlmInitiator {
  public:
    // user: "DOMAIN\user", "user@domain" or a bare "user".
    NtlmInitiator(const std::string& user, const std::string& password, const std::string& host);
    ~NtlmInitiator();
    NtlmInitiator(const NtlmInitiator&) = delete;
    NtlmInitiator& operator=(const NtlmInitiator&) = delete;

    // The next token to send: the first call takes an empty input, later ones the server's
    // token. Throws WinrmError when the mechanism refuses.
    std::string step(std::string_view server_token);
    bool complete() const;

    // gss_wrap with confidentiality: the 16-byte signature followed by the sealed bytes.
    std::string seal(std::string_view plain);
    // The reverse; throws when the signature does not verify or the data was not sealed.
    std::string unseal(std::string_view token);

  private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace tamvik::checks
