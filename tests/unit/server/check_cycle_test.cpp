// The check pass and the check task on a test loop, with a connection that records what is
// sent and probes that answer from a script.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "app/log.h"
#include "app/settings.h"
#include "checks/check_runner.h"
#include "server/agent.h"
#include "server/state.h"
#include "server/worker.h"

namespace tamvik::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using checks::ProbeRequest;
using checks::ProbeResult;

// Records what is sent; fails every send when asked to; hands out scripted frames to read.
class RecordingConnection : public WsConnection {
  public:
    explicit RecordingConnection(bool fail = false) : fail_(fail) {}
    asio::awaitable<void> send(std::string text) override {
        if (fail_) throw ConnectionClosed("the connection has ended");
        sent.push_back(json::parse(text));
        co_return;
    }
    asio::awaitable<std::optional<std::string>> read() override {
        if (frames.empty()) co_return std::nullopt;
        std::string f = std::move(frames.front());
        frames.pop_front();
        co_return f;
    }
    bool is_open() const override { return open_; }
    void close() override { open_ = false; }

    std::vector<json::Value> of_type(const std::string& type) const {
        std::vector<json::Value> out;
        for (const auto& m : sent)
            if (m.get("type")->as_string() == type) out.push_back(m);
        return out;
    }
    std::vector<json::Value> sent;
    std::deque<std::string> frames;

  private:
    bool fail_;
    bool open_ = true;
};

// Answers each address from its script, one entry per attempt (the last repeats; up in 1 ms
// when there is none). Records every attempt and every re-check wait.
class ScriptedProbes : public checks::ProbeRunner {
  public:
    struct Attempt {
        std::string address;
        Clock::time_point at;
    };
    std::map<std::string, std::vector<ProbeResult>> script;
    std::vector<Attempt> attempts;
    std::vector<std::chrono::seconds> pauses;
    // Probes of these addresses wait until release() (or their cancellation).
    std::set<std::string> held;
    bool real_pauses = false;
    std::size_t limit = std::numeric_limits<std::size_t>::max();

    std::size_t in_flight_limit() const override { return limit; }

    asio::awaitable<ProbeResult> run(const ProbeRequest& call) override {
        attempts.push_back({call.address, Clock::now()});
        std::size_t nth = 0;
        for (const auto& a : attempts)
            nth += a.address == call.address;
        if (held.count(call.address)) {
            auto gate = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                             asio::steady_timer::time_point::max());
            gates_.push_back(gate);
            co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none)
                throw boost::system::system_error(asio::error::operation_aborted);
        }
        auto it = script.find(call.address);
        if (it == script.end() || it->second.empty()) co_return ProbeResult::up_after(1.0);
        co_return it->second[std::min(nth, it->second.size()) - 1];
    }
    asio::awaitable<void> pause(std::chrono::seconds delay) override {
        pauses.push_back(delay);
        if (real_pauses) co_await ProbeRunner::pause(delay);
    }
    void release() {
        held.clear();
        for (auto& g : gates_)
            g->cancel();
        gates_.clear();
    }
    std::size_t count(const std::string& address) const {
        std::size_t n = 0;
        for (const auto& a : attempts)
            n += a.address == address;
        return n;
    }

  private:
    std::vector<std::shared_ptr<asio::steady_timer>> gates_;
};

// The loop lives as long as the process, as the agent's does: worker threads may still hand
// a dropped result back after a test has ended.
asio::io_context& loop() {
    static auto* l = new asio::io_context(1);
    return *l;
}

// Runs the loop until `done` or the limit.
template <class Done>
bool run_until(Done done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    loop().restart();
    while (!done() && Clock::now() < deadline)
        loop().run_one_for(20ms);
    return done();
}

struct Ended {
    bool done = false;
    std::exception_ptr error;
};

