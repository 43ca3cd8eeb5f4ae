#pragma once
// One gesture from the page's channel to the broker's reply: table check, begin, ledger, spec
// check, native action, complete. Synchronous: it waits for the broker and for the user.
#include "vexlo_shell/gesture/gesture.hpp"
#include "vexlo_shell/gesture/spec.hpp"

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vexlo_shell::gesture {

namespace check {
struct Ran {
    quarn_json::Value envelope;
    bool relaunch = false;
};

Ran run(GestureRedeemer& redeemer, spec::GesturePerformer& performer, Ledger& ledger,
        std::span<const std::string> table, const std::string& channel,
        const quarn_json::Array& args);
} // namespace check

// Made once when the shell has started its Core; kept as shell state, shared.
class GestureService {
public:
    // Without a redeemer every gesture answers "native_required".
    static std::shared_ptr<GestureService> of(std::shared_ptr<GestureRedeemer> redeemer,
                                              std::vector<std::string> table,
                                              std::string drag_icon);
    GestureRedeemer& redeemer() { return *redeemer_; }
    const std::vector<std::string>& table() const { return table_; }
    const std::string& drag_icon() const { return drag_icon_; }
    Ledger& ledger() { return ledger_; }
    check::Ran run(spec::GesturePerformer& performer, const std::string& channel,
                   const quarn_json::Array& args) {
        return check::run(*redeemer_, performer, ledger_, table_, channel, args);
    }

private:
    std::shared_ptr<GestureRedeemer> redeemer_;
    std::vector<std::string> table_;
    std::string drag_icon_;
    Ledger ledger_;
};

} // namespace vexlo_shell::gesture
