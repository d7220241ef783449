/*
 * Saves each variable's old value before changing it and restores it on destruction.
 */
#include <cstdlib>

#include "support/scoped_env.hpp"

namespace kestrune::test {

namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

}  // namespace

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        put(name, value);
    }
}

ScopedEnv::~ScopedEnv() {
    // Backwards, so that a name listed twice ends right: with A unset, A=1 then A=2 saves nothing,
    // then 1; undoing restores 1, then removes A.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first, it->second);
}

}  // namespace kestrune::test
