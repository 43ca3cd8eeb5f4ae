#pragma once
// A set-once slot for services that are wired after the host is built: the first value offered
// stays for the life of the slot, later offers are dropped, and readers that find it empty go on
// without the service.
#include <memory>
#include <mutex>

namespace quarn_core::host::slots {

template <class T> class SetOnce {
public:
    // True when this value was stored; false when the slot already held one (`value` is dropped).
    bool offer(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        if (value_ || !value) return false;
        value_ = std::move(value);
        return true;
    }
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    bool is_set() const { return get() != nullptr; }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

template <class T> using Slot = std::shared_ptr<SetOnce<T>>;
template <class T> Slot<T> make_slot() {
    return std::make_shared<SetOnce<T>>();
}

} // namespace quarn_core::host::slots
