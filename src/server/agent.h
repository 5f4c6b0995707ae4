// The agent object: one per process, one connection to the server at a time, and the
// memories that survive reconnects.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "checks/dispatch.h"
#include "server/json.h"
#include "server/transport.h"

namespace tamvik::checks {
class ProbeRunner;
}

namespace tamvik::server {

using ConnPtr = std::shared_ptr<WsConnection>;
// Device records as the server sent them, in its order. A received list is the parsed array
// itself, sharing its frame's memory rather than copied out of it: a list of a million records
// would otherwise cost its memory twice.
class DeviceList {
  public:
    DeviceList() = default;
    // An array value, shared as it is; any other value gives an empty list.
    explicit DeviceList(json::Value array) {
        if (array.is_array()) array_ = std::move(array);
    }
    DeviceList(json::Array records) : array_(std::move(records)) {}
    DeviceList(json::ArrayView records) : array_(json::Array(records)) {}
    DeviceList(std::initializer_list<json::Value> records) : array_(json::Array(records)) {}

    const json::Value* begin() const { return items().begin(); }
    const json::Value* end() const { return items().end(); }
    std::size_t size() const { return items().size(); }
    bool empty() const { return items().empty(); }
    const json::Value& operator[](std::size_t i) const { return items()[i]; }
    const json::Value& at(std::size_t i) const { return items().at(i); }
    // A list of its own, for an edited copy (the records share their storage with these).
    json::Array to_array() const { return items(); }

  private:
    json::ArrayView items() const { return array_.as_array(); }
    json::Value array_{json::Array{}};
};

// One device as the check pass takes it, read from its record once, when its list is published.
struct DeviceCheck {
    std::string label;  // for log lines
    std::optional<json::Value> id;
    std::optional<checks::CheckTarget> target;
};

// A published device list: the records, and the reading the check pass uses of each record
// that can be checked, in device order. A bad record has none: it costs a huge list of junk
// nothing beyond its record.
struct PublishedDevices {
    DeviceList records;
    std::vector<DeviceCheck> checks;
};

// Bad records of one list warned about one by one; the rest are counted in one more line, so
// that a list of junk cannot flood the log.
inline constexpr std::size_t BAD_RECORD_WARNINGS = 100;

// The server answered `auth` with an "error": the agent is refused.
struct Refused : std::runtime_error {
    explicit Refused(std::string r) : std::runtime_error("refused: " + r), reason(std::move(r)) {}
    std::string reason;
};

// Fixed values of a connection.
inline constexpr int KEEPALIVE_PING_S = 20;
inline constexpr int KEEPALIVE_TIMEOUT_S = 20;
inline constexpr int FIRST_REPLY_TIMEOUT_S = 15;
// Longest wait for the server's part of a clean close; the socket is dropped after it.
inline constexpr int CLOSE_TIMEOUT_MS = 2000;

// Key of the per-device memories: the device id as its JSON text, so 7 and "7" stay apart.
std::string device_key(const json::Value& id);

class TamvikAgent {
  public:
    static constexpr int MAC_SWEEP_INTERVAL_S = 300;

    TamvikAgent(asio::ssl::context& tls, std::string token);
    TamvikAgent(const TamvikAgent&) = delete;
    TamvikAgent& operator=(const TamvikAgent&) = delete;

    // Runs on the agent loop and returns only after stop().
    asio::awaitable<void> run_forever();
    // On the agent loop: closes the current connection cleanly, within CLOSE_TIMEOUT_MS, and
    // opens no other; for an orderly end of the process.
    asio::awaitable<void> stop();
    // One connection from opening to end; ends only by throwing.
    asio::awaitable<void> _connect_and_run();
    asio::awaitable<void> _heartbeat_loop(ConnPtr conn);
    asio::awaitable<void> _listen_loop(ConnPtr conn);

    // Takes the `settings` member of a device_list (nullptr when absent).
    void _apply_server_settings(const json::Value* settings);

    // The device list, published whole: readers on any thread see the old or the new list.
    std::shared_ptr<const DeviceList> devices() const;
    std::shared_ptr<const PublishedDevices> published() const { return devices_.load(); }
    // Publishes a list from the server: a record that cannot be checked is warned about here,
    // once, and left out of every check pass.
    void replace_devices(DeviceList list);

    // The probes the check passes run; tests put fakes in place of the real ones.
    void set_probe_runner(std::shared_ptr<checks::ProbeRunner> probes);

    // The current connection (none between connections) and the agent loop; any thread.
    ConnPtr ws() const { return _ws.load(); }
    std::shared_ptr<const asio::any_io_executor> loop() const { return _loop.load(); }

    // Sends a message on the current connection from any thread without waiting. Dropped
    // when no connection is up; lost when the connection closes before it goes out.
    bool post_send(std::string text);

