#pragma once
// The page's file dialog options ("dialog_open", "dialog_save") and the dialog they make.
#include "vexlo_shell/application.hpp"

#include "quarn_json/codec.hpp"

namespace vexlo_shell::dialog {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
    static constexpr std::string_view json_name = "FileFilter";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("name", &FileFilter::name),
                                  field("extensions", &FileFilter::extensions)};
    }
};

struct DialogOptions {
    std::optional<std::string> title;
    std::optional<std::string> defaultPath;
    std::vector<FileFilter> filters;
    bool directory = false;
    bool multiple = false;
    static constexpr std::string_view json_name = "DialogOptions";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("title", &DialogOptions::title),
                                  field("defaultPath", &DialogOptions::defaultPath),
                                  field("filters", &DialogOptions::filters).defaulted(),
                                  field("directory", &DialogOptions::directory).defaulted(),
                                  field("multiple", &DialogOptions::multiple).defaulted()};
    }
};

// Title and filters only; the caller decides what the default path means and which chooser.
Application::FileDialog file_dialog(const DialogOptions& options);

} // namespace vexlo_shell::dialog
