#pragma once
// What the library store's tests share: the real file document with failures switched on by the
// test, a store over it in a temporary folder, and a few records and edits.
#include "support.hpp"

#include "quarn_library/store.hpp"
#include "quarn_test/expected.hpp"

#include <algorithm>
#include <bit>
#include <tuple>

namespace quarn_library::testing::store_support {

using store::LibraryStore;
using store::NewTrack;

struct StoreFixture {
    TempDir dir;
    fs::path root = dir / "tracks";
    fs::path file = root / "library.json";
    std::int64_t now_ms = 1700000000000;
    std::shared_ptr<log::MemoryLog> log = std::make_shared<log::MemoryLog>();
    unsigned char next = 0;
    DocumentWrites writes{file, dir / "seen" / "library.json"};
    std::unique_ptr<LibraryStore> store = make();

    std::unique_ptr<LibraryStore> make(std::uint64_t max_bytes = store::kMaxDocumentBytes) {
        return std::make_unique<LibraryStore>(
            store::StoreDeps{file, [this] { return static_cast<double>(now_ms); },
                             [this](std::size_t n) {
                                 std::vector<unsigned char> out(n);
                                 for (auto& b : out)
                                     b = next++;
                                 return out;
                             },
                             log, max_bytes});
    }
    // Whether library.json was written since the last look.
    bool written() { return writes.written(); }
    // A folder in the place of the document's temporary: every write fails (EISDIR) before it
    // touches the document. Only once the store has read the file (its first read sweeps
    // temporaries).
    void block_writes() { fs::create_directory(fs::path(file.string() + ".tmp")); }
    void unblock_writes() { fs::remove(fs::path(file.string() + ".tmp")); }
    // Every name the damaged document could be set aside under taken (an earlier copy is never
    // replaced): setting it aside fails.
    void take_set_aside_names() {
        fs::create_directories(root);
        const fs::path taken = dir / "taken";
        write_file(taken, "");
        const std::string stem = "library.json." + std::to_string(now_ms);
        fs::create_hard_link(taken, root / (stem + ".corrupt"));
        for (int i = 1; i <= 10000; ++i)
            fs::create_hard_link(taken, root / (stem + "-" + std::to_string(i) + ".corrupt"));
    }
    NewTrack track(std::string prompt, std::optional<double> created = {}) {
        NewTrack t;
        t.prompt = std::move(prompt);
        t.file_path = "/x/audio.wav";
        t.format = "wav";
        if (created) t.created_at = quarn_json::Finite::or_zero(*created);
        return t;
    }
    store::TrackRecord add(NewTrack t) {
        auto r = run_awaitable(store->add(std::move(t)));
        EXPECT_OK(r);
        return *r;
    }
    std::vector<std::string> listed_ids() {
        auto all = run_awaitable(store->list());
        EXPECT_TRUE(all);
        std::vector<std::string> out;
        for (auto& t : *all)
            out.push_back(t.id);
        return out;
    }
};

constexpr const char* kTrack =
    R"({"id":"%","createdAt":%T,"updatedAt":1,"name":"n","prompt":"p","filePath":"f","format":"wav","rating":0,"tags":[]})";

inline std::string track_json(std::string id, double created) {
    std::string s = kTrack;
    s.replace(s.find("%T"), 2, quarn_json::js_number_to_string(created));
    s.replace(s.find('%'), 1, id);
    return s;
}

// Renames the first track with the id and reports the outcome the test asks for.
struct Rename {
    std::string id;
    std::string name;
    enum { Keep, Refuse, Unchanged, Throw } outcome = Keep;