    // The check task and one check pass (an extra pass is started for every device_list).
    asio::awaitable<void> _check_loop(ConnPtr conn);
    asio::awaitable<void> _check_once(ConnPtr conn);
    // The certificate task.
    asio::awaitable<void> _cert_loop(ConnPtr conn);
    // The metrics task and one metric pass.
    asio::awaitable<void> _metrics_loop(ConnPtr conn);
    asio::awaitable<void> _metrics_once(ConnPtr conn);
    // The trap listener thread's body: binds UDP 0.0.0.0:162 and serves for the life of the
    // process, or logs why it cannot and returns. Tests pass a loopback address and port.
    void _trap_listener_thread();
    void _trap_listener_thread(const std::string& address, int port);
    // Hands one status from a trap to the agent loop; dropped when no connection is up.
    void _forward_trap_status(const json::Value& device_id, const std::string& status);
    // Devices whose MAC address now answers at another address: (index in the list, address).
    // Runs on a worker thread.
    std::vector<std::pair<std::size_t, std::string>> _resolve_by_mac(std::shared_ptr<const DeviceList> list);

    // `_last_status`: written on the agent loop, read from worker threads.
    std::optional<std::string> last_status(const std::string& key) const;
    void record_status(const std::string& key, std::string status);
    // `_mac_sweep_last`: read and written by overlapping check passes on worker threads,
    // under the same lock as `_last_status`.
    std::optional<double> mac_sweep_last(const std::string& key) const;
    void set_mac_sweep_last(const std::string& key, double monotonic_s);

    // Per-device memories, touched only on the agent loop; never pruned.
    std::map<std::string, double> _metrics_last_polled;                     // device key -> monotonic seconds
    std::map<std::string, std::pair<std::string, double>> _cert_last_read;  // key -> (address key, time)
    bool _scan_running = false;

    const std::string& token() const { return token_; }

    // A handler for a server request type, started as a task of its own with the connection
    // it came in on and the message; it is not cancelled with the connection.
    using RequestHandler = std::function<asio::awaitable<void>(TamvikAgent&, ConnPtr, json::Value)>;
    void set_request_handler(const std::string& type, RequestHandler handler);

  private:
    void publish(DeviceList list, bool warn_bad_records);
    std::shared_ptr<checks::ProbeRunner> probe_runner();
    // One check pass at a time: a pass waits here while another runs.
    asio::awaitable<void> enter_pass();
    void leave_pass(const asio::any_io_executor& ex);
    asio::awaitable<void> run_pass(ConnPtr conn);
    // Asks for an extra pass on `conn`: at once when no pass runs, else one after the running
    // pass however many are asked for meanwhile.
    void request_extra_pass(ConnPtr conn, const asio::any_io_executor& ex);
    void spawn_extra_pass(const asio::any_io_executor& ex);
    asio::awaitable<void> extra_pass();
    // The connection has ended: its waiting or running extra pass checks nothing more.
    void end_extra_pass(const ConnPtr& conn);

    // Applies a device_list: branch name, server timing, then the list itself (throws when
    // `devices` is missing or not an array, after the first two have been applied).
    std::size_t apply_device_list(const json::Value& msg);
    // The part of a connection after the WebSocket is open; ends only by throwing.
    asio::awaitable<void> run_connection(ConnPtr conn);

    asio::ssl::context& tls_;
    std::string token_;
    std::atomic<std::shared_ptr<const PublishedDevices>> devices_;
    std::shared_ptr<checks::ProbeRunner> probes_;
    // Pass state, touched only on the agent loop.
    bool pass_running_ = false;
    std::shared_ptr<asio::steady_timer> pass_done_;  // cancelled when the running pass ends
    bool extra_wanted_ = false;                      // an extra pass was asked for
    bool extra_spawned_ = false;                     // ... and is waiting for its turn
    ConnPtr extra_conn_;                             // the connection the latest request came on
    std::shared_ptr<asio::cancellation_signal> extra_cancel_;
    std::atomic<ConnPtr> _ws;
    std::atomic<std::shared_ptr<const asio::any_io_executor>> _loop;
    std::unordered_map<std::string, RequestHandler> handlers_;
    // The connection from its opening to its close, and whether stop() was asked; agent loop.
    ConnPtr current_;
    bool stopping_ = false;
    mutable std::mutex last_status_mutex_;
    std::map<std::string, std::string> _last_status;  // device key -> "up" / "down"
    std::map<std::string, double> _mac_sweep_last;    // device key -> monotonic seconds
};

// Parses one frame as a JSON object; throws std::runtime_error otherwise.
json::Value parse_frame_object(const std::string& frame);

}  // namespace tamvik::server
