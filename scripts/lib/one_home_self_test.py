"""The one-home check's own test: each kind's act in a source of its own is found, its home and
the allow-list pass it, and an entry that matches nothing fails. `run` takes the check's module."""
import contextlib
import io
import pathlib
import tempfile

C = None


# Each kind's act in a source of its own (the lines expected), and its home, which passes.
SELF_TEST = {
    "libs/a/src/evp.cpp": ("EVP_Digest(p, n, out, &len, EVP_sha256(), nullptr);", ["digest"]),
    "libs/a/src/sha.cpp": ("SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);\n"
                           "EVP_MD_CTX* c = EVP_MD_CTX_new();\nEVP_DigestUpdate(c, p, n);",
                           ["digest", "digest", "digest"]),
    "libs/a/include/a/h.hpp": ("std::string sha256_hex(std::string_view text);", ["digest"]),
    "libs/a/src/sign.cpp": ("EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);\n"
                            "X509_sign(cert, key, EVP_sha256());\n"
                            "auto d = quarn_contract::digest::sha256_hex(s);", []),
    "libs/quarn-contract/src/digest.cpp": ("EVP_DigestInit_ex2(ctx, md, nullptr);\n"
                                           "std::string sha256_hex(std::string_view bytes) {}", []),
    "libs/a/src/cut.cpp": ("while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)\n"
                           "    --cut;", ["utf8 boundary"]),
    "libs/a/src/count_chars.cpp": ("if ((c & 0xc0) != 0x80) ++chars;\nif ((c >> 6) == 2) continue;",
                                   ["utf8 boundary", "utf8 boundary"]),
    "libs/a/src/decode.cpp": ("cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);\n"
                              "bits = (bits << 6) | static_cast<std::uint32_t>(v);", ["utf8 boundary"]),
    "libs/quarn-json/include/quarn_json/utf8.hpp": ("return (c & 0xC0) == 0x80;\nvalue = (value << 6) | (c & 0x3Fu);", []),
    "libs/a/src/hex.cpp": ('static constexpr char kHex[] = "0123456789abcdef";\n'
                           'std::snprintf(two, sizeof two, "%02x", b);\n'
                           'fmt::format("{:02x}{:02x}", a, b);', ["hex", "hex", "hex"]),
    "libs/quarn-json/include/quarn_json/ascii.hpp": ('constexpr std::string_view d = "0123456789abcdef";', []),
    "libs/a/src/quote.cpp": ("for (char c : s) {\n    if (c == '\"' || c == '\\\\') out += '\\\\';\n"
                             "    out += c;\n}", ["quoting"]),
    "libs/a/src/quote_switch.cpp": ("switch (c) {\ncase '\"':\n    out += \"\\\\\\\"\";\n    break;\n}",
                                    ["quoting"]),
    "libs/a/src/shell.cpp": ("out += \"'\\\\''\";", ["quoting"]),
    "libs/quarn-json/src/codec.cpp": ("switch (c) {\ncase '\"':\n    out += \"\\\\\\\"\";\n    break;\n}", []),
    "libs/a/src/tree.cpp": ("std::filesystem::remove_all(dir, ec);\nfs::remove_all(p);\n"
                            "::nftw(p, unlink_one, 16, FTW_DEPTH | FTW_PHYS);\n"
                            'run({"rm", "-rf", path});', ["tree removal"] * 4),
    "libs/a/src/remove_own.cpp": ("auto r = promote::remove_all(path);\nfs::remove(p);", []),
    "libs/quarn-storage/src/tree.cpp": ("::unlinkat(parent, name, AT_REMOVEDIR);\nfs::remove_all(p);\n"
                                        "DIR* dir = ::fdopendir(own.get());\nreaddir(dir);", []),
    "libs/a/src/status.cpp": ('std::string out = "HTTP/1.1 " + status + "\\r\\n";\n'
                              'std::string req = "GET " + t + " HTTP/1.1\\r\\nHost: x\\r\\n";',
                              ["http/1.1 writing", "http/1.1 writing"]),
    "libs/a/src/reads_status.cpp": ('if (!text.starts_with("HTTP/1.")) return std::nullopt;', []),
    "libs/a/src/status_parts.cpp": ('head += "HTTP/"sv;\nout << "HTTP/1.1";\n'
                                    'line.append("HTTP/1.");\nconst auto l = "HTTP/1." + minor;',
                                    ["http/1.1 writing"] * 4),
    "libs/quarn-http1/src/writer.cpp": ('out += "HTTP/1.1 ";\nif (unit.starts_with("bytes=")) {}', []),
    "libs/a/src/range.cpp": ('if (!range.starts_with("bytes=")) return std::nullopt;\n'
                             'if (!iequals(trim(h.substr(0, eq)), "bytes")) return whole;\n'
                             'constexpr std::string_view kBytes = "bytes";',
                             ["range parsing"] * 3),
    "libs/a/src/asks_range.cpp": ('request.with_header("Range", "bytes=" + std::to_string(n) + "-");', []),
    "libs/a/src/count.cpp": ("if (x >= 18446744073709551615.0) return SIZE_MAX;\n"
                             "if (d >= 9223372036854775807.0) return INT64_MAX;\n"
                             "if (x <= -9.2233720368547758e18) return INT64_MIN;\n"
                             "if (v >= static_cast<double>(std::numeric_limits<std::size_t>::max())) return m;",
                             ["count"] * 4),
    "libs/quarn-json/include/quarn_json/saturate.hpp": ("if (x >= static_cast<double>(std::numeric_limits<Int>::max())) return top;", []),
    "libs/a/src/lufs.cpp": ("return -0.691 + 10 * std::log10(z);\nebur128_add_frames_float(st, p, n);",
                            ["loudness meter", "loudness meter"]),
    "libs/quarn-media/src/level/lufs.cpp": ("return -0.691 + 10 * std::log10(z);", []),
    # A sync of its own; one whose result is thrown away syncs nothing the caller knows of.
    "libs/a/src/own_writer.cpp": ("if (::fsync(fd) != 0) return fail(errno);\n(void)fdatasync(dir.get());",
                                  ["file sync", "file sync", "unsynced write"]),
    "libs/a/src/synced.cpp": ("auto r = quarn_storage::atomic::sync_folder(p);\nwriter.fsync_count();", []),
    # The stems export's old form: each stem copied onto its final name, no staging, no sync.
    "libs/a/src/stems_copy.cpp": ("fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);\n"
                                  "std::filesystem::copy(a, b);\ncopy_file(x, y);",
                                  ["unsynced write"] * 3),
    "libs/a/src/streams_out.cpp": ('std::ofstream(path, std::ios::binary) << text;\n'
                                   'FILE* f = std::fopen(p.c_str(), "wb");\n'
                                   "int fd = ::open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);",
                                   ["unsynced write"] * 3),
    # A temporary renamed over its target with nothing synced.
    "libs/a/src/renames.cpp": ("write_all(tmp_fd, bytes);\n::rename(tmp.c_str(), path.c_str());\n"
                               "fs::rename(part, done, ec);\n"
                               "auto e = quarn_storage::atomic::rename_no_replace(s, f);",
                               ["unsynced write"] * 3),
    "libs/a/src/renames_synced.cpp": ("::rename(tmp.c_str(), path.c_str());\n"
                                      "if (auto r = quarn_storage::atomic::sync_folder(dir); !r) return r;", []),
    # Each write on its own: a source that syncs one write passes none of the others. A rename
    # whose folder sync is thrown away (the adoption copy's old form), a move aside with no sync
    # after it in its function (the adoption restore's), a new file written and closed with no
    # sync (the compatibility proof's audio) beside a synced document write in another function.
    "libs/a/src/per_write.cpp": (
        "if (::renameat(d, part.c_str(), d, leaf.c_str()) != 0) return e;\n"
        "(void)quarn_storage::atomic::sync_open_fd(d, p);\n}\n"
        "Result restore(int from, int to) {\n"
        "    if (exists) {\n"
        "        if (::renameat(from, n, to, m) != 0) return e;\n"
        "    }\n"
        "    auto copied = copy::copy_hashed(a, b, 0, probes);\n"
        "    return copied;\n}\n"
        "Task audio(fs::path path) {\n"
        "    auto op = run_blocking([path] {\n"
        "        UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));\n"
        "        (void)write_all(out.get(), bytes);\n"
        "        return out.close();\n"
        "    });\n"
        "    co_return co_await op;\n}\n"
        "Result record(const fs::path& folder) {\n"
        "    UniqueFd f(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0644));\n"
        "    if (auto s = quarn_storage::atomic::sync_open_fd(f.get(), p); !s) return s;\n"
        "    return quarn_storage::atomic::sync_folder(folder);",
        ["unsynced write"] * 4),
    # Each write synced in its own function, a lambda's included; a read-only open is no write.
    "libs/a/src/per_write_synced.cpp": (
        "auto op = run_blocking([path] {\n"
        "    UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));\n"
        "    if (auto s = quarn_storage::atomic::sync_open_fd(out.get(), path); !s) return s;\n"
        "    return quarn_storage::atomic::sync_folder(path.parent_path());\n"
        "});\n}\n"
        "Result moved(int from, int to) {\n"
        "    if (::renameat(from, n, to, m) != 0) return e;\n"
        "    if (keep) {\n"
        "        return {};\n"
        "    }\n"
        "    return quarn_storage::atomic::sync_open_fd(to, p);\n}\n"
        "void reads() {\n    UniqueFd in(::open(p.c_str(), O_RDONLY | O_CLOEXEC));", []),
    "libs/a/src/renames_walk.cpp": ("if (::renameat(a, n, b, n) != 0) return e;\nwalk::sync(fd, p);", []),
    "libs/a/src/reads_and_names.cpp": ('FILE* f = std::fopen(p.c_str(), "rb");\nstore->rename(id, n);\n'
                                       "Task<P> PersonaStore::rename(std::string id) {}\n"
                                       "auto w = quarn_media::export_::StagingFile(to);\nw.copy_from(fd);\n"
                                       "int fd = ::open(p, O_RDONLY | O_CLOEXEC);", []),
    "libs/quarn-media/src/export/sink.cpp": ("if (::rename(staging.c_str(), target.c_str()) != 0) {}", []),
    # Sweeps of their own: a loop removing temporaries by name, and one gathering staging folders
    # to remove after it.
    "libs/a/src/sweeps.cpp": (
        "for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {\n"
        "    if (it->path().filename().native().ends_with(\".tmp\")) fs::remove(it->path(), ec);\n}\n}\n"
        "void gather(const fs::path& root) {\n"
        "    auto top = detail::list_dir(root);\n"
        "    std::vector<fs::path> doomed;\n"
        "    for (const auto& e : *top)\n"
        "        if (e.name.ends_with(kStagingSuffix)) doomed.push_back(root / e.name);\n"
        "    for (const auto& p : doomed)\n"
        "        (void)quarn_storage::tree::remove_tree(p);",
        ["hand sweep"] * 2),
    # What is none: a loop over a folder that removes what no name marks as left over, one that
    # names temporaries and removes nothing, and the one sweep's own calls at a store's start.
    "libs/a/src/not_sweeps.cpp": (
        "for (const auto& e : quarn_storage::tree::list(dir).entries)\n"
        "    if (!recorded.contains(e.name)) (void)quarn_storage::tree::remove_tree(dir / e.name);\n"
        "}\nvoid names(const fs::path& dir) {\n"
        "    for (const auto& e : quarn_storage::tree::list(dir).entries)\n"
        "        if (e.name.ends_with(\".tmp\")) out.push_back(e.name);\n}\n"
        "void start(const fs::path& dir) {\n"
        "    quarn_storage::atomic::sweep_folder_temporaries_once(dir, is_record);\n"
        "    quarn_storage::atomic::sweep_temporaries_once(dir / kSettingsFile);", []),
    # A stamped entry spared because its writer's process runs, with no age beside the test: a
    # process id is given again. With the age beside it, or a predicate's own body, it passes.
    "libs/a/src/by_pid.cpp": (
        "for (const auto& e : quarn_storage::tree::list(dir).entries) {\n"
        "    if (!quarn_process::gone(pid_of(e.name))) continue;\n"
        "    ::unlink((dir / e.name).c_str());\n}\n}\n"
        "void aged(const fs::path& dir) {\n"
        "    const auto ended = [](long pid) { return quarn_process::gone(pid); };\n"
        "    for (const auto& e : quarn_storage::tree::list(dir).entries) {\n"
        "        if (!ended(pid_of(e.name)) && now - changed(st) < kStale) continue;\n"
        "        ::unlink((dir / e.name).c_str());\n    }",
        ["leftover sweep"]),
    # Deleted things moved into a trash that nothing in the source ever empties; and the same
    # with the start's sweep emptying it.
    "libs/a/src/trash.cpp": (
        "const fs::path target = root / kTrashFolder / (id + stamp);\n"
        "if (::rename(from.c_str(), target.c_str()) != 0) return fail();\n"
        "return quarn_storage::atomic::sync_folder(root);",
        ["leftover sweep"]),
    "libs/a/src/trash_emptied.cpp": (
        "const fs::path target = root / kTrashFolder / (id + stamp);\n"
        "if (::rename(from.c_str(), target.c_str()) != 0) return fail();\n"
        "return quarn_storage::atomic::sync_folder(root);\n}\n"
        "void start(const fs::path& root) {\n"
        "    (void)quarn_storage::tree::remove_tree(root / kTrashFolder);", []),
    # The user folders' sweep recognising a name form without this program's mark: any program's
    # temporary has it.
    "libs/quarn-media/src/staged.cpp": (
        "}\nnamespace quarn_media::staged {\n"
        'constexpr std::string_view kTail = ".tmp";\n'
        'inline constexpr std::string_view kPart = ".quarn-export.part";\n'
        'const std::string name = "." + std::string(stem) + ".";',
        ["leftover sweep"]),
    "libs/a/src/listing.cpp": ("DIR* d = ::fdopendir(fd);\nwhile (const dirent* e = ::readdir(d)) {}\n"
                               "DIR* p = opendir(\"/proc\");", ["folder listing"] * 3),
    "libs/a/src/lists.cpp": ("for (const auto& e : quarn_storage::tree::list_at(fd).entries) {}\n"
                             "::closedir(d);", []),
    "libs/a/src/token.cpp": ("RAND_bytes(b, sizeof b);\nfor (auto& x : b) x = std::rand();\n"
                             "::getrandom(p, n, 0);\nint fd = ::open(\"/dev/urandom\", O_RDONLY);",
                             ["random source"] * 4),
    "libs/a/src/seed.cpp": ("std::mt19937_64 g{std::random_device{}()};\nauto id = quarn_contract::random::uuid_v4();", []),
    "libs/quarn-contract/src/random.cpp": ("RAND_bytes(out.data(), n);\n::getrandom(p, n, 0);", []),
    "libs/a/src/alive.cpp": ("if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {}\n"
                             "return kill(p, 0) == 0;", ["process gone", "process gone"]),
    "libs/a/src/stops.cpp": ("::kill(-pgid, SIGKILL);\nkill(pid, SIGTERM);", []),
    "libs/a/src/proc_alive.cpp": ('std::filesystem::status("/proc/" + std::to_string(pid), ec);\n'
                                  'const std::string dir = "/proc/" + std::to_string(p);\n'
                                  "return state != 'Z' && state != 'X';",
                                  ["process gone"] * 3),
    "libs/a/src/proc_files.cpp": ('read("/proc/" + std::to_string(pid) + "/stat");\nif (t[19] == \'Z\') {}', []),
    "libs/quarn-process/src/gone.cpp": ("return ::kill(pid, 0) != 0 && errno == ESRCH;\n"
                                        "return state != 'Z' && state != 'X';", []),
    "libs/a/src/write_loop.cpp": ("while (left > 0) {\n    const ssize_t n = ::write(fd, p, left);\n"
                                  "    if (n < 0) continue;\n}\n"
                                  "for (std::size_t done = 0; done < n;) {\n"
                                  "    auto w = ::pwrite(fd, p + done, n - done, at);\n}",
                                  ["write loop"] * 2),
    "libs/a/src/writes_once.cpp": ("if (auto ec = quarn_storage::write_all(fd, bytes)) return ec;\n"
                                   "[[maybe_unused]] auto n = ::write(wake, &byte, 1);\n"
                                   "for (auto& t : takes) {\n    t.write(out);\n}", []),
    "libs/quarn-http1/src/write_all.cpp": ("while (next < n) {\n    const ssize_t w = ::writev(fd, v, c);\n}", []),
    "libs/a/src/close.cpp": ("struct Closer {\n    int fd;\n    ~Closer() { ::close(fd); }\n};\n"
                             "close(listen_fd);\nclose(h->sock);", ["fd close"] * 3),
    "libs/a/src/closes_other.cpp": ("file.close();\nstream->close();\nreader.close(); // ::close(fd)\n"
                                    'log("::close(fd) failed");\nbool close(int how);', []),
    "libs/quarn-http1/include/quarn_http1/unique_fd.hpp": ("const int rc = ::close(std::exchange(fd_, -1));", []),
    "libs/a/tests/in_test.cpp": ("::close(fd);\nSHA256(p, n, out);", []),
    "libs/a/tests/reads_output.cpp": ('FILE* p = ::popen("sha256sum f", "r");\n'
                                      'std::unique_ptr<FILE, int (*)(FILE*)> q(popen(c.c_str(), "r"), ::pclose);',
                                      ["command output", "command output"]),
    "desktop/tests/probe.hpp": ('auto out = child::run({"node", "-e", s}).output;\n'
                                'log("popen(cmd) is not used");\nint npopen(int);', []),
    "bench/bench_a.cpp": ('FILE* p = popen(command.c_str(), "r");', ["command output"]),
    "libs/a/src/pipes.cpp": ('FILE* p = ::popen(command.c_str(), "r");', []),
    "tests/support/quarn_test/child.hpp": ("// popen is not used: the child is spawned\n"
                                           "::close(pipe_fds[0]);", []),
    "libs/a/src/printable.cpp": ("if (cp.value < 0x20 || (cp.value >= 0x7F && cp.value <= 0x9F)) return false;\n"
                                 "return c == 0x202E || (c >= 0x2066u && c <= 0x2069);\n"
                                 "if (c >= 0xE0000 && c <= 0xE007F) {}", ["name rule"] * 3),
    "libs/a/src/device.cpp": ('if (stem == "CON" || stem == "prn") return true;\n'
                              'return name.find_first_of("?*\\\\:><|") == npos;\n'
                              'const std::string_view rlo = "\\u202E";\n'
                              "switch (c) {\ncase U'<':\ncase U'>':\n    return true;\n}", ["name rule"] * 4),
    "libs/a/src/uses_names.cpp": ("if (quarn_contract::names::is_hidden(c)) {}\n"
                                  'const auto n = std::string("CONFIG") + "Console";\n'
                                  "return c < 0x20 || c == 0x7F;\nauto h = 0x2028 + 0xFEFF;\n"
                                  'const auto url = "http://a/b?c=d";\nif (p.starts_with("\\\\\\\\")) {}\n'
                                  "switch (c) {\ncase '*':\ncase '|':\n    return true;\n}", []),
    "libs/quarn-contract/src/names.cpp": ("case U'<':\nreturn c >= 0x7F && c <= 0x9F || c == 0x202E;\n"
                                          'return upper == "CON";', []),
    "renderer/src/lib/a/obj.ts": ("const obj = (v: unknown) =>\n"
                                  "  typeof v === 'object' && v !== null && !Array.isArray(v) ? v : null;\n"
                                  "const isObj = (v: unknown): v is object => typeof v === 'object';\n"
                                  "function isObject(v: unknown) {}", ["plain object test"] * 3),
    "renderer/src/lib/a/uses.svelte": ("if (typeof cause === 'object' && cause !== null) {}\n"
                                       "if (isObject(r.data)) {}", []),
    "renderer/src/lib/a/obj.test.ts": ("const isObj = (v: unknown) => typeof v === 'object';", []),
    "renderer/src/lib/core/reply.ts": ("export function isObject(v: unknown) {\n"
                                       "  return typeof v === 'object' && v !== null && !Array.isArray(v);\n}", []),
    "libs/a/src/page_form.cpp": ("bool isObject(int v);\nconst isObj = 1;", []),
    # A store's document read, replaced or moved aside around the one document file.
    "libs/a/src/reads_store.cpp": ('auto text = quarn_storage::read_document(dir / "x.json", kCap);\n'
                                   "auto t = read_document_fd(fd.get(), kMaxRecordBytes);\n"
                                   "auto o = read_document(p, kCap, {.regular_only = true});",
                                   ["document kept by hand"] * 3),
    "libs/a/src/writes_store.cpp": ("auto w = quarn_storage::atomic::blocking::write_atomic_blocking(\n"
                                    "    path, text, atomic::TmpName::Unique);\n"
                                    "auto options = AtomicOptions::from(TmpName::Fixed);\n"
                                    "options.mode = 0600;\n"
                                    "const quarn_storage::atomic::AtomicWrite writer(file, options);\n"
                                    "auto op = quarn_storage::atomic::write_atomic(target, std::move(text));\n"
                                    "auto t = table::write_atomic(folder / kCertFile, bytes);\n"
                                    "auto s = atomic::AtomicWrite(p, opts).stage_blocking(b);",
                                    ["document kept by hand"] * 5),
    "libs/a/src/sets_aside.cpp": ("auto moved = quarantine::set_aside(folder, name, now);\n"
                                  'const std::string base = path.string() + ".corrupt-" + stamp();\n'
                                  'auto t = fmt::format("{}.{}.corrupt", name, ms);\n'
                                  'std::string aside = name + ".corrupt";',
                                  ["document kept by hand"] * 4),
    # What is none of that: other readers named read_document, a cache replaced unsynced, a
    # declaration, a class of another library named AtomicWrite, the one document file's own calls
    # and a look for set-aside copies.
    "libs/a/src/keeps_through_file.cpp": (
        "auto r = renderer_prefs::read_document(text);\nauto d = internal::read_document(text, parts);\n"
        "auto a = read_document(document_);\n"
        "std::optional<T> read_document(const fs::path& path, std::size_t cap);\n"
        "const auto options = AtomicOptions::rebuildable_cache(TmpName::Unique);\n"
        "(void)blocking::write_atomic_blocking(dir / kIndex, pair.index, options);\n"
        "const quarn_storage::atomic::AtomicWrite write(\n"
        "    doc, quarn_storage::atomic::AtomicOptions::rebuildable_cache(TmpName::Fixed));\n"
        "auto c = write_atomic_blocking(p, t, AtomicOptions::rebuildable_cache(TmpName::Unique));\n"
        "std::expected<void, std::error_code> write_atomic(const fs::path& path, std::string_view b);\n"
        "class SyncedWrite final : public vexlo_protocol::pair::store::AtomicWrite {};\n"
        "std::shared_ptr<const AtomicWrite> writer_;\n"
        "auto written = file.write(text);\nauto found = file.set_aside(\"not a file\");\n"
        'if (ends(last, ".corrupt")) {}\nif (name.ends_with(".corrupt")) {}', []),
    "libs/quarn-storage/src/document.cpp": ("auto moved = quarantine::set_aside(folder, n, c);\n"

                                            "auto bytes = read_document(spec_.path, spec_.cap, options);\n"
                                            "auto w = write_atomic_blocking(spec_.path, pieces, spec_.write);", []),
    "libs/a/src/spec_unversioned.cpp": ('auto spec = document::Spec::of(p, kCap, "x", "t");\n'
                                        'auto other = fsx::document_spec(p, kCap, "y");',
                                        ["unversioned document"] * 2),
    "libs/a/src/spec_versioned.cpp": ('auto spec = document::Spec::of(p, kCap, "x", "t");\n'
                                      "spec.version = document::Version{1};", []),
    "libs/a/src/own_store.cpp": ("struct Inner {\n    document::File file;\n"
                                 "    quarn_async::AsyncMutex lock;\n    Doc held;\n};",
                                 ["store beside its document"]),
    "libs/a/include/a/own_store.hpp": ("std::mutex mutex_;\nstd::optional<Doc> held_;\n"
                                       "std::shared_ptr<quarn_storage::document::File> file_;",
                                       ["store beside its document"]),
    "libs/a/src/one_file.cpp": ("document::File file(spec_of(p));\nstd::mutex other;\n"
                                "auto opened = file.open<Doc>(parse);", []),
    "libs/quarn-storage/include/quarn_storage/document/held.hpp": (
        "File file_;\nquarn_async::AsyncMutex lock_;\nstd::optional<Doc> held_;", []),
    "libs/a/src/comments.cpp": ('// ::close(fd), SHA256(x), "HTTP/1.1 200"\nlog("::close(fd) and SHA256(");', []),
}