    error::Result<store::Change<error::Unit>> operator()(store::LibraryData& doc) const {
        auto t = store::must_get(std::span<store::TrackRecord>(doc.tracks), id);
        if (!t) return std::unexpected(t.error());
        (*t)->name = name;
        if (outcome == Refuse) return error::fail("refused");
        if (outcome == Throw) throw std::runtime_error("thrown");
        return store::Change<error::Unit>{error::Unit{}, outcome == Keep};
    }
};

inline std::string name_of(LibraryStore& s, const std::string& id) {
    auto t = run_awaitable(s.get(id));
    EXPECT_TRUE(t && *t);
    return t && *t ? (**t).name : std::string();
}

// Sameness bit for bit: numbers by their bits, free-form values of the same kinds with their
// members in the same order.
inline bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

inline bool same_bits(const std::optional<double>& a, const std::optional<double>& b) {
    return a.has_value() == b.has_value() && (!a || same_bits(*a, *b));
}

inline bool same_value(const json::Json& a, const json::Json& b) {
    if (a.kind() != b.kind()) return false;
    if (a.is_double()) return same_bits(a.get_double(), b.get_double());
    if (a.is_array()) {
        const auto &x = a.get_array(), &y = b.get_array();
        return std::equal(x.begin(), x.end(), y.begin(), y.end(), same_value);
    }
    if (a.is_object()) {
        const auto &x = a.get_object(), &y = b.get_object();
        return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const auto& m, const auto& n) {
            return m.key() == n.key() && same_value(m.value(), n.value());
        });
    }
    return a == b;
}

inline bool same_value(const std::optional<json::Json>& a, const std::optional<json::Json>& b) {
    return a.has_value() == b.has_value() && (!a || same_value(*a, *b));
}

inline void expect_same_record(const store::TrackRecord& got, const store::TrackRecord& want) {
    SCOPED_TRACE(want.id);
    EXPECT_EQ(got.id, want.id);
    EXPECT_TRUE(same_bits(got.created_at.value(), want.created_at.value()));
    EXPECT_TRUE(same_bits(got.updated_at.value(), want.updated_at.value()));
    EXPECT_EQ(
        std::tie(got.name, got.prompt, got.lyrics, got.file_path, got.format, got.preset),
        std::tie(want.name, want.prompt, want.lyrics, want.file_path, want.format, want.preset));
    EXPECT_EQ(std::tie(got.engine_plugin_id, got.engine_plugin_version, got.generation_job_id,
                       got.tags, got.cover_path, got.folder_id),
              std::tie(want.engine_plugin_id, want.engine_plugin_version, want.generation_job_id,
                       want.tags, want.cover_path, want.folder_id));
    EXPECT_TRUE(same_bits(got.requested_duration_sec, want.requested_duration_sec));
    EXPECT_TRUE(same_bits(got.duration_sec, want.duration_sec));
    EXPECT_TRUE(same_bits(got.seed, want.seed));
    EXPECT_TRUE(same_bits(got.rating.value(), want.rating.value()));
    EXPECT_TRUE(same_bits(got.trashed_at, want.trashed_at));
    EXPECT_TRUE(same_value(got.audio, want.audio));
    EXPECT_TRUE(same_value(got.config, want.config));
    EXPECT_TRUE(same_value(json::Json(got.extra), json::Json(want.extra)));
    ASSERT_EQ(got.lineage.has_value(), want.lineage.has_value());
    if (!want.lineage) return;
    const auto &g = *got.lineage, &w = *want.lineage;
    EXPECT_EQ(std::tie(g.parent_id, g.operation, g.source_sha256, g.parent_removed),
              std::tie(w.parent_id, w.operation, w.source_sha256, w.parent_removed));
    ASSERT_EQ(g.region.has_value(), w.region.has_value());
    if (w.region) {
        EXPECT_TRUE(same_bits(g.region->start_sec, w.region->start_sec));
        EXPECT_TRUE(same_bits(g.region->end_sec, w.region->end_sec));
    }
    EXPECT_TRUE(same_bits(g.strength, w.strength));
    EXPECT_TRUE(same_value(g.request, w.request));
}

} // namespace quarn_library::testing::store_support
