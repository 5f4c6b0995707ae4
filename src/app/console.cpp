#include "app/console.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "app/paths.h"
#include "platform/platform.h"

namespace tamvik {

void safe_print(std::initializer_list<std::string_view> items) {
    std::string line;
    bool first = true;
    for (auto item : items) {
        if (!first) line += ' ';
        line.append(item);
        first = false;
    }
    line += '\n';
    platform::write_stdout(line);
}

namespace {
std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> p(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && p ? std::string(p.get()) : std::string(name);
}
}  // namespace

std::string failure_text(std::exception_ptr e) {
    std::string kind = "unknown failure", message;
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        kind = demangle(typeid(ex).name());
        message = ex.what();
    } catch (...) {
        if (auto* t = abi::__cxa_current_exception_type()) kind = demangle(t->name());
    }
    return "Unhandled failure (" + kind + "): " + message + "\n";
}

void log_fatal_error(std::exception_ptr e, const std::string& error_log_path) {
    std::string text;
    try {
        text = failure_text(e);
    } catch (...) {
        text = "Unhandled failure\n";
    }
    safe_print(text);
    text += '\n';
    try {
        platform::append_to_file(error_log_path, text);
    } catch (...) {
        // The error log is the last resort: nothing is left to report its own failure to.
    }
}

void log_fatal_error(std::exception_ptr e) {
    std::string path;
    try {
        path = paths().error_log_path;
    } catch (...) {
        safe_print(failure_text(e));
        return;
    }
    log_fatal_error(e, path);
}

}  // namespace tamvik
