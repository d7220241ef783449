#pragma once
// A kernel handle of the Windows platform layer that is closed exactly once,
// when its owner goes.
#include <windows.h>

#include <utility>

namespace kestrune::platform {

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : h(std::exchange(other.h, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            h = std::exchange(other.h, nullptr);
        }
        return *this;
    }
    ~Handle() { reset(); }
    void reset() {
        if (h != nullptr) CloseHandle(h);
        h = nullptr;
    }
};

}  // namespace kestrune::platform
