// The verified copy of one adapter out of the library for a compatibility proof: where the
// files land, every refusal, and that the library is never changed.
#include "adapter_files.hpp"

#include "quarn_test/expected.hpp"

namespace quarn_adapters_test::proof_copy_test {
namespace {

class AdapterProofCopy : public StoreFixture {
protected:
    std::expected<ImportedAdapterRecord, quarn_adapters::error::AdapterError>
    copy(const AdapterLibrary& library, const std::string& id, const fs::path& to) {
        return quarn_test::run_awaitable(library.copy_for_compatibility_proof(id, to));
    }
    std::string
    text_of(const std::expected<ImportedAdapterRecord, quarn_adapters::error::AdapterError>& r) {
        return r ? std::string("(copied)") : r.error().display();
    }
    fs::path target() const { return dir.path() / "proof" / "adapters"; }
};

TEST_F(AdapterProofCopy, CopiesTheManagedFilesUnderTheirNames) {
    auto library = open();
    auto single = import(library, file("one.safetensors", safetensors_bytes(24)));
    auto folder = import(library, peft("two", safetensors_bytes(16, 'x')));
    ASSERT_TRUE(single && folder);
    const auto document = quarn_test::read_file(root() / "library.json");

    auto a = copy(library, single->id, target());
    ASSERT_TRUE(a) << text_of(a);
    EXPECT_EQ(*a, *single);
    EXPECT_EQ(quarn_test::read_file(target() / "adapter.safetensors"), safetensors_bytes(24));

    // A PEFT adapter goes into a folder named by its id.
    auto b = copy(library, folder->id, target());
    ASSERT_TRUE(b) << text_of(b);
    EXPECT_EQ(quarn_test::entries(target()),
              (std::vector<std::string>{"adapter.safetensors", folder->id}));
    EXPECT_EQ(quarn_test::entries(target() / folder->id),
              (std::vector<std::string>{"adapter_config.json", "adapter_model.safetensors"}));
    EXPECT_EQ(quarn_test::read_file(target() / folder->id / "adapter_config.json"), kConfig);

    // Copying again into the same place fails: the files are created new.
    EXPECT_EQ(text_of(copy(library, single->id, target())), "File exists");
    EXPECT_EQ(quarn_test::read_file(root() / "library.json"), document);
}

TEST_F(AdapterProofCopy, Refusals) {
    auto library = open();
    auto record = import(library, file("one.safetensors", safetensors_bytes(24)));
    ASSERT_TRUE(record);
    const auto managed = root() / "items" / record->id / "adapter.safetensors";
    const auto original = quarn_test::read_file(managed);
    const auto document = quarn_test::read_file(root() / "library.json");
    std::string upper = record->id;
    for (auto& c : upper)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    upper.replace(0, 11, "safetensors");
    const std::string unknown = "safetensors-" + std::string(64, '0');

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string id;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"upper-case digits", [] {}, upper, "adapter identity is invalid"},
        {"not in the library", [] {}, unknown, "unknown adapter " + unknown},
        {"truncated", [&] { quarn_test::write_file(managed, original.substr(1)); }, record->id,
         "adapter bytes no longer match its record"},
        {"edited in place",
         [&] {
             auto edited = original;
             edited.back() = static_cast<char>(edited.back() ^ 1);
             quarn_test::write_file(managed, edited);
         },
         record->id, "adapter bytes no longer match their recorded hash"},
        {"folder replaced by a link",
         [&] {
             const auto folder = root() / "items" / record->id;
             const auto moved = dir.path() / "moved";
             fs::rename(folder, moved);
             fs::create_directory_symlink(moved, folder);
         },
         record->id, "adapter files are unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        fs::remove_all(target());
        EXPECT_EQ(text_of(copy(library, c.id, target())), c.error);
        EXPECT_EQ(quarn_test::read_file(root() / "library.json"), document);
        quarn_test::write_file(managed, original);
    }
}

} // namespace
} // namespace quarn_adapters_test::proof_copy_test
