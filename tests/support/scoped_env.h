// Sets or clears one environment variable for the lifetime of the object and restores the old
// value afterwards, so tests can point the client's folders at a temporary folder.
//
// Threading: the environment is process-wide; use only while no other thread reads it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace maelstrand::test {

class ScopedEnv {
  public:
    // nullopt clears the variable.
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str()))
            old_ = old;
        apply(value);
    }
    ~ScopedEnv() { apply(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    void apply(const std::optional<std::string>& value) {
#ifdef _WIN32
        // The C runtime keeps its narrow and wide copies of the environment in step; an empty
        // value removes the variable.
        ::_putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
#endif
    }

    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace maelstrand::test
