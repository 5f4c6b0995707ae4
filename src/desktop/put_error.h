// How a desktop module hands an error text back across the plain-C interface: into the
// caller's buffer, cut to fit and always NUL-terminated.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace tamvik::desktop {

inline void put_error(char* err, std::size_t size, const std::string& message) {
    if (!err || size == 0) return;
    std::size_t n = std::min(size - 1, message.size());
    std::memcpy(err, message.data(), n);
    err[n] = '\0';
}

}  // namespace tamvik::desktop
