// The socket table readers: rows split where they lie, a table of any size walked within one
// block of memory. This program counts what operator new hands out, so that the walk's peak can
// be held to a bound.
#include "quarn_process/procfs.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<std::size_t> g_in_use{0}, g_peak{0};

// Each block carries its size in front, so that every delete can count it off.
constexpr std::size_t kFront = alignof(std::max_align_t);

void* counted(std::size_t n) {
    auto* p = static_cast<unsigned char*>(std::malloc(n + kFront));
    if (!p) return nullptr;
    *reinterpret_cast<std::size_t*>(p) = n;
    const auto now = g_in_use.fetch_add(n) + n;
    for (auto seen = g_peak.load(); now > seen && !g_peak.compare_exchange_weak(seen, now);) {
    }
    return p + kFront;
}

void uncounted(void* q) noexcept {
    if (!q) return;
    auto* p = static_cast<unsigned char*>(q) - kFront;
    g_in_use.fetch_sub(*reinterpret_cast<std::size_t*>(p));
    std::free(p);
}

// From now on, the most held at once beyond what is held now.
struct PeakSince {
    std::size_t base = g_in_use.load();
    PeakSince() { g_peak = base; }
    std::size_t grown() const { return g_peak.load() - base; }
};

} // namespace

void* operator new(std::size_t n) {
    if (void* p = counted(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return counted(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return counted(n);
}
void operator delete(void* p) noexcept {
    uncounted(p);
}
void operator delete[](void* p) noexcept {
    uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept {
    uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    uncounted(p);
}

namespace procfs_test {
namespace {

using quarn_process::procfs::for_each_tcp_row;
using quarn_process::procfs::for_each_tcp_row_in;
using quarn_process::procfs::TcpRow;

constexpr const char* kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
    "retrnsmt   uid  timeout inode\n";

// A row as the kernel prints it: slot, local and remote address, state, ..., inode (field 9).
std::string kernel_row(unsigned slot, unsigned port, const char* state, unsigned long inode) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "%4u: 0100007F:%04X 0100007F:9C40 %s 00000000:00000000 00:00000000 00000000  "
                  "1000        0 %lu 1 0000000000000000 20 4 30 10 -1                     \n",
                  slot, port, state, inode);
    return line;
}

// Fields 1, 3 and 9 of each row, and each row's field count.
struct Seen {
    std::vector<std::string> rows;
    bool operator==(const Seen&) const = default;
};

Seen walk_text(std::string_view table) {
    Seen seen;
    for_each_tcp_row_in(table, [&](const TcpRow& row) {
        seen.rows.push_back(std::string(row.fields[1]) + "|" + std::string(row.fields[3]) + "|" +
                            std::string(row.fields[9]) + "|" + std::to_string(row.count));
        return true;
    });
    return seen;
}

// The machine's table lists every socket of every program: a busy one has tens of thousands of
// rows. Walking one of 100,000 rows (15 MB) visits each and holds no more than a few kB; a reader
// that took the table whole and split it into strings held over a hundred MB, per check, on
// every thread that made one.
TEST(ProcfsTcpRows, AHugeTableIsWalkedWithinABlock) {
    quarn_test::TempDir dir;
    const auto file = dir.path() / "tcp";
    std::string table = kHeading;
    constexpr unsigned kRows = 100'000;
    for (unsigned i = 0; i < kRows; ++i)
        table += kernel_row(i, 1024 + i % 60'000, i + 1 == kRows ? "0A" : "01", 500'000 + i);
    quarn_test::write_file(file, table);
    table = {};
    table.shrink_to_fit();

    const PeakSince peak;
    unsigned rows = 0;
    std::string last_inode;
    ASSERT_TRUE(for_each_tcp_row(file.native(), [&](const TcpRow& row) {
        ++rows;
        if (row.count == 17 && row.fields[3] == "0A") last_inode = row.fields[9];
        return true;
    }));
    EXPECT_EQ(rows, kRows);
    EXPECT_EQ(last_inode, std::to_string(500'000 + kRows - 1));
    EXPECT_LT(peak.grown(), 64u * 1024) << "bytes held at once while walking";
}

// The file reader and the text reader see the same rows, whatever falls on a block's edge.
TEST(ProcfsTcpRows, RowsAreSplitTheSameFromAFileAndFromText) {
    const std::string long_line(40 * 1024, 'x');
    std::string many;
    for (unsigned i = 0; i < 400; ++i) // 150-byte rows: some straddle each 16 KiB block
        many += kernel_row(i, 0x1F90, "0A", 7000 + i);
    const struct {
        const char* what;
        std::string table;
        std::vector<std::string> expected; // empty: checked against the text reader only
    } cases[] = {
        {"heading only", kHeading, {}},
        {"nothing", "", {}},
        {"a last row without its line end",
         std::string(kHeading) + "0: A:1F90 B:0 0A 0 0 0 0 0 42",
         {"A:1F90|0A|42|10"}},
        {"tabs and carriage returns",
         std::string(kHeading) + "\t0:\tA:1\r B:0 01 0 0 0 0 0 9\r\n",
         {"A:1|01|9|10"}},
        {"a short row",
         std::string(kHeading) + "0: A:1\n1: B:2 C:3 0A x x x x x 77 y\n",
         {"A:1|||2", "B:2|0A|77|11"}},
        {"a line longer than a block is skipped, the next row is not",
         std::string(kHeading) + long_line + "\n0: A:5 B:0 0A 0 0 0 0 0 5\n",
         {}},
        {"a heading longer than a block",
         std::string(40 * 1024, 'h') + "\n0: A:6 B:0 0A 0 0 0 0 0 6\n",
         {"A:6|0A|6|10"}},
        {"rows across block edges", std::string(kHeading) + many, {}},
    };
    quarn_test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = dir.path() / "tcp";
        quarn_test::write_file(file, c.table);
        Seen from_file;
        ASSERT_TRUE(for_each_tcp_row(file.native(), [&](const TcpRow& row) {
            from_file.rows.push_back(std::string(row.fields[1]) + "|" + std::string(row.fields[3]) +
                                     "|" + std::string(row.fields[9]) + "|" +
                                     std::to_string(row.count));
            return true;
        }));
        if (!c.expected.empty()) {
            EXPECT_EQ(from_file.rows, c.expected);
        }
        if (std::string_view(c.what).starts_with("a line longer")) {
            // The text reader has no block: it takes the long line as a row of one field.
            ASSERT_EQ(from_file.rows, std::vector<std::string>{"A:5|0A|5|10"});
            continue;
        }
        EXPECT_EQ(from_file, walk_text(c.table));
    }
    const auto rows = walk_text(std::string(kHeading) + many).rows;
    ASSERT_EQ(rows.size(), 400u);
    EXPECT_EQ(rows.back(), "0100007F:1F90|0A|7399|17");
}

// A visitor that has what it wants ends the walk; a table that cannot be opened is no walk.
TEST(ProcfsTcpRows, TheWalkStopsWhenAskedAndFailsWithoutItsFile) {
    quarn_test::TempDir dir;
    const auto file = dir.path() / "tcp";
    std::string table = kHeading;
    for (unsigned i = 0; i < 1000; ++i)
        table += kernel_row(i, 80, "01", i + 1);
    quarn_test::write_file(file, table);
    unsigned visited = 0;
    EXPECT_TRUE(for_each_tcp_row(file.native(), [&](const TcpRow&) { return ++visited < 3; }));
    EXPECT_EQ(visited, 3u);
    visited = 0;
    for_each_tcp_row_in(table, [&](const TcpRow&) { return ++visited < 5; });
    EXPECT_EQ(visited, 5u);
    EXPECT_FALSE(
        for_each_tcp_row((dir.path() / "missing").native(), [](const TcpRow&) { return true; }));
}

} // namespace
} // namespace procfs_test
