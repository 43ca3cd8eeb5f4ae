#pragma once
// The specs the broker attaches to a planned gesture, the checks the shell applies before it acts,
// and the performer interface that does the native work of a checked gesture.
#include "vexlo_shell/gesture/gesture.hpp"

#include "quarn_json/codec.hpp"

#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace vexlo_shell::gesture::spec {

struct Filter {
    std::string name;
    std::vector<std::string> extensions;
    static constexpr std::string_view json_name = "Filter";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("name", &Filter::name),
                                  field("extensions", &Filter::extensions)};
    }
    friend bool operator==(const Filter&, const Filter&) = default;
};

struct DialogSpec {
    std::optional<std::string> title;
    std::optional<std::string> button; // carried, not applied by the file dialogs
    std::vector<Filter> filters;
    std::optional<std::string> defaultName;
    bool mayCreate = false;
    static constexpr std::string_view json_name = "DialogSpec";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("title", &DialogSpec::title),
                                  field("button", &DialogSpec::button),
                                  field("filters", &DialogSpec::filters).defaulted(),
                                  field("defaultName", &DialogSpec::defaultName),
                                  field("mayCreate", &DialogSpec::mayCreate).defaulted()};
    }
    friend bool operator==(const DialogSpec&, const DialogSpec&) = default;
};

struct ConfirmSpec {
    std::string title;
    std::string message;
    std::optional<std::string> detail;
    std::vector<std::string> buttons; // [cancel label, accept label]
    bool secure = false;
    static constexpr std::string_view json_name = "ConfirmSpec";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("title", &ConfirmSpec::title).defaulted(),
                                  field("message", &ConfirmSpec::message).defaulted(),
                                  field("detail", &ConfirmSpec::detail),
                                  field("buttons", &ConfirmSpec::buttons).defaulted(),
                                  field("secure", &ConfirmSpec::secure).defaulted()};
    }
    // The message, then "\n\n" and the detail when there is a non-empty one.
    std::string text() const;
    const std::string& cancel_label() const { return buttons.at(0); }
    const std::string& accept_label() const { return buttons.at(1); }
    friend bool operator==(const ConfirmSpec&, const ConfirmSpec&) = default;
};

struct PickFolder {
    DialogSpec dialog;
};
struct PickFile {
    DialogSpec dialog;
};
struct SaveFile {
    DialogSpec dialog;
};
struct Confirm {
    ConfirmSpec confirm;
};
struct Reveal {
    std::string path;
};
struct OpenUrl {
    std::string url;
};
struct Relaunch {};
struct Drag {
    std::string path;
};
// A gesture that passed the shell's checks.
using Gesture =
    std::variant<PickFolder, PickFile, SaveFile, Confirm, Reveal, OpenUrl, Relaunch, Drag>;

// Checks a planned spec by its kind: the checked gesture, or the refusal text.
std::expected<Gesture, std::string> check(Kind kind, const quarn_json::Value& spec);

// The path rule of reveal and drag: the refusal text, or nothing when the path may be used.
std::optional<std::string> path_refusal(std::string_view path);

class GesturePerformer {
public:
    virtual ~GesturePerformer() = default;
    virtual Report perform(const Gesture& gesture) = 0;
};

} // namespace vexlo_shell::gesture::spec
