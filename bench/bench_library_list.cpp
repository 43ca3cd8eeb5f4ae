// "library:list" through the Core: the library's channels in the Core's channel registry behind
// the Core's server on 127.0.0.1, posted over HTTP as the page posts it and the whole reply read,
// at 2,500, 10,000, 40,000 and 100,000 tracks (a tenth of them in the trash), beside SQLite in
// the same interleaved rounds: the same rows, each as its JSON text in a table indexed by its
// creation time, selected newest first and joined into one array (in this process, no HTTP).
// Goals: at most 30 ms at 10,000 tracks; the time at 40,000 at most 4.4 times the time at
// 10,000, and at 100,000 at most 11 times (SQLite's own growth printed beside them).
// QUARN_BENCH_TRACKS=<n> measures one size alone.
#include "core_library.hpp"
#include "rounds.hpp"

#include "quarn_desktop_lib/allocator.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace {

// The rows of a listing's answer in a fresh SQLite database in memory, and their listing.
class SqliteRows {
public:
    explicit SqliteRows(const std::string& body) {
        if (sqlite3_open(":memory:", &db_) != SQLITE_OK) std::abort();
        exec("CREATE TABLE tracks(id TEXT PRIMARY KEY, created REAL, json TEXT)");
        auto reply = quarn_json::parse(body);
        if (!reply) std::abort();
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db_, "INSERT INTO tracks VALUES(?,?,?)", -1, &insert, nullptr);
        exec("BEGIN");
        for (const auto& row : reply->as_object().at("data").as_array()) {
            const auto& o = row.as_object();
            const std::string id(o.at("id").as_string());
            const std::string text = quarn_json::to_string(row);
            sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_double(insert, 2, *quarn_json::number_as_double(o.at("createdAt")));
            sqlite3_bind_text(insert, 3, text.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
            sqlite3_reset(insert);
        }
        exec("COMMIT");
        sqlite3_finalize(insert);
        exec("CREATE INDEX newest ON tracks(created DESC)");
        sqlite3_prepare_v2(db_, "SELECT json FROM tracks ORDER BY created DESC", -1, &select_,
                           nullptr);
    }
    ~SqliteRows() {
        sqlite3_finalize(select_);
        sqlite3_close(db_);
    }
    SqliteRows(const SqliteRows&) = delete;
    SqliteRows& operator=(const SqliteRows&) = delete;

    std::size_t list() {
        std::string out = "[";
        while (sqlite3_step(select_) == SQLITE_ROW) {
            if (out.size() > 1) out += ',';
            out.append(reinterpret_cast<const char*>(sqlite3_column_text(select_, 0)),
                       static_cast<std::size_t>(sqlite3_column_bytes(select_, 0)));
        }
        out += ']';
        sqlite3_reset(select_);
        return out.size();
    }

private:
    void exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    }
    sqlite3* db_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
};

// The two medians at `tracks` tracks; none when a call failed.
std::optional<std::pair<double, double>> measure(std::size_t tracks) {
    core_library::CoreLibrary core(tracks);
    const std::string args = "[]";
    const auto first = core.call("library:list", args);
    if (first.status != 200 || first.head.rfind(R"({"ok":true,"data":[)", 0) != 0)
        return std::nullopt;
    // The answer's rows for the anchor, through the registry (the rounds read the reply and drop
    // it): the reply's body is their text in the envelope.
    std::string body;
    {
        quarn_core::registry::CallContext ctx;
        ctx.channel = "library:list";
        auto outcome = library_fixture::run(core.registry->dispatch(std::move(ctx), {}));
        auto* value = std::get_if<quarn_json::Value>(&outcome);
        if (!value || value->as_array().size() != tracks) return std::nullopt;
        body = R"({"ok":true,"data":)" + quarn_json::to_string(*value) + "}";
    }
    SqliteRows sqlite(body);
    std::vector<double> faults; // the process's page faults during each call
    auto ours = [&](std::optional<double>&) {
        const long before = library_fixture::usage().faults;
        const auto reply = core.call("library:list", args);
        faults.push_back(static_cast<double>(library_fixture::usage().faults - before));
        return reply.status == 200 && reply.size == body.size() && first.size == body.size();
    };
    auto theirs = [&](std::optional<double>&) { return sqlite.list() + 19 == body.size(); };
    char title[160];
    std::snprintf(title, sizeof title, "library:list at %zu tracks through the Core (%zu bytes)",
                  tracks, body.size());
    const auto medians =
        rounds::first_two(rounds::compare(title, {{"library:list", ours}, {"sqlite", theirs}}));
    if (!medians) return std::nullopt;
    std::printf("page faults per call: %.0f (%.1f per MiB of the answer)\n", rounds::median(faults),
                rounds::median(faults) / (static_cast<double>(body.size()) / (1 << 20)));
    return medians;
}

} // namespace

int main(int argc, char** argv) {
    quarn_desktop_lib::allocator::configure(); // as the program does
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // QUARN_BENCH_TRACKS=<n> measures that size alone (for a profile), without the goals.
    if (const char* only = std::getenv("QUARN_BENCH_TRACKS"))
        return measure(std::strtoull(only, nullptr, 10)) ? 0 : 1;
    std::map<std::size_t, std::pair<double, double>> at;
    for (std::size_t tracks : {2500u, 10000u, 40000u, 100000u}) {
        const auto m = measure(tracks);
        if (!m) {
            std::printf("library:list at %zu tracks failed\n", tracks);
            return 1;
        }
        at[tracks] = *m;
    }
    const auto [ten, ten_sqlite] = at[10000];
    char beside[160];
    std::snprintf(beside, sizeof beside, "SQLite %.2f ms", ten_sqlite);
    goal::line("library:list at 10,000 tracks through the Core (ms)", ten, goal::Bound::AtMost, 30,
               beside);
    for (const auto [tracks, bound] : {std::pair{40000u, 4.4}, std::pair{100000u, 11.0}}) {
        const auto [ms, sqlite_ms] = at[tracks];
        std::snprintf(beside, sizeof beside, "%.2f ms beside %.2f ms; SQLite %.2f times", ms, ten,
                      sqlite_ms / ten_sqlite);
        goal::line("library:list at " + std::to_string(tracks) + " / at 10,000 tracks", ms / ten,
                   goal::Bound::AtMost, bound, beside, "the list grows with the library");
    }
    return 0;
}
