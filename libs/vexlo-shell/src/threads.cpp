#include "vexlo_shell/threads.hpp"

#include <pthread.h>

#include <memory>

namespace vexlo_shell::threads {
namespace {

struct Start {
    std::string name;
    std::function<void()> body;
};

void* trampoline(void* raw) {
    std::unique_ptr<Start> start(static_cast<Start*>(raw));
    name_current(start->name);
    start->body();
    return nullptr;
}

std::error_code create(pthread_t& id, const std::string& name, std::function<void()>& body,
                       std::size_t stack_bytes) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return {rc, std::system_category()};
    if (stack_bytes != 0) {
        if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
            pthread_attr_destroy(&attr);
            return {rc, std::system_category()};
        }
    }
    auto start = std::make_unique<Start>(Start{name, std::move(body)});
    const int rc = pthread_create(&id, &attr, &trampoline, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return {rc, std::system_category()};
    start.release();
    return {};
}

} // namespace

void name_current(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::error_code spawn_detached(const std::string& name, std::function<void()> body,
                               std::size_t stack_bytes) {
    pthread_t id;
    if (auto ec = create(id, name, body, stack_bytes)) return ec;
    pthread_detach(id);
    return {};
}

std::error_code run_joined(const std::string& name, std::function<void()> body,
                           std::size_t stack_bytes) {
    pthread_t id;
    if (auto ec = create(id, name, body, stack_bytes)) return ec;
    pthread_join(id, nullptr);
    return {};
}

} // namespace vexlo_shell::threads
