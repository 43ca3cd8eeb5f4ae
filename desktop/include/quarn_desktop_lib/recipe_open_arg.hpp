#pragma once
// Recipe files (".quarn-recipe") named on the command line, handed over by a second launch or
// dropped on the main window: read once, at most 256 KiB of UTF-8, and delivered to the page as
// text or as a refusal message. The page is told with "recipe:open" and takes the delivery with
// the command "recipe_open_take".
#include "quarn_json/value.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vexlo_shell {
class Application;
}

namespace quarn_desktop_lib::recipe_open_arg {

inline constexpr std::size_t kMaxBytes = 262144;
inline constexpr std::string_view kCouldNotRead = "Quarn could not read that recipe file.";
inline constexpr std::string_view kTooLarge =
    "That recipe file is larger than 256 KB, so Quarn did not open it.";
inline constexpr std::string_view kOneAtATime = "Drop one .quarn-recipe file at a time.";

// The extension after the final component's last "." is "quarn-recipe", ignoring ASCII case.
bool is_recipe_name(const std::filesystem::path& path);

struct Delivery {
    enum class Kind { File, Refused };
    Kind kind = Kind::Refused;
    std::string text; // the file's content, or the message
    static Delivery file(std::string content) { return {Kind::File, std::move(content)}; }
    static Delivery refused(std::string_view message) {
        return {Kind::Refused, std::string(message)};
    }
    // {"kind":"file","text":…} or {"kind":"refused","message":…}
    quarn_json::Value to_value() const;
    friend bool operator==(const Delivery&, const Delivery&) = default;
};

// The first argument after the program that does not start with "-", joined to `cwd` when
// relative, names a recipe file and is an existing regular file.
std::optional<std::filesystem::path> find(const std::vector<std::string>& args,
                                          const std::optional<std::filesystem::path>& cwd);

Delivery read(const std::filesystem::path& path);

// Stores the delivery in the holder (when registered) and tells the page "recipe:open".
void deliver(vexlo_shell::Application& app, const Delivery& delivery);

// Start-up: the holder, filled from this process's own arguments (not announced).
void register_pending(vexlo_shell::Application& app, const std::vector<std::string>& args);

void second_instance(vexlo_shell::Application& app, const std::vector<std::string>& args,
                     const std::string& cwd);

// A drag event of the main window as the recipe handling sees it: true when consumed.
enum class DragPhase { Entered, Over, Left, Dropped };
bool take_drop(vexlo_shell::Application& app, DragPhase phase,
               const std::vector<std::string>& paths);

} // namespace quarn_desktop_lib::recipe_open_arg
