// A folder of its own under the user's temporary folder for one Windows test, with a
// non-ASCII name, removed with everything in it at the end.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace tamvik::platform {

class TempFolder {
  public:
    explicit TempFolder(const std::string& stem = "tamvik-t-Zo\u00eb-") {
        path_ = temp_dir() + "\\" + stem + std::to_string(::GetCurrentProcessId()) + "-" +
                std::to_string(counter_++);
        create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(widen(path_)), ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }

  private:
    static inline int counter_ = 0;
    std::string path_;
};

}  // namespace tamvik::platform
