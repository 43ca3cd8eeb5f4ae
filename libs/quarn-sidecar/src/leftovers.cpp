#include "quarn_sidecar/leftovers.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_storage/atomic/sweep_once.hpp"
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

// The whole file, up to the bound, without following a link; empty when anything is amiss.
std::string read_record(const std::filesystem::path& record) {
    auto text = quarn_storage::read_document(record, kRecordBound,
                                             {.regular_only = true, .follow_links = false});
    if (!text) return {};
    return std::move(*text);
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
    // A rewrite of the record that died left its temporary.
    quarn_storage::atomic::sweep_temporaries_once(record);
    const std::string text = read_record(record);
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
    std::error_code ec;
    std::filesystem::create_directories(record.parent_path(), ec);
    (void)quarn_storage::atomic::blocking::write_atomic_blocking(
        record, own_mark() + "\n", quarn_storage::atomic::TmpName::Unique);
}

} // namespace quarn_sidecar::leftovers
