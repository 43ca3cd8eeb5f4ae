#include "quarn_desktop_lib/vexlo_prompts.hpp"

#include "vexlo_shell/application.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_contract/names.hpp"

#include <condition_variable>
#include <future>
#include <thread>

namespace quarn_desktop_lib::vexlo_prompts {
namespace {

using quarn_contract::names::without_hidden;

std::string joined(const std::vector<std::string>& verbs) {
    if (verbs.empty()) return "nothing";
    std::string out;
    for (const auto& v : verbs) {
        if (!out.empty()) out += ", ";
        out += v;
    }
    return out;
}

} // namespace

// No name in a question may turn the text around it: the names, versions and paths a sibling
// gives are shown without the characters that change how a text shows.
std::string consent_text(const ConsentRequest& r) {
    const char* label = r.verification ? "Verified" : "Unverified";
    return without_hidden(r.name) + " " + without_hidden(r.version) + " (" + label +
           ") wants to work with Quarn.\n\nApp: " + without_hidden(r.exe) +
           "\nIt will send to Quarn: " + joined(r.sends) +
           "\nIt will receive from Quarn: " + joined(r.receives) + "\n\nAllow it?";
}

std::string confirm_text(const Sibling& s) {
    const std::string name = without_hidden(s.name);
    return "Let Quarn and " + name + " work together?\n\n" + name + " " +
           without_hidden(s.version) + " (Unverified)\nApp: " + without_hidden(s.exe) +
           "\nQuarn will send: " + joined(s.verbs);
}

bool NativeAsk::ask(const std::string& question) {
    std::promise<bool> answered;
    auto result = answered.get_future();
    auto shared = std::make_shared<std::promise<bool>>(std::move(answered));
    vexlo_shell::Application::MessageBox box;
    box.title = "Quarn";
    box.text = question;
    box.ok_label = "Allow";
    box.cancel_label = "Not now";
    app_->post([app = app_, box = std::move(box), shared]() mutable {
        app->message_box(std::move(box), [shared](bool accepted) { shared->set_value(accepted); });
    });
    try {
        return result.get();
    } catch (...) {
        return false; // the box went away without an answer
    }
}

boost::asio::awaitable<bool> answer(std::shared_ptr<Ask> ask, std::string question) {
    auto slot = std::make_shared<std::promise<bool>>();
    auto received = std::make_shared<std::future<bool>>(slot->get_future());
    std::thread([ask = std::move(ask), question = std::move(question), slot]() mutable {
        bool yes = false;
        try {
            yes = ask->ask(question);
        } catch (...) {
            return; // no answer: the promise breaks when the last owner lets go
        }
        slot->set_value(yes);
    }).detach();
    slot.reset();
    auto wait = [received] {
        try {
            return received->get();
        } catch (...) {
            return false;
        }
    };
    try {
        co_return co_await quarn_async::run_blocking(std::move(wait));
    } catch (...) {
        co_return false;
    }
}

boost::asio::awaitable<Decision> NativeConsent::ask(ConsentRequest request) {
    const bool yes = co_await answer(ask_, consent_text(request));
    co_return yes ? Decision::Allow : Decision::Deny;
}

boost::asio::awaitable<bool> NativeConfirm::confirm(Sibling sibling) {
    co_return co_await answer(ask_, confirm_text(sibling));
}

} // namespace quarn_desktop_lib::vexlo_prompts