def self_test():
    """The kinds' cases, then the stores' across classes; 1 on any fault."""
    failed = []
    for name, (body, expected) in SELF_TEST.items():
        got = sorted(kind for kind, _ in C.findings(name, "void f() {\n" + body + "\n}\n"))
        if got != sorted(expected):
            failed.append(f"{name}: found {got}, expected {sorted(expected)}")
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for name, (body, _) in SELF_TEST.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text("void f() {\n" + body + "\n}\n")
        names = dict(C.sources(root))
        if "libs/a/tests/in_test.cpp" in names or "renderer/src/lib/a/obj.test.ts" in names:
            failed.append("a test source was checked")
        if "renderer/src/lib/a/obj.ts" not in names:
            failed.append("a page source was not checked")
        if "libs/a/src/close.cpp" not in names or "libs/a/include/a/h.hpp" not in names:
            failed.append("a product source was not checked")
        tests = dict(C.test_sources(root))
        if not {"libs/a/tests/reads_output.cpp", "desktop/tests/probe.hpp", "bench/bench_a.cpp",
                "tests/support/quarn_test/child.hpp"} <= set(tests):
            failed.append("a test or benchmark source was not read by the tests' kinds")
        if set(tests) & set(names):
            failed.append("a source was read as both a test's and the product's")
        whole_allow = root / "whole.txt"
        # The random source's own case opens a device, and the cases of unsynced writes and of the
        # forms that pass open files by hand: opens the reader's check asks a reason for.
        whole_allow.write_text("libs/a/src/token.cpp | open: the system's random device\n"
                               "libs/a/src/streams_out.cpp | open: a case of its own\n"
                               "libs/a/src/streams_out.cpp | fopen: a case of its own\n"
                               "libs/a/src/streams_out.cpp | ofstream: a case of its own\n"
                               "libs/a/src/reads_and_names.cpp | open: a case of its own\n"
                               "libs/a/src/reads_and_names.cpp | fopen: a case of its own\n"
                               "libs/a/src/per_write_synced.cpp | open: a case of its own\n")
        # Every copy on the list with its reason: the tree passes. One entry too many: it fails.
        entries = sorted({(n, k) for n, (_, kinds) in SELF_TEST.items() for k in kinds})
        allow = root / "allow.txt"
        allow.write_text("".join(f"{n} | {k}: a reason\n" for n, k in entries))
        with contextlib.redirect_stdout(io.StringIO()):
            listed = C.check(root, allow, whole_allow)
        if listed != 0:
            failed.append("the check failed a tree whose every copy is on the allow-list")
        allow.write_text("".join(f"{n} | {k}: a reason\n" for n, k in entries) +
                         "libs/a/src/gone.cpp | digest: nothing there\n")
        with contextlib.redirect_stdout(io.StringIO()):
            stale = C.check(root, allow, whole_allow)
        if stale == 0:
            failed.append("the check passed an allow-list entry that matches nothing")
        allow.write_text("".join(f"{n} | {k}: a reason\n" for n, k in entries if k != "fd close"))
        with contextlib.redirect_stdout(io.StringIO()):
            unlisted = C.check(root, allow, whole_allow)
        if unlisted == 0:
            failed.append("the check passed descriptors closed by hand that are not on the allow-list")
        allow.write_text("".join(f"{n} | {k}: a reason\n" for n, k in entries if k != "unsynced write"))
        with contextlib.redirect_stdout(io.StringIO()):
            unlisted = C.check(root, allow, whole_allow)
        if unlisted == 0:
            failed.append("the check passed a writer that never syncs that is not on the allow-list")
        for kind, what in (("hand sweep", "a sweep of its own"),
                           ("leftover sweep", "a leftover kept for ever or another program's file swept")):
            allow.write_text("".join(f"{n} | {k}: a reason\n" for n, k in entries if k != kind))
            with contextlib.redirect_stdout(io.StringIO()):
                unlisted = C.check(root, allow, whole_allow)
            if unlisted == 0:
                failed.append(f"the check passed {what} that is not on the allow-list")
        allow.write_text("".join(f"{n} | {k}: a reason\n" for n, k in entries
                                 if k != "document kept by hand"))
        with contextlib.redirect_stdout(io.StringIO()):
            unlisted = C.check(root, allow, whole_allow)
        if unlisted == 0:
            failed.append("the check passed a document kept around the one document file that is "
                          "not on the allow-list")
        for kind, what in (("unversioned document", "a document's spec that names no version"),
                           ("store beside its document", "a store's own lock beside a document")):
            allow.write_text("".join(f"{n} | {k}: a reason\n" for n, k in entries if k != kind))
            with contextlib.redirect_stdout(io.StringIO()):
                unlisted = C.check(root, allow, whole_allow)
            if unlisted == 0:
                failed.append(f"the check passed {what} that is not on the allow-list")
        allow.write_text("".join(f"{n} | {k}: a reason\n" for n, k in entries if k != "command output"))
        with contextlib.redirect_stdout(io.StringIO()):
            unlisted = C.check(root, allow, whole_allow)
        if unlisted == 0:
            failed.append("the check passed a test's own pipe to a program that is not on the allow-list")
        # A whole-file read is found by the reader's own check, run as one of the kinds.
        (root / "libs/a/src/whole.cpp").write_text('auto t = quarn_storage::read_whole_file(p);\n')
        allow.write_text("".join(f"{n} | {k}: a reason\n" for n, k in entries))
        with contextlib.redirect_stdout(io.StringIO()):
            whole = C.check(root, allow, whole_allow)
        if whole == 0:
            failed.append("the check passed an uncapped whole-file read")
    failed += self_test_across()
    for line in failed:
        print("self-test:", line)
    print(f"self-test: {len(SELF_TEST)} sources, {len(failed)} faults")
    return 1 if failed else 0


