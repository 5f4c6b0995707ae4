#include "checks/probe_http.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>

#include "checks/http_client.h"
#include "checks/probes.h"

namespace tamvik::checks {

std::string _http_url(const std::string& address, std::optional<int> port, bool https) {
    std::string url = https ? "https://" : "http://";
    url += address;
    if (port && *port != 0) url += ":" + std::to_string(*port);
    return url;
}

namespace {

http::GetOptions probe_options(int timeout_s, std::string ca_file) {
    http::GetOptions o;
    o.ca_file = std::move(ca_file);
    o.connect_timeout = std::chrono::seconds(timeout_s);
    o.wait_timeout = std::chrono::seconds(timeout_s);
    // A redirect is already an answer, and the body is not needed: stopping at the headers
    // keeps a server that streams forever from holding the probe.
    o.max_redirects = 0;
    return o;
}

}  // namespace

boost::asio::awaitable<ProbeResult> probe_http(std::string address, std::optional<int> port, int timeout_s,
                                               bool https, std::string ca_file) {
    std::string url = _http_url(address, port, https);
    try {
        http::Response r = co_await http::get(std::move(url), probe_options(timeout_s, std::move(ca_file)));
        co_return ProbeResult::up_after(r.elapsed_ms);
    } catch (const std::exception&) {
        co_return ProbeResult::down();
    }
}

ProbeResult check_http(const std::string& address, std::optional<int> port, int timeout_s, bool https,
                       const std::string& ca_file) {
    boost::asio::io_context loop(1);
    ProbeResult result;
    boost::asio::co_spawn(loop, probe_http(address, port, timeout_s, https, ca_file),
                          [&](std::exception_ptr, ProbeResult r) { result = r; });
    loop.run();
    return result;
}

}  // namespace tamvik::checks
