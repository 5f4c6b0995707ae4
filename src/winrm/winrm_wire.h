// Byte-level pieces of the WinRM exchange, pure functions over strings: base64, and the
// multipart framing that carries each sealed SOAP message.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamvik::checks {

std::string base64_encode(std::string_view bytes);
// Strict: the standard alphabet with padding, white space not allowed; none on any fault.
std::optional<std::string> base64_decode(std::string_view text);

inline constexpr std::string_view WINRM_ENCRYPTED_PROTOCOL = "application/HTTP-SPNEGO-session-encrypted";
inline constexpr std::string_view WINRM_ENCRYPTED_CONTENT_TYPE =
    "multipart/encrypted;protocol=\"application/HTTP-SPNEGO-session-encrypted\";boundary=\"Encrypted "
    "Boundary\"";
// The NTLM signature that leads every token gss_wrap gives.
inline constexpr std::size_t NTLM_SIGNATURE_SIZE = 16;

// The body of one sealed message: `token` is gss_wrap's output (signature, then the sealed
// bytes) and `plain_length` the length of the SOAP text before sealing.
std::string frame_sealed(std::string_view token, std::size_t plain_length);

// One sealed part of a body: the token to hand to gss_unwrap and the length the plain
// text must have.
struct SealedPart {
    std::string token;
    std::size_t plain_length = 0;
};

// Splits a multipart/encrypted body into its sealed parts; none when it is not well formed.
std::optional<std::vector<SealedPart>> unframe_sealed(std::string_view body);

// Whether a Content-Type header value announces the sealed framing.
bool is_sealed_content_type(std::string_view content_type);

}  // namespace tamvik::checks
