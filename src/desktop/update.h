// Self-update: the offer the server made, the tray menu's update item, and the update
// thread that downloads, verifies and starts the installer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "server/json.h"

namespace tamvik::server {
class TamvikAgent;
}

namespace tamvik::desktop {

// The download is streamed in pieces of at most this many bytes.
inline constexpr std::size_t UPDATE_CHUNK_BYTES = 262144;
// Limits on connecting and on each wait for data; the download as a whole has none.
inline constexpr long UPDATE_CONNECT_TIMEOUT_S = 60;
inline constexpr long UPDATE_READ_TIMEOUT_S = 60;
// Redirects the download follows before it gives up.
inline constexpr int UPDATE_MAX_REDIRECTS = 10;
// A larger body is refused: no installer comes near it, and an endless one must not fill
// the disk.
inline constexpr std::uint64_t UPDATE_MAX_BYTES = std::uint64_t{512} * 1024 * 1024;
// Time between the installer's start and the agent quitting.
inline constexpr double UPDATE_QUIT_DELAY_S = 2.0;

struct UpdateOffer {
    std::string latestVersion;
    std::string downloadUrl;
    std::optional<std::string> installerUrl;
    std::optional<std::string> installerSha256;  // lower-case hexadecimal
};

// `_update_available`: none until the first valid offer; replaced whole, readable from any
// thread.
std::shared_ptr<const UpdateOffer> update_offer();

// The listen task's handler for update_available (each member null when absent); runs on
// the agent loop.
void _handle_update_available(const json::Value* latest_version, const json::Value* download_url,
                              const json::Value* installer_url, const json::Value* installer_sha256);
// Registers the handler above for update_available messages.
void install_update_handler(server::TamvikAgent& agent);

bool _can_self_update();
// The update item: its text and visibility, re-evaluated whenever the menu is built.
std::string _update_menu_text();
bool update_item_visible();
// The update item's action.
void _start_update();
void _open_update_url();

// Where and how the update thread downloads; the defaults are the agent's own.
struct UpdateConfig {
    std::string ca_file;  // the CA list the installer's server must verify against
    std::string temp_dir;
    long connect_timeout_s = UPDATE_CONNECT_TIMEOUT_S;
    long read_timeout_s = UPDATE_READ_TIMEOUT_S;
    double quit_delay_s = UPDATE_QUIT_DELAY_S;
};
UpdateConfig default_update_config();

// `_start_update` with a given configuration: one test-and-set of `_update_in_progress`,
// then the "brindell-update" thread. Returns false when an update was already running.
bool start_update_thread(const UpdateConfig& config);
// `_run_update`: the body of the update thread.
void _run_update(const UpdateConfig& config);
bool update_in_progress();

// "BrindellAgentSetup-{version}.exe" with every character of the version other than an
// ASCII letter, digit, ".", "-" or "_" replaced by "_".
std::string installer_file_name(const std::string& version);
// The installer's switches, its log at log_path.
std::string installer_parameters(const std::string& log_path);

// A failed download or installer hand-off; `kind` is the short name the user is shown.
struct UpdateFailure : std::runtime_error {
    UpdateFailure(std::string k, const std::string& message)
        : std::runtime_error(message), kind(std::move(k)) {}
    std::string kind;
};

struct DownloadResult {
    std::string sha256_hex;  // lower case
    std::uint64_t bytes = 0;
};
// GETs the address (redirects followed, TLS verified against ca_file only) into a file
// created or truncated at path, feeding each piece to SHA-256 in order. Throws
// UpdateFailure; a status of 400 or above, or a body over UPDATE_MAX_BYTES, is a failure.
// A failed download removes its file.
DownloadResult download_installer(const std::string& url, const std::string& path, const std::string& ca_file,
                                  long connect_timeout_s, long read_timeout_s);

// Forgets the offer and both flags; only tests need this.
void reset_update_state_for_tests();

}  // namespace tamvik::desktop
