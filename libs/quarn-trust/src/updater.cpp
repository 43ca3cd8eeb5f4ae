#include "quarn_trust/updater.hpp"

namespace quarn_trust::updater {

UpdateStatus UpdateStatus::available(std::string version) {
    UpdateStatus s(State::Available);
    s.text_ = std::move(version);
    return s;
}
UpdateStatus UpdateStatus::pending(std::string version) {
    UpdateStatus s(State::Pending);
    s.text_ = std::move(version);
    return s;
}
UpdateStatus UpdateStatus::downloading(std::uint32_t percent) {
    UpdateStatus s(State::Downloading);
    s.percent_ = percent;
    return s;
}
UpdateStatus UpdateStatus::ready(std::string version) {
    UpdateStatus s(State::Ready);
    s.text_ = std::move(version);
    return s;
}
UpdateStatus UpdateStatus::error(std::string text) {
    UpdateStatus s(State::Error);
    s.text_ = std::move(text);
    return s;
}

std::string_view UpdateStatus::state_word(State state) {
    switch (state) {
    case State::Checking:
        return "checking";
    case State::Current:
        return "current";
    case State::Available:
        return "available";
    case State::Pending:
        return "pending";
    case State::Downloading:
        return "downloading";
    case State::Ready:
        return "ready";
    case State::Error:
        return "error";
    }
    return "error";
}

quarn_json::Value UpdateStatus::to_value() const {
    quarn_json::Object o;
    o.emplace("state", quarn_json::String(state_word(state_)));
    switch (state_) {
    case State::Available:
    case State::Pending:
    case State::Ready:
        o.emplace("version", quarn_json::String(text_));
        break;
    case State::Downloading:
        o.emplace("percent", static_cast<std::uint64_t>(percent_));
        break;
    case State::Error:
        o.emplace("error", quarn_json::String(text_));
        break;
    default:
        break;
    }
    return quarn_json::Value(std::move(o));
}

} // namespace quarn_trust::updater
