#include "discovery/local_networks.h"

#include <stdexcept>

#include "app/log.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "server/worker.h"

namespace tamvik::discovery {

namespace {
std::string command_text(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& a : argv)
        text += (text.empty() ? "" : " ") + a;
    return text;
}

}  // namespace

std::string failure_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& ex) {
        return ex.code().message();
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

std::u32string run_command_output(const std::vector<std::string>& argv) {
    auto run = platform::run_process(argv, COMMAND_TIMEOUT_S, platform::_no_window_kwargs());
    if (!run.started)
        throw std::runtime_error("could not run '" + command_text(argv) +
                                 "': " + (run.error.empty() ? std::string("unknown failure") : run.error));
    if (run.timed_out)
        throw std::runtime_error("'" + command_text(argv) + "' did not finish within " +
                                 std::to_string(static_cast<int>(COMMAND_TIMEOUT_S)) + " seconds");
    return decode_command_output(run.output);
}

std::optional<std::string> primary_address() {
    platform::socket_handle fd = platform::open_socket(AF_INET, SOCK_DGRAM, 0, false);
    if (fd == platform::invalid_socket) return std::nullopt;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(53);
    ::inet_pton(AF_INET, "8.8.8.8", &peer.sin_addr);
    std::optional<std::string> result;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) result = text;
    }
    platform::close_socket(fd);
    return result;
}

std::vector<std::string> local_networks() {
    std::vector<Candidate> candidates;
    try {
        if (platform::is_windows())
            candidates = parse_ipconfig(run_command_output({"ipconfig"}));
        else
            parse_ip_addr(run_command_output({"ip", "-o", "-4", "addr", "show"}), candidates);
    } catch (const std::exception& e) {
        log_warning("Could not list local networks: %s", e.what());
    }
    // With nothing to order there is no need to ask the routing table for the primary address.
    if (candidates.empty()) return {};
    return build_local_network_list(candidates, primary_address());
}

NeighbourTable _arp_table() {
    try {
        if (platform::is_windows()) return parse_windows_arp(run_command_output({"arp", "-a"}));
        return parse_ip_neigh(run_command_output({"ip", "neigh"}));
    } catch (const std::exception& e) {
        log_warning("Could not read ARP table: %s", e.what());
        return {};
    }
}

std::string local_networks_result_message(const json::Value& request_id,
                                          const std::vector<std::string>& networks,
                                          const std::string* error) {
    json::Array list;
    if (!error)
        for (const auto& n : networks)
            list.emplace_back(n);
    json::Object o =
        json::object({{"type", "local_networks_result"}, {"requestId", request_id}, {"networks", list}});
    if (error) o.members.emplace_back("error", json::Value(*error));
    return json::dump(o);
}

boost::asio::awaitable<void> _handle_local_networks_request(server::TamvikAgent&, server::ConnPtr conn,
                                                            json::Value msg) {
    const json::Value* rid = msg.get("requestId");
    const json::Value request_id = rid ? *rid : json::Value();
    std::exception_ptr failure;
    try {
        auto list = [] { return local_networks(); };
        auto networks = co_await server::on_worker(std::move(list));
        co_await conn->send(local_networks_result_message(request_id, networks, nullptr));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // If even this send fails the connection is gone; the task ends with that failure.
    std::string error = failure_text(failure);
    co_await conn->send(local_networks_result_message(request_id, {}, &error));
}

}  // namespace tamvik::discovery
