// Inside the POSIX layer: the environment handed to every started program.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tamvik::platform::posix {

// A NULL-terminated envp for posix_spawn. It holds its own copy of the entries, so it stays
// valid however the process environment changes meanwhile.
class ChildEnvironment {
  public:
    // The environment fixed at start-up, else a copy of the process environment now.
    ChildEnvironment();
    char** envp() { return pointers_.data(); }

  private:
    std::shared_ptr<const std::vector<std::string>> entries_;
    std::vector<char*> pointers_;
};

}  // namespace tamvik::platform::posix
