// One JSON operation on bench_json's library-sized document, for instruction counts and profiles
// of that operation alone:
//
//   profile_json parse [times]       quarn_json::parse of the document's text, each tree freed
//   profile_json stringify [times]   the document written as JSON.stringify with indent 1
//   profile_json rapidjson [times]   RapidJSON's DOM parse of the same text, the reader's anchor
//                                    (when its headers were found at the build)
//
// Under `valgrind --tool=callgrind` only the operation is counted (the counts are zeroed before
// it and dumped after it); making the document and its text is not. Without valgrind it prints
// the wall time of the operation.
#include "json_document.hpp"

#include "quarn_desktop_lib/allocator.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_storage/ordered.hpp"

#include <valgrind/callgrind.h>

#if QUARN_HAVE_RAPIDJSON
#include <rapidjson/document.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

template <class F> void measured(std::string_view what, F work) {
    CALLGRIND_ZERO_STATS;
    const auto start = std::chrono::steady_clock::now();
    work();
    const auto end = std::chrono::steady_clock::now();
    CALLGRIND_DUMP_STATS_AT(std::string(what).c_str());
    std::printf("%.*s: %.2f ms\n", static_cast<int>(what.size()), what.data(),
                std::chrono::duration<double, std::milli>(end - start).count());
}

} // namespace

int main(int argc, char** argv) {
    quarn_desktop_lib::allocator::configure(); // as the program does
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: profile_json parse|stringify|rapidjson [times]\n");
        return 2;
    }
    const std::string_view op = argv[1];
    const int times = argc == 3 ? std::atoi(argv[2]) : 1;
    if (times < 1) {
        std::fprintf(stderr, "times must be at least 1\n");
        return 2;
    }
    const quarn_json::Value doc = json_document::library_document(10'000);
    if (op == "parse") {
        const std::string text = quarn_storage::ordered::stringify(doc, 1);
        measured("parse", [&] {
            for (int i = 0; i < times; ++i) {
                auto v = quarn_json::parse(text);
                if (!v || !v->is_object()) std::abort();
            }
        });
        return 0;
    }
#if QUARN_HAVE_RAPIDJSON
    if (op == "rapidjson") {
        const std::string text = quarn_storage::ordered::stringify(doc, 1);
        measured("rapidjson", [&] {
            for (int i = 0; i < times; ++i) {
                rapidjson::Document d;
                d.Parse(text.data(), text.size());
                if (d.HasParseError() || !d.IsObject()) std::abort();
            }
        });
        return 0;
    }
#endif
    if (op == "stringify") {
        std::size_t bytes = 0;
        measured("stringify", [&] {
            for (int i = 0; i < times; ++i)
                bytes += quarn_storage::ordered::stringify(doc, 1).size();
        });
        if (bytes == 0) std::abort();
        return 0;
    }
    std::fprintf(stderr, "unknown operation %s\n", argv[1]);
    return 2;
}