class CheckCycle : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_server_state_for_tests();
        install_settings(Settings{});
        agent.set_probe_runner(probes);
    }
    std::shared_ptr<Ended> start(asio::awaitable<void> task, asio::cancellation_slot slot = {}) {
        auto ended = std::make_shared<Ended>();
        asio::co_spawn(loop(), std::move(task),
                       asio::bind_cancellation_slot(slot, [ended](std::exception_ptr e) {
                           ended->done = true;
                           ended->error = e;
                       }));
        return ended;
    }
    // One pass to its end; the failure it ended with, if any.
    std::exception_ptr pass(std::shared_ptr<RecordingConnection> c) {
        auto ended = start(agent._check_once(c));
        EXPECT_TRUE(run_until([&] { return ended->done; })) << "the pass did not end";
        return ended->error;
    }
    void set_devices(const std::string& json_text) {
        agent.replace_devices(json::parse(json_text).as_array());
    }
    static std::string tcp_devices(int count, const std::string& extra = "") {
        std::string list = "[";
        for (int i = 0; i < count; ++i) {
            if (i) list += ",";
            list += R"({"id": )" + std::to_string(i) + R"(, "name": "d)" + std::to_string(i) +
                    R"(", "checkType": "tcp", "port": 80, "ipAddress": "10.77.9.)" + std::to_string(i) +
                    "\"" + extra + "}";
        }
        return list + "]";
    }

    asio::ssl::context tls{asio::ssl::context::tls_client};
    TamvikAgent agent{tls, "token"};
    std::shared_ptr<ScriptedProbes> probes = std::make_shared<ScriptedProbes>();
    std::shared_ptr<RecordingConnection> conn = std::make_shared<RecordingConnection>();
};

TEST_F(CheckCycle, AttemptsPausesAndTheReportedResult) {
    const auto down = ProbeResult::down();
    struct Case {
        const char* check;
        std::vector<ProbeResult> answers;
        std::size_t attempts;
        std::vector<std::chrono::seconds> pauses;
        const char* status;
        std::optional<long long> ms;
    } cases[] = {
        {"{}", {ProbeResult::up_after(12.5)}, 1, {}, "up", 12},
        {"{}", {ProbeResult::up_after(13.5)}, 1, {}, "up", 14},
        {"{}", {ProbeResult::up_after(0.4)}, 1, {}, "up", 0},
        {"{}", {down}, 2, {10s}, "down", std::nullopt},
        // Up with the second attempt's own time.
        {R"({"recheckCount": 1, "recheckDelaySeconds": 3})",
         {down, ProbeResult::up_after(7.5)},
         2,
         {3s},
         "up",
         8},
        {R"({"recheckCount": 5, "recheckDelaySeconds": 2})",
         {down},
         6,
         {2s, 2s, 2s, 2s, 2s},
         "down",
         std::nullopt},
        {R"({"recheckCount": 3, "recheckDelaySeconds": 1})",
         {down, down, ProbeResult::up_after(2.0)},
         3,
         {1s, 1s},
         "up",
         2},
        {R"({"recheckCount": 5, "recheckDelaySeconds": 0})", {down}, 1, {}, "down", std::nullopt},
        {R"({"recheckCount": 0, "recheckDelaySeconds": 9})", {down}, 1, {}, "down", std::nullopt},
        {R"({"recheckDelaySeconds": 500})", {down}, 2, {120s}, "down", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.check);
        probes->attempts.clear();
        probes->pauses.clear();
        probes->script["127.0.0.9"] = c.answers;
        conn->sent.clear();
        set_devices(
            std::string(
                R"([{"id": 5, "name": "n", "checkType": "ping", "ipAddress": "127.0.0.9", "check": )") +
            c.check + "}]");
        ASSERT_FALSE(pass(conn));
        EXPECT_EQ(probes->attempts.size(), c.attempts);
        EXPECT_EQ(probes->pauses, c.pauses);
        auto statuses = conn->of_type("status");
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0].get("status")->as_string(), c.status);
        const json::Value* ms = statuses[0].get("responseTimeMs");
        if (c.ms) {
            ASSERT_TRUE(ms);
            EXPECT_EQ(json::dump(*ms), std::to_string(*c.ms));
        } else {
            EXPECT_FALSE(ms) << "a down carries no time";
        }
    }
}

TEST_F(CheckCycle, ManyDevicesWaitingToRecheckHoldNoWorkerThreadAndReportInDeviceOrder) {
    // Far more devices than the pool has threads, all down at first, up a second later.
    const int n = static_cast<int>(worker_pool_size()) * 30;
    probes->real_pauses = true;
    for (int i = 0; i < n; ++i)
        probes->script["10.77.9." + std::to_string(i)] = {ProbeResult::down(), ProbeResult::up_after(3.0)};
    set_devices(tcp_devices(n, R"(, "check": {"recheckDelaySeconds": 1})"));
    auto ended = start(agent._check_once(conn));
    ASSERT_TRUE(run_until([&] { return probes->pauses.size() == static_cast<std::size_t>(n); }));
    // Every device now waits for its re-check; work handed to the pool must still run at once.
    auto other = std::make_shared<Ended>();
    auto job = [] { return 1; };
    asio::co_spawn(
        loop(), [job]() -> asio::awaitable<void> { co_await on_worker(job); },
        [other](std::exception_ptr e) {
            other->done = true;
            other->error = e;
        });
    ASSERT_TRUE(run_until([&] { return other->done || ended->done; }));
    EXPECT_TRUE(other->done);
    EXPECT_FALSE(ended->done) << "the pass ended before its re-checks were due";
    ASSERT_TRUE(run_until([&] { return ended->done; }));
    ASSERT_FALSE(ended->error);
    auto statuses = conn->of_type("status");
    ASSERT_EQ(statuses.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(json::dump(*statuses[i].get("deviceId")), std::to_string(i));
        EXPECT_EQ(statuses[i].get("status")->as_string(), "up");
    }
}

