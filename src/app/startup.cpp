#include "app/startup.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/console.h"
#include "app/env_file.h"
#include "app/log.h"
#include "app/paths.h"
#include "app/settings.h"
#include "app/status.h"
#include "app/token.h"
#include "desktop/shell.h"
#include "desktop/update.h"
#include "discovery/scan_handler.h"
#include "platform/platform.h"
#include "server/agent.h"
#include "snmp/walk_handler.h"

namespace tamvik {

namespace asio = boost::asio;

namespace {

// Exit statuses: 1 when no token could be obtained, 2 when the configuration cannot be
// used, 3 when a failure escaped main (a service manager must see it).
constexpr int EXIT_NO_TOKEN = 1;
constexpr int EXIT_BAD_CONFIG = 2;
constexpr int EXIT_CRASHED = 3;

std::unique_ptr<asio::ssl::context> g_ssl_context;

asio::io_context& agent_loop() {
    // Never destroyed: worker threads may still hand results back to it while the process
    // ends after an interrupt.
    static auto* loop = new asio::io_context(1);
    return *loop;
}

// Ends the agent loop after a close frame, so the server can tell a stop from a crash; that
// takes at most the close limit. Any thread; before the loop runs, it ends at once.
void stop_agent_loop(server::TamvikAgent& agent) {
    asio::io_context& loop = agent_loop();
    asio::post(loop, [&loop, &agent] {
        asio::co_spawn(loop, agent.stop(), [&loop](std::exception_ptr) { loop.stop(); });
    });
}

// Runs run_forever on the agent loop on this thread until Ctrl+C, a stop signal or
// stop_agent_loop.
void _run_agent_loop(server::TamvikAgent& agent) {
    asio::io_context& loop = agent_loop();
    asio::signal_set signals(loop, SIGINT, SIGTERM);
    signals.async_wait([&loop, &agent, &signals](boost::system::error_code ec, int) {
        if (ec) return;
        // A second interrupt does not wait for the close frame.
        signals.async_wait([&loop](boost::system::error_code, int) { loop.stop(); });
        stop_agent_loop(agent);
    });
    // The console's own stop requests (Windows: Ctrl+C, closing the window) end the agent the
    // same way; they arrive on a thread of the system's, which stop_agent_loop allows.
    static std::atomic<bool> console_stopping{false};
    platform::on_console_stop([&loop, &agent] {
        if (console_stopping.exchange(true)) {
            loop.stop();
            return;
        }
        stop_agent_loop(agent);
    });
    asio::co_spawn(loop, agent.run_forever(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    loop.run();
}

int main_console(server::TamvikAgent& agent, const std::string& why_no_tray) {
    set_tray_icon(nullptr);
    const std::string rule(60, '=');
    safe_print(rule);
    safe_print(" Brindell Agent");
    safe_print({" Connecting to", settings().server_url});
    safe_print({" (No tray icon available here \u2014 running in console mode:", why_no_tray, ")"});
    safe_print(" Close this window to stop monitoring.");
    safe_print(rule + "\n");
    _run_agent_loop(agent);
    log_info("Stopped.");
    platform::console_stopped();
    return 0;
}

// The toolkit needs the main thread, so the tray and its menu run there in the UI loop, and
// the agent loop gets a thread of its own. An interrupt ends the agent loop and then the UI.
int main_tray(server::TamvikAgent& agent) {
    // The close limit, and a second for the loop to wind down after it.
    const auto stop_limit = std::chrono::milliseconds(server::CLOSE_TIMEOUT_MS + 1000);
    return run_beside_ui([&agent] { _run_agent_loop(agent); }, desktop::run_ui_loop, desktop::_quit,
                         [&agent] { stop_agent_loop(agent); }, stop_limit);
}

int agent_main(const std::string& token) {
    // Never destroyed: the trap listener thread reads it until the process ends.
    auto& agent = *new server::TamvikAgent(*g_ssl_context, token);
    snmp::install_walk_handler(agent);
    discovery::install_discovery_handlers(agent);
    desktop::install_update_handler(agent);
    if (auto why_no_tray = desktop::create_tray_icon(agent)) return main_console(agent, *why_no_tray);
    return main_tray(agent);
}

}  // namespace

int run_beside_ui(std::function<void()> loop, std::function<int()> ui, std::function<void()> quit,
                  std::function<void()> stop, std::chrono::milliseconds stop_limit) {
    struct Ending {
        std::mutex mutex;
        std::condition_variable ended;
        bool loop_ended = false;
        std::exception_ptr failure;
    };
    auto ending = std::make_shared<Ending>();
    std::thread([loop = std::move(loop), quit = std::move(quit), ending] {
        try {
            loop();
        } catch (...) {
            std::lock_guard lock(ending->mutex);
            ending->failure = std::current_exception();
        }
        {
            std::lock_guard lock(ending->mutex);
            ending->loop_ended = true;
        }
        ending->ended.notify_all();
        try {
            quit();
        } catch (...) {
            // The UI is ending anyway or cannot be reached; nothing else to tell it.
        }
    }).detach();
    int status = ui();
    std::unique_lock lock(ending->mutex);
    if (!ending->loop_ended && stop) {
        lock.unlock();
        stop();
        lock.lock();
        ending->ended.wait_for(lock, stop_limit, [&] { return ending->loop_ended; });
    }
    if (ending->failure) std::rethrow_exception(ending->failure);
    return status;
}

void fix_child_environment() {
    // Held in memory from here on; no started program (nor a later installer) inherits it.
    platform::unset_env("TAMVIK_AGENT_TOKEN");
    // What the packaged executable's launcher set up was for this process alone, and taking
    // it out now, while no other thread runs, is the one moment that edit races nothing.
    auto prefixes = platform::self_update_platform().launcher_variable_prefixes();
    if (!prefixes.empty())
        for (const std::string& name : platform::env_names())
            for (const std::string& prefix : prefixes)
                if (name.compare(0, prefix.size(), prefix) == 0) {
                    platform::unset_env(name);
                    break;
                }
    platform::set_child_environment(platform::environment_entries());
}

int run_process_main() {
    // Steps 1-3: folders, then config files; a later file never overrides an earlier one.
    const Paths* p = nullptr;
    try {
        p = &paths();
        // A file that exists but cannot be read (say root-owned 0600 under a service user)
        // stops start-up instead of being taken for absent.
        if (platform::path_exists(p->legacy_config_path)) load_env_file(p->legacy_config_path);
        if (platform::path_exists(p->config_path)) load_env_file(p->config_path);
        // No fallback to a .env in the working directory or its parents: a stray file
        // there must not be able to point the agent at another server.
    } catch (const std::exception& e) {
        platform::write_stderr(std::string(e.what()) + "\n");
        return EXIT_BAD_CONFIG;
    }

    // Steps 4, 6 and 8, checked before the token so that a bad value or a missing CA list
    // never costs a typed token.
    Settings s;
    try {
        s = read_settings();
        g_ssl_context = server::make_client_tls_context(cacert_path());
    } catch (const std::exception& e) {
        platform::write_stderr(std::string(e.what()) + "\n");
        return EXIT_BAD_CONFIG;
    }
    install_settings(s);

    // The environment is fixed while this is the only thread: the setup window below
    // brings the toolkit's threads with it.
    auto env_token = platform::get_env("TAMVIK_AGENT_TOKEN");
    try {
        fix_child_environment();
    } catch (const std::exception& e) {
        platform::write_stderr(std::string(e.what()) + "\n");
        return EXIT_BAD_CONFIG;
    }

    // Step 5: the token.
    set_setup_window(desktop::_prompt_for_token_gui);
    set_setup_notice(desktop::_show_setup_notice);
    std::string token;
    try {
        token = _get_agent_token(env_token);
    } catch (const ExitRequest& r) {
        return r.status;
    } catch (...) {
        log_fatal_error(std::current_exception(), p->error_log_path);
        return EXIT_NO_TOKEN;
    }

    // Step 7: logging.
    enable_logging();

    // Step 10: main under its guard.
    try {
        return agent_main(token);
    } catch (...) {
        log_fatal_error(std::current_exception(), p->error_log_path);
        if (platform::stdin_is_terminal()) {
            std::fputs("\nSomething went wrong \u2014 press Enter to close this window...", stdout);
            std::fflush(stdout);
            (void)platform::read_stdin_line();
        }
        return EXIT_CRASHED;
    }
}

}  // namespace tamvik
