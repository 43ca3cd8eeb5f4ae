#include "quarn_training/error.hpp"

namespace quarn_training::error {

std::string TrainingError::display() const {
    struct Text {
        std::string operator()(const Message& m) const { return m.text; }
        std::string operator()(const Cancelled&) const { return std::string(kCancelledText); }
        std::string operator()(const Rejected& r) const { return r.text; }
        std::string operator()(const NoConsent&) const { return std::string(kNoConsentText); }
        std::string operator()(const Io& io) const { return io.code.message(); }
    };
    return std::visit(Text{}, value_);
}

} // namespace quarn_training::error