TEST_F(CheckCycle, AtMostTheInFlightLimitProbeAndThoseWaitingToRecheckDoNotCount) {
    probes->limit = 2;
    probes->real_pauses = true;
    // The first two are down once and wait a second for their re-check; the next two hang.
    probes->script["10.77.9.0"] =
        probes->script["10.77.9.1"] = {ProbeResult::down(), ProbeResult::up_after(1)};
    probes->held = {"10.77.9.2", "10.77.9.3"};
    set_devices(tcp_devices(6, R"(, "check": {"recheckDelaySeconds": 1})"));
    auto ended = start(agent._check_once(conn));
    // While the first two wait, the next two take their places; the last two wait their turn,
    // also once the re-checks have run beside the hanging pair.
    ASSERT_TRUE(
        run_until([&] { return probes->count("10.77.9.0") == 2 && probes->count("10.77.9.1") == 2; }));
    run_until([] { return false; }, 200ms);
    std::vector<std::string> order;
    for (const auto& a : probes->attempts)
        order.push_back(a.address.substr(a.address.rfind('.') + 1));
    // The two re-checks fall due together, in either order.
    if (order.size() == 6) std::sort(order.begin() + 4, order.end());
    EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "3", "0", "1"}));
    probes->release();
    ASSERT_TRUE(run_until([&] { return ended->done; }));
    ASSERT_FALSE(ended->error);
    auto statuses = conn->of_type("status");
    ASSERT_EQ(statuses.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(json::dump(*statuses[i].get("deviceId")), std::to_string(i));
        EXPECT_EQ(statuses[i].get("status")->as_string(), "up");
    }
}

TEST_F(CheckCycle, CancelledPassStartsNothingMoreAndSendsNothing) {
    // Two devices hang in their probe, one waits for its re-check, the rest are quick.
    probes->held = {"10.77.9.0", "10.77.9.1"};
    probes->real_pauses = true;
    probes->script["10.77.9.2"] = {ProbeResult::down()};
    set_devices(tcp_devices(6, R"(, "check": {"recheckDelaySeconds": 1})"));
    asio::cancellation_signal cancel;
    auto ended = start(agent._check_once(conn), cancel.slot());
    ASSERT_TRUE(run_until([&] { return probes->attempts.size() == 6 && probes->pauses.size() == 1; }));
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(run_until([&] { return ended->done; }, 2s)) << "the pass did not end when cancelled";
    EXPECT_TRUE(ended->error);
    // Past the re-check's due time: it never starts, and no status goes out.
    run_until([] { return false; }, 1500ms);
    EXPECT_EQ(probes->count("10.77.9.2"), 1u);
    EXPECT_TRUE(conn->sent.empty());
    // The next pass is not held up by the cancelled one.
    probes->release();
    EXPECT_FALSE(pass(conn));
    EXPECT_EQ(conn->of_type("status").size(), 6u);
}

