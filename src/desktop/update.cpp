#include "desktop/update.h"

#include <openssl/evp.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "app/constants.h"
#include "app/log.h"
#include "app/paths.h"
#include "app/status.h"
#include "checks/http_client.h"
#include "platform/platform.h"
#include "server/agent.h"

namespace tamvik::desktop {
namespace {

std::atomic<std::shared_ptr<const UpdateOffer>> g_offer;
// Touched only on the agent loop.
bool _update_notified = false;
std::atomic<bool> _update_in_progress{false};

constexpr const char* kTitle = "Brindell Agent";

// A member's text. Other JSON types than text count as absent, like an empty value.
std::optional<std::string> text_of(const json::Value* v) {
    if (json::is_empty(v) || !v->is_string()) return std::nullopt;
    return v->as_string();
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string hex(const unsigned char* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

class Sha256 {
  public:
    Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
            throw UpdateFailure("DigestError", "SHA-256 is not available");
    }
    void update(const char* data, std::size_t n) {
        if (EVP_DigestUpdate(ctx_.get(), data, n) != 1) throw UpdateFailure("DigestError", "SHA-256 failed");
    }
    std::string hex_digest() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1)
            throw UpdateFailure("DigestError", "SHA-256 failed");
        return hex(md, len);
    }

  private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

const char* kind_of(checks::http::Failure f) {
    using checks::http::Failure;
    switch (f) {
        case Failure::error_status:
        case Failure::too_many_redirects:
            return "HTTPError";
        case Failure::timeout:
            return "TimeoutError";
        case Failure::invalid_url:
            return "URLError";
        case Failure::resolve:
        case Failure::connect:
        case Failure::connection:
        case Failure::bad_response:
            return "ConnectionError";
        case Failure::tls:
            return "SSLError";
        case Failure::too_large:
            break;
    }
    return "DownloadError";
}

// The held file must still hash to what was downloaded: the gap between closing the
// download and taking the hold is the only moment it could have been swapped.
std::string held_digest(platform::HeldFile& file) {
    Sha256 digest;
    std::vector<char> buf(UPDATE_CHUNK_BYTES);
    for (;;) {
        std::size_t n = file.read(buf.data(), buf.size());
        if (n == 0) break;
        digest.update(buf.data(), n);
    }
    return digest.hex_digest();
}

void checksum_failed(const std::string& path, const std::string& expected, const std::string& got) {
    platform::remove_file(path);
    log_error("update: SHA-256 mismatch (expected %s, got %s) \u2014 not running it", expected, got);
    notify(kTitle,
           "The downloaded update didn't match the published checksum, so it was not installed. Please "
           "try again later.");
    set_status("update failed (checksum)");
}

// The short name of a failure's kind, for one that is not an UpdateFailure.
std::string kind_of(const std::exception& e) {
    if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    return "Error";
}

}  // namespace

std::shared_ptr<const UpdateOffer> update_offer() {
    return g_offer.load();
}

void _handle_update_available(const json::Value* latest_version, const json::Value* download_url,
                              const json::Value* installer_url, const json::Value* installer_sha256) {
    auto version = text_of(latest_version);
    if (!version) return;
    auto offer = std::make_shared<UpdateOffer>();
    offer->latestVersion = *version;
    offer->downloadUrl = text_of(download_url).value_or(DOWNLOAD_PAGE_URL);
    offer->installerUrl = text_of(installer_url);
    if (auto sha = text_of(installer_sha256)) offer->installerSha256 = lower_ascii(*sha);
    g_offer.store(std::move(offer));

    if (const TrayIcon* icon = tray_icon(); icon && icon->refresh_menu) {
        try {
            icon->refresh_menu();
        } catch (...) {
            // The menu picks the offer up the next time it opens anyway.
        }
    }
    if (!_update_notified) {
        _update_notified = true;
        if (_can_self_update())
            notify(kTitle, "A new version (v" + *version +
                               ") is ready \u2014 open the tray menu and click \"Update now\".");
        else
            notify(kTitle,
                   "A new version (v" + *version + ") is available \u2014 see the tray menu to download it.");
    }
}

void install_update_handler(server::TamvikAgent& agent) {
    agent.set_request_handler(
        "update_available",
        [](server::TamvikAgent&, server::ConnPtr, json::Value msg) -> boost::asio::awaitable<void> {
            _handle_update_available(msg.get("latestVersion"), msg.get("downloadUrl"),
                                     msg.get("installerUrl"), msg.get("installerSha256"));
            co_return;
        });
}

bool _can_self_update() {
    if (!platform::self_update_platform().windows_and_packaged()) return false;
    auto offer = update_offer();
    return offer && offer->installerUrl && !offer->installerUrl->empty() && offer->installerSha256 &&
           !offer->installerSha256->empty();
}

std::string _update_menu_text() {
    auto offer = update_offer();
    std::string version = offer ? offer->latestVersion : "";
    if (_can_self_update()) return "\u2b06 Update to v" + version + " now";
    return "\u2b06 Update available (v" + version + ")";
}

bool update_item_visible() {
    return update_offer() != nullptr;
}

void _open_update_url() {
    if (auto offer = update_offer()) platform::open_in_browser(offer->downloadUrl);
}

void _start_update() {
    if (!_can_self_update()) {
        _open_update_url();
        return;
    }
    start_update_thread(default_update_config());
}

UpdateConfig default_update_config() {
    UpdateConfig c;
    c.ca_file = cacert_path();
    c.temp_dir = platform::temp_dir();
    return c;
}

bool start_update_thread(const UpdateConfig& config) {
    if (_update_in_progress.exchange(true)) return false;
    try {
        std::thread([config] {
            pthread_setname_np(pthread_self(), "brindell-update");
            _run_update(config);
        }).detach();
    } catch (...) {
        _update_in_progress = false;
        throw;
    }
    return true;
}

bool update_in_progress() {
    return _update_in_progress.load();
}

std::string installer_file_name(const std::string& version) {
    std::string safe = version;
    for (char& c : safe) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
        if (!ok) c = '_';
    }
    return "BrindellAgentSetup-" + safe + ".exe";
}

