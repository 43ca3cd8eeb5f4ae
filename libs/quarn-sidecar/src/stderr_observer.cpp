#include "quarn_sidecar/stderr_observer.hpp"

#include "quarn_storage/utf8.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>

namespace quarn_sidecar::stderr_observer {

struct LineFeed::Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> lines; // guarded by mutex
    bool closed = false;           // no sender any more; guarded by mutex
};

void StderrObserverSlot::install(ObserverFactory factory) {
    auto shared = factory ? std::make_shared<const ObserverFactory>(std::move(factory)) : nullptr;
    std::unique_lock lock(mutex_);
    factory_ = std::move(shared);
}

std::optional<LineObserver> StderrObserverSlot::observer_for(std::string_view plugin_id) const {
    std::shared_ptr<const ObserverFactory> factory;
    {
        std::shared_lock lock(mutex_);
        factory = factory_;
    }
    if (!factory) return std::nullopt;
    return (*factory)(plugin_id);
}

std::optional<LineFeed> LineFeed::start(std::string_view plugin_id, LineObserver observer,
                                        const log::Log& log) {
    auto channel = std::make_shared<Channel>();
    // Linux keeps 15 bytes of a thread name.
    std::string name = "stderr-observer-" + std::string(plugin_id);
    name.resize(std::min<std::size_t>(name.size(), 15));
    try {
        std::thread thread([channel, observer = std::move(observer), name]() mutable {
            ::pthread_setname_np(::pthread_self(), name.c_str());
            for (;;) {
                std::string line;
                {
                    std::unique_lock lock(channel->mutex);
                    channel->ready.wait(lock,
                                        [&] { return !channel->lines.empty() || channel->closed; });
                    if (channel->lines.empty()) break;
                    line = std::move(channel->lines.front());
                    channel->lines.pop_front();
                }
                try {
                    observer(line);
                } catch (...) {
                    // An observer that fails loses this line only.
                }
            }
        });
        thread.detach();
    } catch (const std::system_error& error) {
        log.warn("quarn_sidecar::stderr_observer", "stderr observer thread not started",
                 {{"error", quarn_json::Value(error.what())}});
        return std::nullopt;
    }
    return LineFeed(std::move(channel));
}

LineFeed& LineFeed::operator=(LineFeed&& other) noexcept {
    if (this != &other) {
        close();
        channel_ = std::move(other.channel_);
        partial_ = std::move(other.partial_);
    }
    return *this;
}

LineFeed::~LineFeed() {
    close();
}

void LineFeed::push(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto newline = bytes.find('\n');
        if (newline == std::string_view::npos) {
            partial_.append(bytes);
            return;
        }
        partial_.append(bytes.substr(0, newline));
        send();
        bytes.remove_prefix(newline + 1);
    }
}

void LineFeed::send() {
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    std::string line = quarn_storage::utf8::lossy(partial_);
    partial_.clear();
    if (!channel_) return;
    {
        std::lock_guard lock(channel_->mutex);
        if (channel_->closed || channel_->lines.size() >= kLineCapacity) return;
        channel_->lines.push_back(std::move(line));
    }
    channel_->ready.notify_one();
}

void LineFeed::finish() && {
    if (!partial_.empty()) send();
    close();
}

void LineFeed::close() {
    if (!channel_) return;
    {
        std::lock_guard lock(channel_->mutex);
        channel_->closed = true;
    }
    channel_->ready.notify_one();
    channel_.reset();
}

} // namespace quarn_sidecar::stderr_observer