# A store whose lock and held copy are in one class and whose document file is in another, reached
# through a member (the file behind an interface): found. A host that holds a store and a lock of
# its own for other work, and a store on the held document: not found.
ACROSS = {
    "libs/a/include/a/store.hpp": (
        "class DocumentIo {\npublic:\n    virtual ~DocumentIo() = default;\n"
        "    virtual Task<Unit> write(std::string text) = 0;\n};\n"
        "struct StoreDeps {\n    std::shared_ptr<DocumentIo> io;\n    Clock clock;\n};\n"
        "class LibraryStore {\npublic:\n    Task<Unit> add(Track t);\nprivate:\n"
        "    StoreDeps deps_;\n    quarn_async::AsyncMutex lock_;\n"
        "    std::optional<LibraryData> cache_;\n};\n", 1),
    "libs/a/src/store_io.hpp": (
        "class FileDocument final : public DocumentIo {\npublic:\n"
        "    Task<Unit> write(std::string text) override;\nprivate:\n"
        "    quarn_storage::document::File file_;\n};\n", 0),
    "libs/a/src/store.cpp": (
        "Task<Unit> LibraryStore::add(Track t) {\n    auto guard = co_await lock_.lock();\n"
        "    cache_->tracks.push_back(t);\n    auto w = co_await deps_.io->write(text_of(*cache_));\n}\n", 0),
    "libs/b/src/host.cpp": (
        "class Host {\n    std::shared_ptr<Store> store_;\n    std::mutex mutex_;\n"
        "    std::vector<Job> jobs_;\n    void add() {\n        std::lock_guard l(mutex_);\n"
        "        store_->mutate(change);\n        out_.write(line);\n    }\n};\n"
        "struct Store {\n    document::HeldDocument<Codec> held;\n};\n", 0),
}


def self_test_across():
    failed = []
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for name, (body, _) in ACROSS.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(body)
        classes = C.STORES.Classes()
        for name, path in C.sources(root):
            classes.read(name, C.views(path.read_text())[0])
        got = {}
        for name, _ in classes.second_stores(lambda source: False):
            got[name] = got.get(name, 0) + 1
        want = {name: n for name, (_, n) in ACROSS.items() if n}
        if got != want:
            failed.append(f"a store beside its document across classes: found {got}, expected {want}")
    return failed


def run(check_module):
    global C
    C = check_module
    return self_test()
