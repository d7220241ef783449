#pragma once
// Sets or removes environment variables for the life of the object, and puts
// back what was there before.
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::test {

class ScopedEnv {
public:
    // nullopt removes the variable.
    ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> values);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kestrune::test
