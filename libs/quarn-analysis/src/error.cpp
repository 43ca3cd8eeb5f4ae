#include "quarn_analysis/error.hpp"

namespace quarn_analysis {

std::string AnalysisError::display() const {
    switch (kind_) {
    case Kind::Io:
        return "io: " + code_.message();
    case Kind::Decode:
        return "decode: " + message_;
    case Kind::Unsupported:
        return "unsupported audio: " + message_;
    }
    return message_;
}

} // namespace quarn_analysis
