#include "quarn_stems/store.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_log/log.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/document/held.hpp"

#include <algorithm>

namespace quarn_stems::store {

namespace {

namespace document = quarn_storage::document;

constexpr std::string_view kLogTarget = "quarn_stems::store";
constexpr std::string_view kKind = "stem job store";
// 200 jobs are far below this; a larger file is not a document this store wrote.
constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;

// The texts of the elements of the root's (last) "jobs" array. Job objects are parsed one by one
// so that a key given twice in one of them drops that job alone.
std::vector<std::string_view> job_texts(std::string_view text) {
    std::vector<std::string_view> out;
    quarn_json::TextIn in(text);
    if (!in.begin_object()) return out;
    while (true) {
        auto key = in.next_key();
        if (!key || !*key) break;
        const bool jobs = **key == "jobs";
        auto kind = in.peek();
        if (!kind) break;
        if (!jobs || *kind != quarn_json::Kind::Array) {
            if (!in.skip()) break;
            continue;
        }
        out.clear();
        if (!in.begin_array()) break;
        while (true) {
            auto more = in.next_element();
            if (!more || !*more) break;
            auto raw = in.raw();
            if (!raw) break;
            out.push_back(*raw);
        }
    }
    return out;
}

std::optional<Document> parse_document(std::string_view text) {
    auto parsed = quarn_json::parse(text, {.duplicates = quarn_json::DuplicateKeys::LastWins});
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& root = parsed->get_object();
    const auto* version = root.if_contains("version");
    const auto number = version ? quarn_json::number_as_double(*version) : std::nullopt;
    if (!number || *number != 1.0) return std::nullopt;
    const auto* jobs = root.if_contains("jobs");
    if (!jobs || !jobs->is_array()) return std::nullopt;

    Document doc;
    auto texts = job_texts(text);
    if (texts.size() > kMaxJobs) texts.erase(texts.begin(), texts.end() - kMaxJobs);
    for (const auto job_text : texts) {
        auto value = quarn_json::parse(job_text);
        if (!value || !value->is_object()) continue;
        auto entry = Entry::load(value->get_object());
        if (entry) doc.jobs.push_back(std::move(*entry));
    }
    doc.settings = settings_of(root.if_contains("settings"));
    return doc;
}

document::Verdict<Document> judge(std::string_view text) {
    if (!quarn_json::utf8::is_valid(text)) return document::Unparsable{"not UTF-8"};
    if (auto doc = parse_document(text)) return std::move(*doc);
    return document::Unparsable{"not a stem job store of version 1"};
}

document::Spec spec_of(std::filesystem::path path) {
    // One writer at a time (the write lock). Synced: after a power cut a job that was recorded
    // does not run again.
    auto spec = document::Spec::of(std::move(path), kMaxFileBytes, std::string(kKind),
                                   std::string(kLogTarget))
                    .sole_writer();
    spec.version = document::Version{1};
    return spec;
}

quarn_json::Value settings_wire(const StemSettings& settings) {
    quarn_json::Object out;
    out["backend"] = quarn_json::tag_of(settings.backend);
    if (settings.default_provider) out["defaultProvider"] = *settings.default_provider;
    return out;
}

} // namespace

StemJobView StemJob::view() const {
    StemJobView v;
    v.id = id;
    v.track_id = track_id;
    v.provider_id = provider_id;
    v.provider_name = provider_name;
    v.backend = backend;
    v.status = status;
    v.progress = progress;
    v.stage = stage;
    v.running_on = running_on;
    v.notice = notice;
    v.error = error;
    v.created_at = created_at;
    v.updated_at = updated_at;
    return v;
}

StemSettings settings_of(const quarn_json::Value* value) {
    StemSettings out;
    if (!value || !value->is_object()) return out;
    const auto& object = value->get_object();
    if (const auto* backend = object.if_contains("backend"); backend && backend->is_string()) {
        const std::string_view word(backend->get_string());
        if (word == "gpu") out.backend = StemBackend::Gpu;
        if (word == "cpu") out.backend = StemBackend::Cpu;
    }
    if (const auto* provider = object.if_contains("defaultProvider");
        provider && provider->is_string() && !provider->get_string().empty())
        out.default_provider = std::string(provider->get_string());
    return out;
}

// The stored document as the held document keeps it: parsed by `judge`, written in the job
// order with two spaces a level. A file out of reach holds the empty document and the File
// refuses every change, with the texts of quarn_storage::document::refusal.
struct StemCodec {
    using Doc = Document;
    using Error = StemError;
    document::Verdict<Doc> parse(std::string_view text) const { return judge(text); }
    std::string serialize(const Doc& doc) const {
        quarn_json::Object root;
        root["version"] = 1;
        root["settings"] = settings_wire(doc.settings);
        quarn_json::Array jobs;
        jobs.reserve(doc.jobs.size());
        for (const auto& entry : doc.jobs)
            jobs.emplace_back(entry.map);
        root["jobs"] = std::move(jobs);
        return quarn_storage::ordered::stringify(root, 2);
    }
    std::optional<Error> unusable(const document::Found&) const { return std::nullopt; }
    Error failed(const document::WriteError& e) const {
        quarn_log::warn(kLogTarget, "stem job store could not be written",
                        {{"error", quarn_json::Value(e.display())}});
        if (e.kind == document::WriteError::Kind::Io) return StemError::io(e.error);
        if (e.kind == document::WriteError::Kind::Refused)
            if (auto why = document::refusal(e.found, kKind)) return StemError::msg(*why);
        return StemError::msg(e.display());
    }
};

struct StemStore::Inner {
    explicit Inner(std::filesystem::path path) : held(spec_of(std::move(path)), StemCodec{}) {}

