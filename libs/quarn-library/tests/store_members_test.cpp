// Every member of a stored track record: a change of any one is seen, written and put back bit for
// bit.
#include "store_support.hpp"

#include "quarn_library/identity.hpp"
#include "quarn_library/store.hpp"
#include "quarn_test/expected.hpp"

#include <bit>
#include <tuple>

namespace store_members_test {

namespace {

using namespace quarn_library;
using namespace quarn_library::testing;
using namespace quarn_library::testing::store_support;
using store::LibraryStore;
using store::NewTrack;

// The members of a stored record as its field list names them (and `extra`, for a record that
// keeps the members the list does not name), each reached from a track, for tests that must
// cover every member whatever the record holds.
template <class T>
concept ListedRecord = requires {
    T::json_fields();
};

template <class M> using MemberOf = std::function<M&(store::TrackRecord&)>;

struct Variation {
    std::string what;
    std::function<void(store::TrackRecord&)> apply;
};
using Variations = std::vector<Variation>;

// Declared first: each finds the others for the members it holds.
template <class T>
void add_variations(const std::string& what, MemberOf<std::vector<T>> at, Variations& out);
template <class T>
void add_variations(const std::string& what, MemberOf<std::optional<T>> at, Variations& out);
template <ListedRecord R>
void add_variations(const std::string& what, MemberOf<R> at, Variations& out);
template <class T> bool same_member(const std::optional<T>& a, const std::optional<T>& b);
template <class T> bool same_member(const std::vector<T>& a, const std::vector<T>& b);
template <ListedRecord R> bool same_member(const R& a, const R& b);

double sign_flipped(double d) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(d) ^ (std::uint64_t{1} << 63));
}

// Another value of the same member: a number of the other integer kind, a double of the other
// sign (a zero turns into a negative zero, which writes as the same text), or a change deep
// inside a list or an object.
void vary(json::Json& v) {
    switch (v.kind()) {
    case boost::json::kind::null:
        v = false;
        return;
    case boost::json::kind::bool_:
        v = !v.get_bool();
        return;
    case boost::json::kind::int64:
        if (v.get_int64() >= 0)
            v = static_cast<std::uint64_t>(v.get_int64());
        else
            v = static_cast<double>(v.get_int64());
        return;
    case boost::json::kind::uint64:
        v = static_cast<double>(v.get_uint64());
        return;
    case boost::json::kind::double_:
        v = sign_flipped(v.get_double());
        return;
    case boost::json::kind::string:
        v.get_string().append("~");
        return;
    case boost::json::kind::array:
        if (v.get_array().empty())
            v.get_array().emplace_back(nullptr);
        else
            vary(v.get_array().front());
        return;
    case boost::json::kind::object:
        if (v.get_object().empty())
            v.get_object().emplace("~", nullptr);
        else
            vary(v.get_object().begin()->value());
        return;
    }
}

void add_variations(const std::string& what, MemberOf<std::string> at, Variations& out) {
    out.push_back({what, [at](store::TrackRecord& t) { at(t) += "~"; }});
}
void add_variations(const std::string& what, MemberOf<bool> at, Variations& out) {
    out.push_back({what, [at](store::TrackRecord& t) { at(t) = !at(t); }});
}
void add_variations(const std::string& what, MemberOf<double> at, Variations& out) {
    out.push_back({what, [at](store::TrackRecord& t) { at(t) = sign_flipped(at(t)); }});
}
void add_variations(const std::string& what, MemberOf<quarn_json::Finite> at, Variations& out) {
    out.push_back({what, [at](store::TrackRecord& t) {
                       at(t) = *quarn_json::Finite::make(sign_flipped(at(t).value()));
                   }});
}
void add_variations(const std::string& what, MemberOf<json::JsonMap> at, Variations& out) {
    out.push_back({what + " (a member changed)",
                   [at](store::TrackRecord& t) { vary(at(t).begin()->value()); }});
    out.push_back(
        {what + " (a member more)", [at](store::TrackRecord& t) { at(t).emplace("~", 0); }});
    out.push_back({what + " (members reordered)", [at](store::TrackRecord& t) {
                       json::JsonMap& o = at(t);
                       json::JsonMap reordered;
                       for (auto it = o.end(); it != o.begin();) {
                           --it;
                           reordered.emplace(it->key(), it->value());
                       }
                       o = std::move(reordered);
                   }});
}
void add_variations(const std::string& what, MemberOf<json::Json> at, Variations& out) {
    out.push_back({what, [at](store::TrackRecord& t) { vary(at(t)); }});
    out.push_back({what + " (another kind)", [at](store::TrackRecord& t) { at(t) = "~"; }});
    add_variations(what, MemberOf<json::JsonMap>([at](store::TrackRecord& t) -> json::JsonMap& {
                       return at(t).as_object();
                   }),
                   out);
}
template <class T>
void add_variations(const std::string& what, MemberOf<std::vector<T>> at, Variations& out) {
    out.push_back(
        {what + " (an item more)", [at](store::TrackRecord& t) { at(t).emplace_back(); }});
    add_variations(what + "[0]",
                   MemberOf<T>([at](store::TrackRecord& t) -> T& { return at(t).front(); }), out);
}
template <class T>
void add_variations(const std::string& what, MemberOf<std::optional<T>> at, Variations& out) {
    out.push_back({what + " (absent)", [at](store::TrackRecord& t) { at(t).reset(); }});
    add_variations(what, MemberOf<T>([at](store::TrackRecord& t) -> T& { return *at(t); }), out);
}
template <ListedRecord R>
void add_variations(const std::string& what, MemberOf<R> at, Variations& out) {
    auto each = [&](const auto& field) {
        using M = typename std::remove_cvref_t<decltype(field)>::member_type;
        add_variations(
            what + "." + std::string(field.key),
            MemberOf<M>([at, p = field.member](store::TrackRecord& t) -> M& { return at(t).*p; }),
            out);
    };
    quarn_json::apply([&each](const auto&... field) { (each(field), ...); }, R::json_fields());
    if constexpr (quarn_json::unknown_policy<R>() == quarn_json::Unknown::Keep)
        add_variations(what + ".extra",
                       MemberOf<json::JsonMap>(
                           [at](store::TrackRecord& t) -> json::JsonMap& { return at(t).extra; }),
                       out);
}

