#pragma once
// The two questions of sibling-application pairing, asked in a native message box: consent when
// a sibling asks to pair with Quarn, confirmation when Quarn is about to pair with a sibling. The
// box blocks a plain thread of its own, never a thread of the asynchronous run time.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexlo_shell {
class Application;
}

namespace quarn_desktop_lib::vexlo_prompts {

// What the consent prompt shows of an incoming pairing request (the application id is not shown).
struct ConsentRequest {
    std::string app_id;
    std::string name;
    std::string version;
    std::string exe;
    std::vector<std::string> sends;    // verbs the sibling will send to Quarn
    std::vector<std::string> receives; // verbs it will receive from Quarn
    std::optional<std::string> verification;
};

// The sibling Quarn is about to pair with.
struct Sibling {
    std::string name;
    std::string version;
    std::string exe;
    std::vector<std::string> verbs; // what Quarn will send to it
};

enum class Decision { Allow, Deny };

std::string consent_text(const ConsentRequest& request);
std::string confirm_text(const Sibling& sibling);

// Asks one question and blocks until the user answers; true for yes.
class Ask {
public:
    virtual ~Ask() = default;
    virtual bool ask(const std::string& question) = 0;
};

// The native message box: title "Quarn", "Allow" as OK and "Not now" as Cancel; closing the box
// counts as "Not now".
class NativeAsk final : public Ask {
public:
    explicit NativeAsk(vexlo_shell::Application& app) : app_(&app) {}
    bool ask(const std::string& question) override;

private:
    vexlo_shell::Application* app_;
};

// Runs `ask` on a plain thread and waits for it on a blocking-pool worker; false when the thread
// ends without an answer. No time limit: a caller that stops waiting leaves the box open and its
// later answer is dropped.
boost::asio::awaitable<bool> answer(std::shared_ptr<Ask> ask, std::string question);

class NativeConsent {
public:
    explicit NativeConsent(std::shared_ptr<Ask> ask) : ask_(std::move(ask)) {}
    boost::asio::awaitable<Decision> ask(ConsentRequest request);

private:
    std::shared_ptr<Ask> ask_;
};

class NativeConfirm {
public:
    explicit NativeConfirm(std::shared_ptr<Ask> ask) : ask_(std::move(ask)) {}
    boost::asio::awaitable<bool> confirm(Sibling sibling);

private:
    std::shared_ptr<Ask> ask_;
};

} // namespace quarn_desktop_lib::vexlo_prompts