TEST_F(CheckCycle, SkipsAndBadRecordsSendNothingAndKeepTheLastStatus) {
    agent.record_status(device_key(json::Value(1)), "down");
    enable_logging();
    ::testing::internal::CaptureStderr();
    set_devices(R"([
      {"id": 1, "name": "no port", "checkType": "tcp", "ipAddress": "10.77.9.1"},
      {"id": 2, "name": "null address", "checkType": "ping", "ipAddress": null},
      {"id": 3, "name": "true address", "checkType": "ping", "ipAddress": true},
      {"id": 4, "name": "object address", "checkType": "tcp", "port": 80, "ipAddress": {"a": 1}},
      {"id": 5, "name": "no address", "checkType": "ping"},
      {"name": "no id", "checkType": "ping", "ipAddress": "10.77.9.6"},
      {"id": 7, "name": "good", "checkType": "ping", "ipAddress": "10.77.9.7"}
    ])");
    std::string published = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    ASSERT_FALSE(pass(conn));
    ASSERT_FALSE(pass(conn));
    std::string passes = ::testing::internal::GetCapturedStderr();

    // Only the good record is probed: no look-up of "None", "True" or JSON text.
    ASSERT_EQ(probes->attempts.size(), 2u);
    EXPECT_EQ(probes->attempts[0].address, "10.77.9.7");
    auto statuses = conn->of_type("status");
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(json::dump(*statuses[0].get("deviceId")), "7");
    EXPECT_EQ(agent.last_status(device_key(json::Value(1))), "down");
    for (const char* name : {"null address", "true address", "object address", "no address", "no id"}) {
        std::string line = std::string("WARNING Check of device ") + name + " failed: ";
        EXPECT_NE(published.find(line), std::string::npos) << name << "\n" << published;
        EXPECT_EQ(passes.find(line), std::string::npos) << "warned again in a pass: " << name;
    }
    // A row's skip is warned about in every pass.
    std::size_t skips = 0;
    for (std::size_t at = passes.find("Device no port (tcp) has no port configured"); at != std::string::npos;
         at = passes.find("Device no port (tcp) has no port configured", at + 1))
        ++skips;
    EXPECT_EQ(skips, 2u);
}

TEST_F(CheckCycle, FailedStatusSendEndsTheCheckTask) {
    set_devices(tcp_devices(3));
    auto failing = std::make_shared<RecordingConnection>(true);
    auto ended = start(agent._check_loop(failing));
    ASSERT_TRUE(run_until([&] { return ended->done; }));
    ASSERT_TRUE(ended->error);
    EXPECT_THROW(std::rethrow_exception(ended->error), ConnectionClosed);
    EXPECT_EQ(probes->attempts.size(), 3u) << "the task went on after the failed send";
}

TEST_F(CheckCycle, DeviceListsDuringAPassMakeOneExtraPassAfterIt) {
    probes->held = {"10.77.9.0"};
    set_devices(tcp_devices(2));
    auto first = start(agent._check_once(conn));
    ASSERT_TRUE(run_until([&] { return probes->attempts.size() == 2; }));
    // Three lists arrive while the pass waits for its slow device.
    const std::string later = R"({"type": "device_list", "devices": [
        {"id": 9, "name": "new", "checkType": "ping", "ipAddress": "10.77.8.9"}]})";
    for (int i = 0; i < 3; ++i)
        conn->frames.push_back(later);
    auto listen = start(agent._listen_loop(conn));
    ASSERT_TRUE(run_until([&] { return listen->done; }));
    run_until([] { return false; }, 200ms);
    EXPECT_EQ(probes->count("10.77.8.9"), 0u) << "the extra pass overlapped the running one";
    probes->release();
    ASSERT_TRUE(run_until([&] { return first->done && probes->count("10.77.8.9") == 1; }));
    run_until([] { return false; }, 300ms);
    EXPECT_EQ(probes->count("10.77.8.9"), 1u) << "more than one extra pass";
    auto statuses = conn->of_type("status");
    ASSERT_EQ(statuses.size(), 3u);
    // The running pass reports on its own copy of the list, the extra pass after it.
    EXPECT_EQ(json::dump(*statuses[0].get("deviceId")), "0");
    EXPECT_EQ(json::dump(*statuses[1].get("deviceId")), "1");
    EXPECT_EQ(json::dump(*statuses[2].get("deviceId")), "9");
}

TEST_F(CheckCycle, ExtraPassOfAnEndedConnectionChecksNothing) {
    probes->held = {"10.77.9.0"};
    set_devices(tcp_devices(1));
    auto first = start(agent._check_once(conn));
    ASSERT_TRUE(run_until([&] { return probes->attempts.size() == 1; }));
    conn->frames.push_back(R"({"type": "device_list", "devices": [
        {"id": 9, "name": "new", "checkType": "ping", "ipAddress": "10.77.8.9"}]})");
    auto listen = start(agent._listen_loop(conn));
    ASSERT_TRUE(run_until([&] { return listen->done; }));
    conn->close();
    probes->release();
    ASSERT_TRUE(run_until([&] { return first->done; }));
    run_until([] { return false; }, 300ms);
    EXPECT_EQ(probes->count("10.77.8.9"), 0u);
}

}  // namespace
}  // namespace tamvik::server
