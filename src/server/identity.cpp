#include "server/identity.h"

#include <openssl/evp.h>

#include <random>

#include "app/text.h"
#include "app/utf8.h"
#include "platform/platform.h"

namespace tamvik::server {

std::string sha256_hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

namespace {
// Cuts UTF-8 text to its first n characters (not bytes).
std::string first_chars(const std::string& text, std::size_t n) {
    std::size_t count = 0, i = 0;
    while (i < text.size() && count < n) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        i += len;
        ++count;
    }
    return text.substr(0, std::min(i, text.size()));
}

std::uint64_t random_node() {
    std::random_device rd;
    std::uint64_t v = (static_cast<std::uint64_t>(rd()) << 32 | rd()) & 0xFFFFFFFFFFFFull;
    return v | (1ull << 40);  // multicast bit of the first octet: never a real interface
}
}  // namespace

FallbackNode::FallbackNode(std::function<std::optional<std::uint64_t>()> read_hardware_address)
    : read_(std::move(read_hardware_address)) {}

std::uint64_t FallbackNode::value() {
    std::call_once(once_, [this] {
        auto mac = read_();
        value_ = mac ? *mac : random_node();
    });
    return value_;
}

MachineIdentity compute_identity(const std::string& raw_id, const std::string& system_hostname) {
    std::string host = utf8_sanitize(system_hostname.empty() ? "unknown" : system_hostname);
    MachineIdentity id;
    id.machine_id = sha256_hex(raw_id + "|" + host).substr(0, 32);
    id.hostname = first_chars(host, 80);
    return id;
}

std::string raw_machine_id(const std::optional<std::string>& system_id, FallbackNode& fallback) {
    std::string raw;
    if (system_id) raw = strip(*system_id);
    if (!raw.empty()) return raw;
    return "node:" + std::to_string(fallback.value());
}

std::string raw_machine_id() {
    // Read once per process: an interface that appears later (a container bridge, a VPN)
    // would otherwise give the same agent another identity on its next connection.
    static FallbackNode fallback(platform::hardware_address);
    return raw_machine_id(platform::machine_id_raw(), fallback);
}

MachineIdentity machine_identity() {
    return compute_identity(raw_machine_id(), platform::host_name());
}

}  // namespace tamvik::server