// Sameness bit for bit, member by member as the field lists name them.
bool same_member(const std::string& a, const std::string& b) {
    return a == b;
}
bool same_member(bool a, bool b) {
    return a == b;
}
bool same_member(double a, double b) {
    return same_bits(a, b);
}
bool same_member(const quarn_json::Finite& a, const quarn_json::Finite& b) {
    return same_bits(a.value(), b.value());
}
bool same_member(const json::Json& a, const json::Json& b) {
    return same_value(a, b);
}
bool same_member(const json::JsonMap& a, const json::JsonMap& b) {
    return same_value(json::Json(a), json::Json(b));
}
template <class T> bool same_member(const std::optional<T>& a, const std::optional<T>& b) {
    return a.has_value() == b.has_value() && (!a || same_member(*a, *b));
}
template <class T> bool same_member(const std::vector<T>& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const T& x, const T& y) { return same_member(x, y); });
}
template <ListedRecord R> bool same_member(const R& a, const R& b) {
    bool same = quarn_json::apply(
        [&](const auto&... field) {
            return (same_member(a.*field.member, b.*field.member) && ...);
        },
        R::json_fields());
    if constexpr (quarn_json::unknown_policy<R>() == quarn_json::Unknown::Keep)
        same = same && same_member(a.extra, b.extra);
    return same;
}

// A track with every member present, in the form a document reads back to (numbers of free-form
// members in canonical form), and a folder its folderId names.
store::LibraryData document_with_every_member() {
    store::LibraryData doc;
    folders::FolderRecord folder;
    folder.id = "F";
    folder.name = "Folder";
    doc.folders.push_back(folder);
    for (int i = 0; i < 3; ++i) {
        store::TrackRecord t;
        t.id = "t" + std::to_string(i);
        t.created_at = quarn_json::Finite::or_zero(1000.0 * (i + 1));
        t.updated_at = quarn_json::Finite::or_zero(2000.5);
        t.name = "name \u2014 " + std::to_string(i);
        t.prompt = "prompt";
        t.lyrics = "lyrics";
        t.requested_duration_sec = 0.0;
        t.duration_sec = 12.5;
        t.audio = *json::parse(
            R"({"frames":18446744073709551615,"offset":-44,"rate":48000,"seconds":2.5,)"
            R"("zero":0,"codec":"pcm","none":null,"flag":true,"list":[1,2.5,"x",{"k":[]}]})");
        t.file_path = "/x/" + t.id + "/audio.wav";
        t.format = "wav";
        t.preset = "default";
        t.engine_plugin_id = "engine";
        t.engine_plugin_version = "1.0";
        t.generation_job_id = "job";
        t.seed = 7.0;
        t.config = *json::parse(R"({"bpm":96,"guidance":7.5,"solver":"euler"})");
        t.rating = quarn_json::Finite(4.0);
        t.tags = {"a", "b"};
        t.cover_path = "cover.png";
        t.folder_id = "F";
        lineage::TrackLineage l;
        l.parent_id = "t9";
        l.operation = "cover";
        l.region = lineage::LineageRegion{1.5, 0.0};
        l.strength = 0.5;
        l.source_sha256 = std::string(64, 'a');
        l.request = *json::parse(R"({"ids":[1,2],"mode":"x"})");
        l.parent_removed = true;
        t.lineage = l;
        t.trashed_at = 3000.0;
        t.extra.emplace("truePeakDbtp", json::canonical(json::Json(-1.25)));
        t.extra.emplace("gainDb", json::canonical(json::Json(0)));
        doc.tracks.push_back(std::move(t));
    }
    return doc;
}

