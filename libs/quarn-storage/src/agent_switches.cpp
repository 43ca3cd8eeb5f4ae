#include "quarn_storage/agent_switches.hpp"

#include "quarn_storage/atomic.hpp"
#include "quarn_storage/document.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_json/codec.hpp"

namespace quarn_storage {

namespace {

// Small documents only: a switch file larger than this is not one of ours.
constexpr std::size_t kMaxSwitchFile = 4096;

template <class Record> document::Verdict<Record> parse_switch(std::string_view text) {
    auto record = quarn_json::from_text<Record>(text);
    if (!record) return document::Unparsable{record.error().display()};
    return std::move(*record);
}

document::Spec switch_spec(const std::filesystem::path& file) {
    auto spec = document::Spec::of(file, kMaxSwitchFile, file.filename().string(),
                                   "quarn_storage::agent_switches");
    // Reading a switch never moves its file: a damaged one goes aside when a write replaces it.
    spec.set_aside = document::SetAsideWhen::BeforeWrite;
    // The folder is the data folder, made by the Core's start: none is made here.
    spec.create_folders = false;
    return spec;
}

template <class Record> std::optional<Record> read_switch(const std::filesystem::path& file) {
    document::File doc(switch_spec(file));
    return doc.open<Record>(parse_switch<Record>).doc;
}

template <class Record>
boost::asio::awaitable<std::expected<void, std::string>> write_switch(std::filesystem::path file,
                                                                      const Record& record) {
    // Synced with its folder: a switch turned off must not come back on after a power cut.
    auto work = [file = std::move(file), value = quarn_json::to_value(record)] {
        document::File doc(switch_spec(file));
        (void)doc.open<Record>(parse_switch<Record>);
        return doc.write(value, {.indent = 2});
    };
    auto op = quarn_async::run_blocking(std::move(work));
    auto written = co_await std::move(op);
    if (!written) {
        const document::WriteError& e = written.error();
        co_return std::unexpected("write_failed: " + (e.kind == document::WriteError::Kind::Io
                                                          ? e.error.message()
                                                          : e.display()));
    }
    co_return std::expected<void, std::string>{};
}

} // namespace

namespace agent_policy {

std::filesystem::path policy_file(const std::filesystem::path& data_dir) {
    return data_dir / "agent-policy.json";
}

boost::asio::awaitable<std::expected<void, std::string>>
write_policy(std::filesystem::path data_dir, quarn_contract::agent::AgentPolicy policy) {
    auto op = write_switch(policy_file(data_dir), policy);
    co_return co_await std::move(op);
}

void sweep_temporaries(const std::filesystem::path& data_dir) {
    quarn_storage::atomic::sweep_temporaries(policy_file(data_dir));
}

bool read_policy(const std::filesystem::path& data_dir) {
    auto record = read_switch<quarn_contract::agent::AgentPolicy>(policy_file(data_dir));
    return record && record->write_tools;
}

} // namespace agent_policy

namespace agent_connections {

std::filesystem::path connections_file(const std::filesystem::path& data_dir) {
    return data_dir / "agent-connections.json";
}

void sweep_temporaries(const std::filesystem::path& data_dir) {
    quarn_storage::atomic::sweep_temporaries(connections_file(data_dir));
}

bool read_connections(const std::filesystem::path& data_dir) {
    auto record = read_switch<quarn_contract::agent::AgentConnections>(connections_file(data_dir));
    return record && record->enabled;
}

boost::asio::awaitable<std::expected<void, std::string>>
write_connections(std::filesystem::path data_dir, bool enabled) {
    // A local: the operation reads the record when it is awaited.
    const quarn_contract::agent::AgentConnections record{enabled};
    auto op = write_switch(connections_file(data_dir), record);
    co_return co_await std::move(op);
}

} // namespace agent_connections

} // namespace quarn_storage
