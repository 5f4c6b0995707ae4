#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "desktop/icon_data.h"

namespace tamvik::desktop {

std::string icon_png_bytes() {
    const char* text = ICON_PNG_BASE64;
    std::size_t n = std::strlen(text);
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(),
                                                                        &EVP_ENCODE_CTX_free);
    if (!ctx) throw std::runtime_error("the tray icon could not be decoded (out of memory)");
    std::string out(n / 4 * 3 + 3, '\0');
    int len = 0, tail = 0;
    EVP_DecodeInit(ctx.get());
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_DecodeUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(text),
                         static_cast<int>(n)) < 0 ||
        EVP_DecodeFinal(ctx.get(), dst + len, &tail) < 0)
        throw std::runtime_error("the tray icon's base64 text does not decode");
    out.resize(static_cast<std::size_t>(len + tail));
    return out;
}

}  // namespace tamvik::desktop
