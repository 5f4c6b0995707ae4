#include "app/paths.h"

#include "platform/platform.h"

namespace tamvik {

std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    char sep = platform::path_separator();
    if (dir.back() == sep || dir.back() == '/') return dir + name;
    return dir + sep + name;
}

std::string _app_dir() {
    return platform::executable_dir();
}

std::string _data_dir() {
    if (!platform::is_windows()) return _app_dir();
    auto base = platform::get_env("LOCALAPPDATA");
    std::string dir = join_path(base && !base->empty() ? *base : _app_dir(), "TamvikNetAgent");
    platform::create_directories(dir);
    return dir;
}

const Paths& paths() {
    static const Paths p = [] {
        Paths r;
        r.app_dir = _app_dir();
        r.data_dir = _data_dir();
        r.config_path = join_path(r.data_dir, "config.env");
        r.error_log_path = join_path(r.data_dir, "error.log");
        r.legacy_config_path = join_path(r.app_dir, "config.env");
        return r;
    }();
    return p;
}

std::string cacert_path() {
    return join_path(paths().app_dir, "cacert.pem");
}
std::string known_hosts_path() {
    return join_path(paths().data_dir, "known_hosts");
}

}  // namespace tamvik
