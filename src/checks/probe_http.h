// The HTTP/HTTPS probe as a coroutine on the caller's executor: no thread waits while the
// device is slow. The executor must not run two handlers of one call at the same time (an
// io_context run by one thread, or a strand).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "checks/probe_result.h"

namespace tamvik::checks {

// One GET to the root of "{scheme}://{address}[:{port}]"; any status code is up, a redirect
// is not followed. timeout_s limits the connect (TLS included) and each wait for data, not
// the whole exchange. Elapsed runs from sending the request until the response headers are
// in. HTTPS trusts only ca_file and must match the host: by name (sent as SNI) or, for an
// address, by one of the certificate's IP names. An IPv6 address must come in brackets.
boost::asio::awaitable<ProbeResult> probe_http(std::string address, std::optional<int> port, int timeout_s,
                                               bool https, std::string ca_file);

}  // namespace tamvik::checks
