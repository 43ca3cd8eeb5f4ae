// The assistance providers' host over its real documents, in a process of its own, for the
// power-cut test of those documents (assistance_test.cpp), which has it kill itself at a step of
// its choosing.
//
//   quarn_assistance_cut_probe <folder> <seed> <kill at> work|check
//
// The folder holds the providers' settings, the old plain keys file and "secrets.json", a secret
// store of this probe's own that outlives it (each change synced, as the system's keyring keeps
// its own). The probe tells which plain keys the keys file holds before anything reads it, starts
// the host (which moves those keys into the secret store), tells what its snapshot shows, then in
// "work" waits for a byte (or the end) on file descriptor 4 and changes the settings and keys at
// random until it dies at step <kill at> (0: never). "check" ends after telling.
//
// Facts, one line each on file descriptor 3:
//   plain <provider>                                  the keys file holds a plain key of it
//   shown <provider> <field> <0|1>                    the start's snapshot (fields: enabled,
//                                                     consented, songIdeas, lyricsAssistance,
//                                                     coverGeneration, key)
//   ready                                             the start is over
//   begin <provider> <field> <0|1> / done <provider> <field> <0|1>
//                                                     a change began / returned
//   synced-file, synced-folder                        what reached the device
#include "quarn_cloud/host.hpp"
#include "quarn_cloud/store.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_test/power_cut.hpp"
#include "quarn_test/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

namespace {

namespace fs = std::filesystem;
namespace cut = quarn_test::power_cut;
namespace cp = quarn_contract::cloud_providers;
namespace sec = quarn_storage::secrets;
using quarn_cloud::store::provider_id;
using quarn_cloud::store::task_name;

// A secret store in one synced document.
class FileSecrets final : public sec::SecretStore {
public:
    explicit FileSecrets(fs::path file) : file_(std::move(file)) {}
    bool available() const override { return true; }
    sec::SecretResult<std::optional<std::string>> get(std::string_view name) const override {
        std::lock_guard lock(mutex_);
        const auto all = read();
        const auto* v = all.if_contains(name);
        if (v == nullptr || !v->is_string()) return std::optional<std::string>{};
        return std::optional<std::string>(std::string(v->get_string()));
    }
    sec::SecretResult<void> set(std::string_view name, std::string_view value) const override {
        std::lock_guard lock(mutex_);
        auto all = read();
        all[name] = value;
        return write(all);
    }
    sec::SecretResult<void> remove(std::string_view name) const override {
        std::lock_guard lock(mutex_);
        auto all = read();
        all.erase(name);
        return write(all);
    }

private:
    quarn_json::Object read() const {
        auto bytes = quarn_storage::read_whole_file(file_);
        if (!bytes) return {};
        auto parsed = quarn_json::parse(*bytes);
        if (!parsed || !parsed->is_object()) return {};
        return parsed->get_object();
    }
    sec::SecretResult<void> write(const quarn_json::Object& all) const {
        auto written = quarn_storage::atomic::blocking::write_atomic_blocking(
            file_, quarn_json::to_string(quarn_json::Value(all)),
            quarn_storage::atomic::AtomicOptions::from(quarn_storage::atomic::TmpName::Unique));
        if (!written) std::_Exit(4); // the test's own store: never expected to fail
        return {};
    }

    fs::path file_;
    mutable std::mutex mutex_;
};

constexpr cp::CloudProviderId kProviders[] = {cp::CloudProviderId::Openrouter,
                                              cp::CloudProviderId::Imagerouter};

std::string bit(bool b) {
    return b ? "1" : "0";
}

void tell_snapshot(const cp::CloudProvidersSnapshot& snapshot) {
    for (const auto& view : snapshot.providers) {
        const std::string p(provider_id(view.id));
        cut::probe::tell("shown " + p + " enabled " + bit(view.enabled));
        cut::probe::tell("shown " + p + " consented " + bit(view.consented));
        cut::probe::tell("shown " + p + " key " + bit(view.has_key));
        for (const auto& [task, on] : view.tasks)
            cut::probe::tell("shown " + p + " " + std::string(task_name(task)) + " " + bit(on));
    }
}

} // namespace

int main(int argc, char** argv) {
    quarn_test::probe_server::serve_if_asked(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <folder> <seed> <kill at> work|check\n", argv[0]);
        return 2;
    }
    const fs::path folder = argv[1];
    std::mt19937 random(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)));
    const auto kill_at = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    const std::string_view mode = argv[4];
    cut::probe::watch(folder, kill_at);

    if (auto bytes = quarn_storage::read_whole_file(folder / "cloud-provider-keys.json"))
        if (auto keys = quarn_json::parse(*bytes); keys && keys->is_object())
            for (auto p : kProviders)
                if (const auto* v = keys->get_object().if_contains(provider_id(p));
                    v && v->is_string() && v->get_string().starts_with("plain:"))
                    cut::probe::tell("plain " + std::string(provider_id(p)));

    auto files = std::make_shared<quarn_cloud::store::FileCloudStore>(folder);
    auto secrets = std::make_shared<FileSecrets>(folder / "secrets.json");
    std::uint64_t now = 1'700'000'000'000;
    quarn_cloud::host::CloudProviderHost host(
        files, secrets, nullptr,
        [] {
            return std::set<cp::CloudProviderId>{kProviders[0], kProviders[1]};
        },
        [&now] { return ++now; });
    auto first = quarn_test::run_awaitable(host.snapshot());
    if (!first) {
        std::fprintf(stderr, "snapshot: %s\n", first.error().display().c_str());
        std::_Exit(1);
    }
    tell_snapshot(*first);
    cut::probe::tell("ready");
    if (mode != "work") std::_Exit(0);
    cut::probe::wait_for_go();
    cut::probe::count_steps();

    for (int i = 0; i < 300; ++i) {
        const auto provider = kProviders[random() % 2];
        const std::string p(provider_id(provider));
        const bool on = random() % 2 == 0;
        std::string field;
        std::function<
            boost::asio::awaitable<quarn_cloud::CloudResult<cp::CloudProvidersSnapshot>>()>
            change;
        switch (random() % 5) {
        case 0:
            field = "enabled";
            change = [&] { return host.set_enabled(provider, on); };
            break;
        case 1:
            field = "consented";
            if (!on) continue; // consent is only ever given
            change = [&] { return host.acknowledge_consent(provider); };
            break;
        case 2: {
            const auto task =
                provider == cp::CloudProviderId::Imagerouter
                    ? cp::CloudTask::CoverGeneration
                    : (random() % 2 ? cp::CloudTask::SongIdeas : cp::CloudTask::LyricsAssistance);
            field = std::string(task_name(task));
            change = [&, task] { return host.set_task(provider, task, on); };
            break;
        }
        default:
            field = "key";
            if (on)
                change = [&] { return host.save_key(provider, "sk-" + std::to_string(i)); };
            else
                change = [&] { return host.remove_key(provider); };
            break;
        }
        const std::string told = p + " " + field + " " + bit(on);
        cut::probe::tell("begin " + told);
        if (auto done = quarn_test::run_awaitable(change())) cut::probe::tell("done " + told);
    }
    std::_Exit(0);
}