// Every variation of a member of a track (add_variations), over every member of the track.
Variations track_variations() {
    Variations variations;
    add_variations("track",
                   MemberOf<store::TrackRecord>(
                       [](store::TrackRecord& t) -> store::TrackRecord& { return t; }),
                   variations);
    return variations;
}

// A store over document_with_every_member, with what the tests of its members look at.
struct MembersFixture : StoreFixture {
    using Doc = store::LibraryData;
    const Doc base = document_with_every_member();

    // A change of the whole document that makes it `wanted`.
    static auto set_to(const Doc& wanted) {
        return [wanted](Doc& doc) -> error::Result<store::Change<error::Unit>> {
            doc = wanted;
            return store::Change<error::Unit>{};
        };
    }
    std::vector<std::uint64_t> stamps() {
        auto got = run_awaitable(store->read_stamped<std::vector<std::uint64_t>>(
            [](const Doc&, std::span<const std::uint64_t> s) {
                return std::vector<std::uint64_t>(s.begin(), s.end());
            }));
        EXPECT_OK(got);
        return got ? *got : std::vector<std::uint64_t>{};
    }
    Doc stored() {
        auto got = run_awaitable(store->read<Doc>([](const Doc& doc) { return doc; }));
        EXPECT_OK(got);
        return got ? *got : Doc{};
    }
    // The stored tracks are those of `wanted`, bit for bit.
    void expect_stored(const Doc& wanted) {
        const Doc after = stored();
        ASSERT_EQ(after.tracks.size(), wanted.tracks.size());
        for (std::size_t i = 0; i < wanted.tracks.size(); ++i)
            EXPECT_TRUE(same_member(after.tracks[i], wanted.tracks[i])) << "track " << i;
    }
    // Only the track at `changed` has a new stamp.
    static void expect_renewed(const std::vector<std::uint64_t>& before,
                               const std::vector<std::uint64_t>& after, std::size_t changed) {
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t i = 0; i < after.size(); ++i)
            EXPECT_EQ(after[i] != before[i], i == changed) << "track " << i;
    }
};

// A change of the whole document that reaches any member of a record, down to its bits (a zero
// turned negative, an integer of the other kind, a member of a free-form value reordered), is
// seen as a change of that track and of no other: its text is written anew and its stamp
// renewed, whether the saved copy was made when the document was read or when a change was
// written. A change that is not kept puts the member back bit for bit. Driven by the records'
// field lists, so a member added to a record is covered too.
TEST(LibraryStoreTracks, AChangeOfAnyMemberOfARecordIsSeen) {
    using Doc = store::LibraryData;
    const Variations variations = track_variations();
    ASSERT_GT(variations.size(), decltype(store::TrackRecord::json_fields())::size);

    MembersFixture f;
    const Doc& base = f.base;
    auto set_to = MembersFixture::set_to;
    auto expect_renewed = MembersFixture::expect_renewed;
    ASSERT_OK(run_awaitable(f.store->mutate<error::Unit>(set_to(base))));
    for (const auto& v : variations) {
        SCOPED_TRACE(v.what);
        f.store = f.make(); // the saved copy as the document is read
        Doc changed = base;
        v.apply(changed.tracks[1]);
        ASSERT_FALSE(same_member(changed.tracks[1], base.tracks[1]));

        const auto read = f.stamps();
        ASSERT_OK(run_awaitable(f.store->mutate<error::Unit>(set_to(changed))));
        EXPECT_EQ(read_file(f.file), store::serialize_document(changed));
        const auto written = f.stamps();
        expect_renewed(read, written, 1);

        // The saved copy as the change was written: the member put back is a change again.
        ASSERT_OK(run_awaitable(f.store->mutate<error::Unit>(set_to(base))));
        EXPECT_EQ(read_file(f.file), store::serialize_document(base));
        const auto back = f.stamps();
        expect_renewed(written, back, 1);

        // Not kept: the member is put back bit for bit, and nothing is written or renewed.
        auto refused = [&v](Doc& doc) -> error::Result<store::Change<error::Unit>> {
            v.apply(doc.tracks[1]);
            return error::fail("refused");
        };
        ASSERT_FALSE(run_awaitable(f.store->mutate<error::Unit>(refused)));
        f.expect_stored(base);
        EXPECT_EQ(f.stamps(), back);
        EXPECT_EQ(read_file(f.file), store::serialize_document(base));
    }
}

