// The agent's folders and files, fixed once at start-up.
#pragma once

#include <string>

namespace tamvik {

struct Paths {
    std::string app_dir;             // folder of the running executable
    std::string data_dir;            // per-user data folder (the app dir outside Windows)
    std::string config_path;         // data dir + config.env
    std::string error_log_path;      // data dir + error.log
    std::string legacy_config_path;  // app dir + config.env
};

std::string _app_dir();
// Creates the folder on Windows; throws std::runtime_error when that fails.
std::string _data_dir();

// Works the paths out on first use; later calls return the same values.
const Paths& paths();

std::string join_path(const std::string& dir, const std::string& name);

// The CA list shipped with the agent: cacert.pem in the application directory.
std::string cacert_path();
// SSH host keys remembered by the agent.
std::string known_hosts_path();

}  // namespace tamvik
