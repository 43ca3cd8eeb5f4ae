#include "quarn_sidecar/leftovers.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_storage/document.hpp"
#include "quarn_storage/ids.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_storage/tree.hpp"

#include <signal.h>
#include <unistd.h>

#include <set>

namespace quarn_sidecar::leftovers {
namespace {

constexpr std::size_t kRecordBound = 64 * 1024;

bool valid_mark(std::string_view mark) {
    if (mark.size() != 36) return false;
    for (char c : mark)
        if (!quarn_json::ascii::is_lower_hex_digit(c) && c != '-') return false;
    return true;
}

namespace document = quarn_storage::document;

// The record, kept by the profile's one document protocol: read under its bound as a regular
// file through no link in its own place (any text is its own: lines that are no mark are passed
// over), its temporaries swept at its first open, replaced durably under a unique temporary.
document::Spec record_spec(const std::filesystem::path& record) {
    auto spec =
        document::Spec::of(record, kRecordBound, "sidecar record", "quarn_sidecar::leftovers");
    spec.follow_links = false;
    return spec;
}

// The record's text. Every start needs the record to hold its own mark, so one over the bound or
// something that is no file (a folder, a link, a pipe, a device) in its place is set aside unread
// rather than leaving every later start without a record; one that cannot be read for another
// reason stays.
std::string read_record(document::File& file) {
    document::Text text = file.read();
    const bool not_a_file = document::no_file_in_place(text);
    if (text.state == document::State::TooLarge || not_a_file) {
        (void)file.set_aside(not_a_file ? "not a regular file" : "larger than any sidecar record");
        return {};
    }
    (void)file.settle(text, document::Accepted{});
    return text.state == document::State::Read ? std::move(text.bytes) : std::string();
}

// The environment block of a process, when this process may read it.
std::string environment_of(const std::string& pid) {
    auto text = quarn_storage::read_whole_file("/proc/" + pid + "/environ");
    if (!text) return {};
    return std::move(*text);
}

} // namespace

const std::string& own_mark() {
    static const std::string mark = quarn_storage::ids::uuid_v4();
    return mark;
}

std::vector<pid_t> carrying(std::string_view mark) {
    std::vector<pid_t> out;
    const std::string entry = std::string(kMarkVariable) + "=" + std::string(mark);
    const pid_t self = ::getpid();
    for (const auto& d : quarn_storage::tree::list("/proc").entries) {
        const std::string& name = d.name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == self) continue;
        const std::string env = environment_of(name);
        // Whole entries only: the block is NUL-separated.
        for (std::size_t at = 0; at < env.size();) {
            const std::size_t end = env.find('\0', at);
            const std::string_view one =
                std::string_view(env).substr(at, end == std::string::npos ? end : end - at);
            if (one == entry) {
                out.push_back(pid);
                break;
            }
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    return out;
}

void end_leftovers(const std::filesystem::path& record) {
    document::File file(record_spec(record));
    const std::string text = read_record(file);
    std::set<std::string> marks;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        if (valid_mark(line) && line != own_mark()) marks.insert(line);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    for (const auto& mark : marks)
        for (pid_t pid : carrying(mark))
            ::kill(pid, SIGKILL);
    // A failed write leaves this process's sidecars to their parent-death signal alone.
    (void)file.write(own_mark() + "\n");
}

} // namespace quarn_sidecar::leftovers
