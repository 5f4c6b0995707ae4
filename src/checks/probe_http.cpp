#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "checks/probes.h"

namespace tamvik::checks {
namespace {

std::once_flag g_curl_once;

struct Transfer {
    bool body_started = false;
};

// The body is not needed: stopping at its first byte keeps a server that streams forever
// from holding the probe.
size_t stop_at_body(char*, size_t size, size_t nmemb, void* user) {
    if (size * nmemb == 0) return 0;
    static_cast<Transfer*>(user)->body_started = true;
    return 0;
}

}  // namespace

void init_http_client() {
    std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string _http_url(const std::string& address, std::optional<int> port, bool https) {
    std::string url = https ? "https://" : "http://";
    url += address;
    if (port && *port != 0) url += ":" + std::to_string(*port);
    return url;
}

ProbeResult check_http(const std::string& address, std::optional<int> port, int timeout_s, bool https,
                       const std::string& ca_file) {
    init_http_client();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    if (!h) return ProbeResult::down();
    CURL* c = h.get();
    std::string url = _http_url(address, port, https);
    Transfer transfer;
    bool ok = true;
    auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(c, opt, value) == CURLE_OK; };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    // A device answers for itself: no proxy from the environment stands in for it, and a
    // redirect is already an answer.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // The time-out limits the connect (TLS included) and each wait for data, not the whole.
    set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout_s));
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout_s));
    set(CURLOPT_WRITEFUNCTION, &stop_at_body);
    set(CURLOPT_WRITEDATA, &transfer);
    if (https) {
        set(CURLOPT_CAINFO, ca_file.c_str());
        // Without this libcurl adds the system's CA directory to our list.
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
    }
    if (!ok) return ProbeResult::down();

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer.body_started)) return ProbeResult::down();
    long status = 0;
    curl_off_t first_byte_us = 0;
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status <= 0)
        return ProbeResult::down();
    if (curl_easy_getinfo(c, CURLINFO_STARTTRANSFER_TIME_T, &first_byte_us) != CURLE_OK)
        return ProbeResult::down();
    return ProbeResult::up_after(static_cast<double>(first_byte_us) / 1000.0);
}

}  // namespace tamvik::checks
