#pragma once
// The save dialog the processor host asks for when it exports a benchmark, answered with the
// path the shell already picked in the gesture: the host's own title, name and filter have no
// effect here.
#include "quarn_processors/host.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quarn_core::wiring::gesture::dialogs {

class Picked final : public quarn_processors::host::HostSaveDialog {
public:
    explicit Picked(std::string path) : path_(std::move(path)) {}
    // The held path, on every call.
    boost::asio::awaitable<std::optional<std::string>>
    show_save_dialog(std::string title, std::string default_name, std::string filter_name,
                     std::vector<std::string> extensions) const override;

private:
    std::string path_;
};

} // namespace quarn_core::wiring::gesture::dialogs