std::string installer_parameters(const std::string& log_path) {
    return "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /FORCECLOSEAPPLICATIONS /RELAUNCH=1 /LOG=\"" + log_path +
           "\"";
}

DownloadResult download_installer(const std::string& url, const std::string& path, const std::string& ca_file,
                                  long connect_timeout_s, long read_timeout_s) {
    // Whatever ends the download early, no partial installer stays behind. The file is
    // closed first: Windows cannot delete a file that is still open.
    struct Partial {
        const std::string& path;
        std::optional<platform::WriteFile> file;
        bool keep = false;
        ~Partial() {
            if (!file) return;  // never created: whatever is there is not ours
            file.reset();
            if (!keep) platform::remove_file(path);
        }
    } partial{path, std::nullopt};
    partial.file.emplace(path);
    Sha256 digest;
    checks::http::GetOptions o;
    o.ca_file = ca_file;
    o.connect_timeout = std::chrono::seconds(connect_timeout_s);
    o.wait_timeout = std::chrono::seconds(read_timeout_s);
    o.max_redirects = UPDATE_MAX_REDIRECTS;
    o.fail_on_error_status = true;
    o.piece_bytes = UPDATE_CHUNK_BYTES;
    o.max_body_bytes = UPDATE_MAX_BYTES;
    o.on_body = [&](const char* data, std::size_t n) {
        partial.file->write(data, n);
        digest.update(data, n);
    };
    checks::http::Response r;
    try {
        r = checks::http::get_blocking(url, std::move(o));
    } catch (const checks::http::Error& e) {
        throw UpdateFailure(kind_of(e.failure), e.what());
    }
    partial.file->close();
    partial.keep = true;
    return DownloadResult{digest.hex_digest(), r.body_bytes};
}

void _run_update(const UpdateConfig& config) {
    auto offer = update_offer();
    std::string version = offer ? offer->latestVersion : "";
    try {
        set_status("downloading update v" + version + "\u2026");
        notify(kTitle, "Downloading Brindell Agent v" + version + "\u2026");
        if (!offer || !offer->installerUrl || !offer->installerSha256)
            throw UpdateFailure("ValueError", "the offer has no installer to download");
        const std::string path = join_path(config.temp_dir, installer_file_name(version));
        DownloadResult got = download_installer(*offer->installerUrl, path, config.ca_file,
                                                config.connect_timeout_s, config.read_timeout_s);
        const std::string& expected = *offer->installerSha256;
        if (got.sha256_hex != expected) {
            checksum_failed(path, expected, got.sha256_hex);
        } else {
            auto& system = platform::self_update_platform();
            std::unique_ptr<platform::HeldFile> held = system.hold_for_start(path);
            std::string again = held_digest(*held);
            if (again != expected) {
                held.reset();
                checksum_failed(path, expected, again);
            } else {
                std::string params =
                    installer_parameters(join_path(config.temp_dir, "BrindellAgentUpdate.log"));
                // The launcher's variables left the environment at start-up, before any
                // other thread could be starting a program from it.
                std::intptr_t result = system.start_elevated(*held, params);
                held.reset();
                if (result <= 32) {
                    log_warning("update: ShellExecuteW returned %s \u2014 installer not started",
                                static_cast<long long>(result));
                    notify(kTitle,
                           "Update cancelled \u2014 the installer wasn't allowed to start. You can try again "
                           "from the tray menu.");
                    set_status("update to v" + version + " cancelled");
                } else {
                    log_info("update: installer v%s started, quitting so it can replace this .exe", version);
                    notify(kTitle, "Installing v" + version +
                                       " \u2014 the agent will restart itself in a few seconds.");
                    std::this_thread::sleep_for(std::chrono::duration<double>(config.quit_delay_s));
                    if (const TrayIcon* icon = tray_icon(); icon && icon->quit) icon->quit();
                }
            }
        }
    } catch (const UpdateFailure& e) {
        log_error("update failed: %s", e.what());
        notify(kTitle, "Couldn't download the update (" + e.kind +
                           "). The current version keeps running; try again later.");
        set_status("update failed");
    } catch (const std::exception& e) {
        log_error("update failed: %s", e.what());
        notify(kTitle, "Couldn't download the update (" + kind_of(e) +
                           "). The current version keeps running; try again later.");
        set_status("update failed");
    } catch (...) {
        log_error("update failed: %s", "unknown failure");
        notify(kTitle,
               "Couldn't download the update (Error). The current version keeps running; try again later.");
        set_status("update failed");
    }
    _update_in_progress = false;
}

void reset_update_state_for_tests() {
    g_offer.store(nullptr);
    _update_notified = false;
    _update_in_progress = false;
}

}  // namespace tamvik::desktop
