// Inside the Windows layer: the environment handed to every started program.
#pragma once

#include <memory>
#include <string>

namespace tamvik::platform::windows {

// A UTF-16 environment block for CreateProcessW (CREATE_UNICODE_ENVIRONMENT). It holds its
// own copy, so it stays valid however the process environment changes meanwhile.
class ChildEnvironment {
  public:
    // The environment fixed at start-up, else a copy of the process environment now.
    ChildEnvironment();
    // CreateProcessW takes the block as a non-const pointer but does not write to it.
    void* block() { return const_cast<wchar_t*>(block_->c_str()); }

  private:
    std::shared_ptr<const std::wstring> block_;
};

}  // namespace tamvik::platform::windows