// The same seen from an open document whose saved copy has no images yet: an edit of one track
// compares and puts back that track by what it was before the edit, and the images made at the
// first change of the whole document are those of the document as it then stands, edits of one
// track included; edits of one track after that keep them up to date.
TEST(LibraryStoreTracks, AChangeOfAnyMemberIsSeenAndPutBackBeforeTheSavedImagesAreMade) {
    using Doc = store::LibraryData;
    MembersFixture f;
    const Doc& base = f.base;
    auto set_to = MembersFixture::set_to;
    auto expect_renewed = MembersFixture::expect_renewed;
    ASSERT_OK(run_awaitable(f.store->mutate<error::Unit>(set_to(base))));
    const std::string base_text = store::serialize_document(base);
    auto refused = [](const Variation& v) {
        return [&v](Doc& doc) -> error::Result<store::Change<error::Unit>> {
            v.apply(doc.tracks[1]);
            return error::fail("refused");
        };
    };
    // A change of the whole document to `wanted`, not kept.
    auto refused_set_to = [](const Doc& wanted) {
        return [wanted](Doc& doc) -> error::Result<store::Change<error::Unit>> {
            doc = wanted;
            return error::fail("refused");
        };
    };
    // An edit of track 1 through touch that applies `v`, reports `report`, and throws when asked.
    auto touched = [&f](const Variation& v, bool report, bool thrown) {
        std::function<bool(store::TrackRecord&)> change = [&v, report, thrown](auto& t) {
            v.apply(t);
            if (thrown) throw std::runtime_error("thrown");
            return report;
        };
        return run_awaitable(f.store->touch("t1", std::move(change)));
    };
    // Neither the stored tracks, their stamps nor the file changed.
    auto expect_unchanged = [&f](const Doc& doc, const std::vector<std::uint64_t>& stamps) {
        f.expect_stored(doc);
        EXPECT_EQ(f.stamps(), stamps);
        EXPECT_EQ(read_file(f.file), store::serialize_document(doc));
    };
    for (const auto& v : track_variations()) {
        SCOPED_TRACE(v.what);
        ASSERT_EQ(read_file(f.file), base_text);

        // The first change of the whole document after the open, not kept.
        f.store = f.make();
        const auto opened = f.stamps();
        ASSERT_FALSE(run_awaitable(f.store->mutate<error::Unit>(refused(v))));
        expect_unchanged(base, opened);

        // Edits of one track not kept, before any image is made.
        f.store = f.make();
        const auto read = f.stamps();
        ASSERT_OK(touched(v, false, false));
        expect_unchanged(base, read);
        EXPECT_THROW(touched(v, true, true), std::runtime_error);
        expect_unchanged(base, read);
        f.block_writes();
        EXPECT_FALSE(touched(v, true, false));
        f.unblock_writes();
        expect_unchanged(base, read);

        // Kept: seen and written as the touched document.
        f.now_ms += 1000;
        Doc edited = base;
        v.apply(edited.tracks[1]);
        edited.tracks[1].updated_at = quarn_json::Finite::or_zero(static_cast<double>(f.now_ms));
        ASSERT_FALSE(same_member(edited.tracks[1], base.tracks[1]));
        ASSERT_OK(touched(v, true, false));
        EXPECT_EQ(read_file(f.file), store::serialize_document(edited));
        const auto touched_stamps = f.stamps();
        expect_renewed(read, touched_stamps, 1);

        // The first change of the whole document starts from the touched track: not kept, it
        // leaves the track as touched; kept, putting the member back is a change of the track.
        ASSERT_FALSE(run_awaitable(f.store->mutate<error::Unit>(refused_set_to(base))));
        expect_unchanged(edited, touched_stamps);
        ASSERT_OK(run_awaitable(f.store->mutate<error::Unit>(set_to(base))));
        EXPECT_EQ(read_file(f.file), base_text);
        const auto back = f.stamps();
        expect_renewed(touched_stamps, back, 1);

        // With the images made: an edit of one track is seen, and they follow it.
        f.now_ms += 1000;
        edited.tracks[1].updated_at = quarn_json::Finite::or_zero(static_cast<double>(f.now_ms));
        ASSERT_OK(touched(v, true, false));
        EXPECT_EQ(read_file(f.file), store::serialize_document(edited));
        const auto touched_again = f.stamps();
        expect_renewed(back, touched_again, 1);
        ASSERT_FALSE(run_awaitable(f.store->mutate<error::Unit>(refused_set_to(base))));
        expect_unchanged(edited, touched_again);
        ASSERT_OK(run_awaitable(f.store->mutate<error::Unit>(set_to(base))));
        EXPECT_EQ(read_file(f.file), base_text);
        expect_renewed(touched_again, f.stamps(), 1);
    }
}

} // namespace

} // namespace store_members_test
