#include "quarn_storage/agent_switches.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/read_file.hpp"

namespace quarn_storage {

namespace {

// Small documents only: a switch file larger than this is not one of ours.
constexpr std::size_t kMaxSwitchFile = 4096;

template <class Record> std::optional<Record> read_switch(const std::filesystem::path& file) {
    auto text = quarn_storage::read_document(file, kMaxSwitchFile);
    if (!text) return std::nullopt;
    auto record = quarn_json::from_text<Record>(*text);
    if (!record) return std::nullopt;
    return std::move(*record);
}

template <class Record>
boost::asio::awaitable<std::expected<void, std::string>> write_switch(std::filesystem::path file,
                                                                      const Record& record) {
    auto text = quarn_json::to_string_pretty(quarn_json::to_value(record));
    // Synced with its folder: a switch turned off must not come back on after a power cut.
    auto options =
        quarn_storage::atomic::AtomicOptions::from(quarn_storage::atomic::TmpName::Unique);
    auto op = quarn_storage::atomic::write_atomic(std::move(file), std::move(text), options);
    auto written = co_await std::move(op);
    if (!written) co_return std::unexpected("write_failed: " + written.error().message());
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