    document::HeldDocument<StemCodec> held;

    // `answer` on the held document, or on the empty one before the load.
    template <class F> auto read(F&& answer) const {
        auto held_answer = held.read(answer);
        return held_answer ? std::move(*held_answer) : answer(Document{});
    }

    // `edit` (Document& -> void) on a copy, written, then held.
    template <class F> boost::asio::awaitable<StemResult<void>> change(F edit) {
        auto apply = [&edit](Document& doc) -> StemResult<document::Change<bool>> {
            edit(doc);
            return document::Change<bool>{true, true};
        };
        auto changed = co_await held.mutate<bool>(apply);
        if (!changed) co_return std::unexpected(std::move(changed.error()));
        co_return StemResult<void>{};
    }
};

StemStore::StemStore(std::filesystem::path path)
    : inner_(std::make_shared<Inner>(std::move(path))) {}

StemStore::~StemStore() = default;

const std::filesystem::path& StemStore::path() const noexcept {
    return inner_->held.path();
}

boost::asio::awaitable<void> StemStore::load() {
    auto inner = inner_;
    auto look = [](Document&) -> StemResult<document::Change<bool>> {
        return document::Change<bool>{true, false};
    };
    (void)co_await inner->held.mutate<bool>(look);
}

document::State StemStore::load_outcome() const {
    return inner_->held.found().state;
}

std::optional<StemJob> StemStore::job(std::string_view track_id) const {
    return inner_->read([track_id](const Document& doc) -> std::optional<StemJob> {
        for (auto it = doc.jobs.rbegin(); it != doc.jobs.rend(); ++it)
            if (it->value.track_id == track_id) return it->value;
        return std::nullopt;
    });
}

std::vector<StemJob> StemStore::jobs() const {
    return inner_->read([](const Document& doc) {
        std::vector<StemJob> out;
        out.reserve(doc.jobs.size());
        for (const auto& entry : doc.jobs)
            out.push_back(entry.value);
        return out;
    });
}

StemSettings StemStore::settings() const {
    return inner_->read([](const Document& doc) { return doc.settings; });
}

std::string StemStore::snapshot() const {
    return inner_->read([](const Document& doc) { return StemCodec{}.serialize(doc); });
}

boost::asio::awaitable<StemResult<void>> StemStore::save_job(StemJob job) {
    auto edit = [job = std::move(job)](Document& doc) mutable {
        auto& jobs = doc.jobs;
        quarn_json::Object map;
        for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
            if (it->value.id == job.id) {
                map = it->map;
                break;
            }
        }
        std::erase_if(jobs, [&](const Entry& e) { return e.value.id == job.id; });
        Entry entry{std::move(map), std::move(job)};
        (void)entry.to_map(); // cannot fail for a job, and the entry is kept either way
        jobs.push_back(std::move(entry));
        if (jobs.size() > kMaxJobs) jobs.erase(jobs.begin(), jobs.end() - kMaxJobs);
    };
    auto inner = inner_;
    co_return co_await inner->change(std::move(edit));
}

boost::asio::awaitable<StemResult<void>> StemStore::set_settings(SettingsPatch patch) {
    auto edit = [patch = std::move(patch)](Document& doc) {
        auto& settings = doc.settings;
        if (patch.backend) settings.backend = *patch.backend;
        if (patch.default_provider) {
            if (patch.default_provider->empty())
                settings.default_provider.reset();
            else
                settings.default_provider = *patch.default_provider;
        }
    };
    auto inner = inner_;
    co_return co_await inner->change(std::move(edit));
}

boost::asio::awaitable<StemResult<void>> StemStore::remove_track(std::string track_id) {
    auto edit = [track_id = std::move(track_id)](Document& doc) {
        std::erase_if(doc.jobs, [&](const Entry& e) { return e.value.track_id == track_id; });
    };
    auto inner = inner_;
    co_return co_await inner->change(std::move(edit));
}

} // namespace quarn_stems::store
