// The CA list the agent trusts, parsed once per file and shared by every TLS context that
// trusts it: Debian's list of about 140 roots takes about 0.8 MB once parsed, and the
// server connection, the HTTPS checks and the update download each have a context.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <string>

namespace tamvik::server {

// Makes the certificates of ca_file the context's only trust store. The error is OpenSSL's,
// as load_verify_file reports it, when the file cannot be read or holds no certificate; a
// failed file is read again at the next call.
boost::system::error_code trust_ca_list(boost::asio::ssl::context& ctx, const std::string& ca_file);

}  // namespace tamvik::server
