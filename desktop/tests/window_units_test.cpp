// The desktop program's window pieces that need no display: recipe files, the menu template,
// media routes, the in-process gesture road with a broker double and with the Core's own broker,
// drop staging, pairing texts
// and answers, and the drag image.
#include "quarn_desktop_lib/core_parts.hpp"
#include "quarn_desktop_lib/drag_icon.hpp"
#include "quarn_desktop_lib/gesture_broker.hpp"
#include "quarn_desktop_lib/media.hpp"
#include "quarn_desktop_lib/menu.hpp"
#include "quarn_desktop_lib/recipe_open_arg.hpp"
#include "quarn_desktop_lib/vexlo_prompts.hpp"

#include "vexlo_shell/runtime.hpp"

#include "quarn_core/wiring/gesture/context.hpp"
#include "quarn_core/wiring/gesture/gestures.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_storage/storage.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

namespace window_units_test {

namespace fs = std::filesystem;
namespace recipe = quarn_desktop_lib::recipe_open_arg;
using quarn_json::Value;

namespace {

using quarn_test::TempDir;

// Writes `bytes` to `name` in the folder and gives its path.
fs::path write_in(const TempDir& dir, const std::string& name, const std::string& bytes) {
    quarn_test::write_file(dir / name, bytes);
    return dir / name;
}

// The run time's workers are joined before the process ends.
class RuntimeEnvironment : public ::testing::Environment {
public:
    void TearDown() override { vexlo_shell::runtime::shutdown(); }
};
const auto* const kRuntimeEnvironment = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

template <class T> T block_on(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(vexlo_shell::runtime::executor(), std::move(a),
                                 boost::asio::use_future)
        .get();
}

} // namespace

TEST(RecipeFiles, NameRuleIsTheExtensionIgnoringAsciiCase) {
    const std::pair<const char*, bool> cases[] = {
        {"/x/take.quarn-recipe", true}, {"take.QUARN-Recipe", true},
        {"quarn-recipe", false},        {"take.quarn-recipe.bak", false},
        {".quarn-recipe", false},       {"take.quarn-recipes", false},
        {"take.quarn_recipe", false},   {"dir.quarn-recipe/take", false},
    };
    for (const auto& [name, yes] : cases)
        EXPECT_EQ(recipe::is_recipe_name(name), yes) << name;
}

TEST(RecipeFiles, ReadKeepsTheSizeLimitAndRefusesWhatCannotBeRead) {
    TempDir dir;
    const std::string exact(recipe::kMaxBytes, 'a');
    EXPECT_EQ(recipe::read(write_in(dir, "a.quarn-recipe", exact)), recipe::Delivery::file(exact));
    EXPECT_EQ(recipe::read(write_in(dir, "b.quarn-recipe", exact + "a")),
              recipe::Delivery::refused(recipe::kTooLarge));
    EXPECT_EQ(recipe::read(write_in(dir, "c.quarn-recipe", "ok \xff")),
              recipe::Delivery::refused(recipe::kCouldNotRead));
    EXPECT_EQ(recipe::read(dir.path() / "missing.quarn-recipe"),
              recipe::Delivery::refused(recipe::kCouldNotRead));
    fs::create_directory(dir.path() / "d.quarn-recipe");
    EXPECT_EQ(recipe::read(dir.path() / "d.quarn-recipe"),
              recipe::Delivery::refused(recipe::kCouldNotRead));
    EXPECT_EQ(quarn_json::to_string(recipe::Delivery::file("x").to_value()),
              R"({"kind":"file","text":"x"})");
    EXPECT_EQ(quarn_json::to_string(recipe::Delivery::refused("m").to_value()),
              R"({"kind":"refused","message":"m"})");
}

TEST(RecipeFiles, FindTakesTheFirstRegularRecipeFileAfterTheProgram) {
    TempDir dir;
    write_in(dir, "one.quarn-recipe", "1");
    write_in(dir, "two.quarn-recipe", "2");
    write_in(dir, "-flag.quarn-recipe", "3");
    fs::create_directory(dir.path() / "folder.quarn-recipe");
    using Args = std::vector<std::string>;
    EXPECT_EQ(recipe::find(Args{"one.quarn-recipe"}, dir.path()), std::nullopt)
        << "the program path is skipped";
    EXPECT_EQ(recipe::find(Args{"q", "-flag.quarn-recipe", "folder.quarn-recipe",
                                "two.quarn-recipe", "one.quarn-recipe"},
                           dir.path()),
              dir.path() / "two.quarn-recipe");
    EXPECT_EQ(recipe::find(Args{"q", (dir.path() / "one.quarn-recipe").string()}, std::nullopt),
              dir.path() / "one.quarn-recipe");
    EXPECT_EQ(recipe::find(Args{"q", "--profile-dir", "x"}, dir.path()), std::nullopt);
}

TEST(AppMenu, LinuxTemplateFollowsTheBackupStateAndKeepsItsOrder) {
    using namespace vexlo_shell::menu::model;
    const auto plain = quarn_desktop_lib::menu_model::menu_template(
        quarn_desktop_lib::menu_model::Platform::Linux, false);
    ASSERT_EQ(plain.size(), 5u);
    const auto& file = std::get<Submenu>(plain[0]);
    EXPECT_EQ(file.label, "File");
    EXPECT_EQ(file.entries, (std::vector<Entry>{Custom{"CmdOrCtrl+Q", "app.quit", "Quit"}}));
    const auto with = quarn_desktop_lib::menu_model::menu_template(
        quarn_desktop_lib::menu_model::Platform::Linux, true);
    EXPECT_EQ(std::get<Submenu>(with[0]).entries,
              (std::vector<Entry>{Custom{std::nullopt, "file.backup", "Library Backup..."},
                                  Separator{}, Custom{"CmdOrCtrl+Q", "app.quit", "Quit"}}));
    const auto& view = std::get<Submenu>(plain[2]);
    ASSERT_EQ(view.entries.size(), 8u);
    EXPECT_EQ(std::get<Custom>(view.entries[1]).id,
              "view.toggle-devtools"); // kept in the template, never built
    EXPECT_TRUE(std::holds_alternative<Separator>(view.entries[2]));
    EXPECT_EQ(std::get<Submenu>(plain[3]).kind, SubmenuKind::WindowList);
    const auto& help = std::get<Submenu>(plain[4]);
    EXPECT_EQ(help.kind, SubmenuKind::Help);
    EXPECT_EQ(
        help.entries,
        (std::vector<Entry>{Custom{std::nullopt, "help.feedback-bug", "Report a Bug..."},
                            Custom{std::nullopt, "help.feedback-feature", "Request a Feature..."},
                            Custom{std::nullopt, "help.feedback-question", "Ask a Question..."}}));
    const auto win = quarn_desktop_lib::menu_model::menu_template(
        quarn_desktop_lib::menu_model::Platform::Windows, false);
    EXPECT_EQ(std::get<Submenu>(win[0]).entries,
              (std::vector<Entry>{Custom{std::nullopt, "app.quit", "Exit"}}));
    const auto mac = quarn_desktop_lib::menu_model::menu_template(
        quarn_desktop_lib::menu_model::Platform::MacOs, false);
    EXPECT_EQ(std::get<Submenu>(mac[0]).label, "Quarn");
    EXPECT_EQ(std::get<Submenu>(mac[1]).entries,
              (std::vector<Entry>{StandardItem{Standard::CloseWindow}}));
}

TEST(MediaRoutes, SchemesMapToCorePaths) {
    const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
        {"quarn-track", "quarn-track://ABC", "/v1/media/track/abc"},
        {"quarn-track", "quarn-track://abc/ignored/more", "/v1/media/track/abc"},
        {"quarn-track", "http://quarn-track.localhost/T1", "/v1/media/track/t1"},
        {"quarn-track", "http://localhost/T1", "/v1/media/track/t1"},
        {"quarn-track", "http://localhost/", std::nullopt},
        {"quarn-probe", "quarn-probe://Click", "/v1/media/probe/click"},
        {"quarn-stem", "quarn-stem://T1/Set/Vocals", "/v1/media/stem/t1/Set/Vocals"},
        {"quarn-stem", "quarn-stem://T1/Set", std::nullopt},
        {"quarn-stem", "quarn-stem://T1/Set/Vocals/x", std::nullopt},
        {"quarn-stem", "quarn-stem://t1/../secret", "/v1/media/stem/t1/../secret"},
        {"quarn-other", "quarn-other://x", std::nullopt},
    };
    for (const auto& [scheme, uri, want] : cases)
        EXPECT_EQ(quarn_desktop_lib::media::core_path(scheme, uri), want) << uri;
}

namespace {

namespace broker = quarn_desktop_lib::embedded_core::broker;

class Session final : public broker::GestureSession {
public:
    std::string ticket = "AAAAAAAAAAAAAAAAAAAAAA";
    std::string kind = "reveal";
    std::vector<std::string> completed;
    boost::asio::awaitable<std::expected<broker::Begin, Value>> begin(std::string channel,
                                                                      quarn_json::Array) override {
        if (channel == "refused")
            co_return std::unexpected(quarn_json::parse(R"({"ok":false,"error":"no"})").value());
        co_return broker::Begin{ticket, kind, quarn_json::parse(R"({"path":"/tmp/x"})").value()};
    }
    boost::asio::awaitable<Value> complete(std::string t, Value report) override {
        completed.push_back(t + " " + quarn_json::to_string(report));
        co_return quarn_json::parse(R"({"ok":true,"data":1})").value();
    }
};

class Broker final : public broker::Gestures {
public:
    std::shared_ptr<Session> session = std::make_shared<Session>();
    std::vector<std::string> kinds;
    std::vector<std::vector<std::string>> drops;
    std::shared_ptr<broker::GestureSession> open_session(std::vector<std::string> k) override {
        kinds = std::move(k);
        return session;
    }
    std::size_t stage_drop(std::vector<std::string> paths) override {
        drops.push_back(paths);
        return paths.size();
    }
};

} // namespace

TEST(GestureBroker, WithoutACoreThereIsNoRedeemerAndDropsAreDiscarded) {
    broker::GestureSlot slot;
    EXPECT_EQ(quarn_desktop_lib::embedded_core::in_process_gestures::gesture_redeemer(slot),
              nullptr);
    EXPECT_EQ(quarn_desktop_lib::embedded_core::dropped_files::stage_drop(slot, {"/a.wav"}),
              std::nullopt);
}

TEST(GestureBroker, InProcessRedeemerPlansChecksTicketsAndRedeems) {
    broker::GestureSlot slot;
    auto b = std::make_shared<Broker>();
    slot.handle = b;
    auto redeemer = quarn_desktop_lib::embedded_core::in_process_gestures::gesture_redeemer(slot);
    ASSERT_NE(redeemer, nullptr);
    EXPECT_EQ(b->kinds,
              (std::vector<std::string>{"pick-folder", "pick-file", "save-file", "confirm",
                                        "reveal", "drag", "open-url", "relaunch", "quit-install"}));
    auto planned = redeemer->begin("library:reveal", {});
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned->kind, vexlo_shell::gesture::Kind::Reveal);
    EXPECT_EQ(quarn_json::to_string(
                  redeemer->complete(planned->ticket, vexlo_shell::gesture::Report::done())),
              R"({"ok":true,"data":1})");
    EXPECT_EQ(b->session->completed,
              (std::vector<std::string>{R"(AAAAAAAAAAAAAAAAAAAAAA {"outcome":"done"})"}));

    EXPECT_EQ(quarn_json::to_string(redeemer->begin("refused", {}).error()),
              R"({"ok":false,"error":"no"})");
    b->session->ticket = std::string(21, 'A');
    b->session->kind = "nonsense";
    EXPECT_EQ(
        quarn_json::to_string(redeemer->begin("library:reveal", {}).error()),
        R"({"ok":false,"error":"library:reveal: gesture ticket is not 16 bytes base64url","code":"bad_request"})");
    b->session->ticket = std::string(22, 'B');
    EXPECT_EQ(
        quarn_json::to_string(redeemer->begin("library:reveal", {}).error()),
        R"({"ok":false,"error":"library:reveal: unknown gesture kind","code":"bad_request"})");
}

TEST(GestureBroker, DropsReplaceTheBatchAndAnEmptyListStagesNothing) {
    broker::GestureSlot slot;
    auto b = std::make_shared<Broker>();
    slot.handle = b;
    EXPECT_EQ(
        quarn_desktop_lib::embedded_core::dropped_files::stage_drop(slot, {"/a.wav", "/b.wav"}),
        2u);
    EXPECT_EQ(quarn_desktop_lib::embedded_core::dropped_files::stage_drop(slot, {}), 0u);
    EXPECT_EQ(b->drops, (std::vector<std::vector<std::string>>{{"/a.wav", "/b.wav"}, {}}));
}

namespace {

// The Core's gesture service as the Core host hands it over.
class StartedCore final : public quarn_desktop_lib::embedded_core::host::Gestures {
public:
    explicit StartedCore(std::shared_ptr<quarn_core::wiring::gesture::Gestures> core)
        : broker_(broker::of_core(std::move(core))) {}
    std::shared_ptr<broker::Gestures> broker() const override { return broker_; }

private:
    std::shared_ptr<broker::Gestures> broker_;
};

struct RealBroker {
    quarn_test::TempDir dir;
    std::shared_ptr<quarn_core::wiring::gesture::Gestures> core =
        quarn_core::wiring::gesture::Gestures::from_deps(
            quarn_core::wiring::deps::SliceDeps::create(
                dir.path(), quarn_core::wiring::identity::ShellIdentity("Quarn", "1.0.0", false),
                quarn_core::events::EventBus(), vexlo_shell::runtime::executor()));
    broker::GestureSlot slot;
    std::shared_ptr<vexlo_shell::gesture::GestureRedeemer> redeemer;

    RealBroker() {
        quarn_desktop_lib::embedded_core::in_process_gestures::fill(
            slot, std::make_shared<StartedCore>(core));
        redeemer = quarn_desktop_lib::embedded_core::in_process_gestures::gesture_redeemer(slot);
    }
};

std::string json_text(const Value& v) {
    return quarn_json::to_string(v);
}

} // namespace

TEST(GestureBroker, InProcessRoadReachesTheCoresBroker) {
    RealBroker b;
    ASSERT_NE(b.redeemer, nullptr);
    EXPECT_EQ(
        json_text(b.redeemer->begin("queue:snapshot", {}).error()),
        R"({"ok":false,"error":"queue:snapshot is not a gesture channel","code":"bad_request"})");

    auto planned = b.redeemer->begin("storage:choose-location", {});
    ASSERT_TRUE(planned) << json_text(planned.error());
    EXPECT_EQ(planned->kind, vexlo_shell::gesture::Kind::PickFolder);
    EXPECT_EQ(
        json_text(planned->spec),
        R"({"title":"Choose the folder for Quarn data","button":"Use this folder","filters":[],"mayCreate":true})");
    auto answer = b.redeemer->complete(planned->ticket, vexlo_shell::gesture::Report::cancelled());
    ASSERT_TRUE(answer.at("ok").as_bool()) << json_text(answer);
    // Cancelled: nothing changes and the current location is the answer.
    const auto current = quarn_storage::storage::Storage(b.dir.path()).storage_location();
    ASSERT_TRUE(current);
    EXPECT_EQ(answer.at("data"), quarn_json::to_value(*current));
    EXPECT_FALSE(current->pending_data_path);
    EXPECT_EQ(
        json_text(b.redeemer->complete(planned->ticket, vexlo_shell::gesture::Report::done())),
        R"({"ok":false,"error":"gesture ticket already used","code":"gesture_spent"})");

    // The shell's failure text reaches the page unchanged, and the ticket is spent.
    auto failing = b.redeemer->begin("storage:restart-to-apply", {});
    ASSERT_TRUE(failing);
    EXPECT_EQ(json_text(b.redeemer->complete(failing->ticket,
                                             vexlo_shell::gesture::Report::failed("no installer"))),
              R"({"ok":false,"error":"no installer"})");

    // "update:install" is answered by the update gate in front of the broker; with no updater
    // started in this process, that is the off answer.
    EXPECT_EQ(
        json_text(b.redeemer->begin("update:install", {}).error()),
        R"({"ok":false,"error":"the Wevo updater is off in this build","code":"not_ported"})");
}

TEST(GestureBroker, InProcessRoadAfterAnotherShellSaidHello) {
    RealBroker b;
    ASSERT_NE(b.redeemer, nullptr);
    auto issued = b.redeemer->begin("storage:choose-location", {});
    ASSERT_TRUE(issued);
    // A shell in another process opens its own session: the in-process one is replaced.
    (void)b.core->open_session({quarn_contract::gesture::Kind::Confirm});
    EXPECT_EQ(json_text(b.redeemer->complete(issued->ticket, vexlo_shell::gesture::Report::done())),
              R"({"ok":false,"error":"unknown gesture ticket","code":"gesture_unknown"})");
    quarn_json::Array on;
    on.push_back(quarn_json::parse(R"({"writeTools":true})").value());
    EXPECT_EQ(json_text(b.redeemer->begin("agent:set-policy", on).error()),
              R"({"ok":false,"error":"the shell session was replaced","code":"native_required"})");
    // An answer that needs no native action still takes effect.
    quarn_json::Array off;
    off.push_back(quarn_json::parse(R"({"writeTools":false})").value());
    EXPECT_EQ(json_text(b.redeemer->begin("agent:set-policy", off).error()),
              R"({"ok":true,"data":{"writeTools":false}})");
    EXPECT_TRUE(fs::exists(b.dir.path() / "agent-policy.json"));
}

TEST(GestureBroker, InProcessRoadFromAThreadInsideTheRuntime) {
    RealBroker b;
    ASSERT_NE(b.redeemer, nullptr);
    // The shell's gesture service calls from a worker of the runtime's blocking pool.
    auto from_pool = boost::asio::co_spawn(
        vexlo_shell::runtime::executor(),
        [&]() -> boost::asio::awaitable<std::string> {
            co_return co_await quarn_async::run_blocking([&] {
                auto planned = b.redeemer->begin("storage:restart-to-apply", {});
                if (!planned) return json_text(planned.error());
                return json_text(
                    b.redeemer->complete(planned->ticket, vexlo_shell::gesture::Report::done()));
            });
        },
        boost::asio::use_future);
    EXPECT_EQ(from_pool.get(), R"({"ok":true,"data":null})");
}

TEST(GestureBroker, DroppedFilesReachTheBrokersDropBox) {
    RealBroker b;
    EXPECT_EQ(
        quarn_desktop_lib::embedded_core::dropped_files::stage_drop(b.slot, {"/a.wav", "/b.wav"}),
        2u);
    EXPECT_EQ(b.core->ctx().drop->take(), "/a.wav");
    EXPECT_EQ(b.core->ctx().drop->take(), "/b.wav");
    EXPECT_EQ(b.core->ctx().drop->take(), std::nullopt);
}

TEST(PairingPrompts, TextsNameTheSiblingAndItsVerbs) {
    quarn_desktop_lib::vexlo_prompts::ConsentRequest r{
        "id.x", "Loopster", "2.1", "/opt/loopster", {}, {}, std::nullopt};
    EXPECT_EQ(quarn_desktop_lib::vexlo_prompts::consent_text(r),
              "Loopster 2.1 (Unverified) wants to work with Quarn.\n\nApp: /opt/loopster\nIt will "
              "send to Quarn: "
              "nothing\nIt will receive from Quarn: nothing\n\nAllow it?");
    r.sends = {"analysis.result", "track.open"};
    r.receives = {"track.open"};
    r.verification = "";
    EXPECT_EQ(quarn_desktop_lib::vexlo_prompts::consent_text(r),
              "Loopster 2.1 (Verified) wants to work with Quarn.\n\nApp: /opt/loopster\nIt will "
              "send to Quarn: "
              "analysis.result, track.open\nIt will receive from Quarn: track.open\n\nAllow it?");
    EXPECT_EQ(quarn_desktop_lib::vexlo_prompts::confirm_text(
                  {"Loopster", "2.1", "/opt/loopster", {"track.open"}}),
              "Let Quarn and Loopster work together?\n\nLoopster 2.1 (Unverified)\nApp: "
              "/opt/loopster\nQuarn will "
              "send: track.open");
    EXPECT_EQ(
        quarn_desktop_lib::vexlo_prompts::confirm_text({"L", "1", "/p", {}}),
        "Let Quarn and L work together?\n\nL 1 (Unverified)\nApp: /p\nQuarn will send: nothing");
    // A name, version or path that would turn the text around is shown without its controls.
    EXPECT_EQ(quarn_desktop_lib::vexlo_prompts::confirm_text(
                  {"Loop\u202e(deifireV)\u2066", "2.\u200f1", "/opt/\u202eloop", {}}),
              "Let Quarn and Loop(deifireV) work together?\n\nLoop(deifireV) 2.1 "
              "(Unverified)\nApp: /opt/loop\nQuarn will send: nothing");
    r.name = "Loopster\u202e";
    r.exe = "/opt/loop\nster";
    EXPECT_TRUE(quarn_desktop_lib::vexlo_prompts::consent_text(r).starts_with(
        "Loopster 2.1 (Verified) wants to work with Quarn.\n\nApp: /opt/loop ster\n"));
}

namespace {
class ScriptedAsk final : public quarn_desktop_lib::vexlo_prompts::Ask {
public:
    enum class Mode { Yes, No, Throw } mode;
    explicit ScriptedAsk(Mode m) : mode(m) {}
    std::string asked;
    bool ask(const std::string& q) override {
        asked = q;
        if (mode == Mode::Throw) throw std::runtime_error("box gone");
        return mode == Mode::Yes;
    }
};
} // namespace

TEST(PairingPrompts, AnswersComeFromTheAskingThreadAndFailuresDecline) {
    using quarn_desktop_lib::vexlo_prompts::Decision;
    auto yes = std::make_shared<ScriptedAsk>(ScriptedAsk::Mode::Yes);
    quarn_desktop_lib::vexlo_prompts::NativeConsent consent(yes);
    EXPECT_EQ(block_on(consent.ask({"i", "N", "1", "/p", {}, {}, std::nullopt})), Decision::Allow);
    EXPECT_TRUE(yes->asked.starts_with("N 1 (Unverified) wants to work with Quarn."));
    quarn_desktop_lib::vexlo_prompts::NativeConsent no(
        std::make_shared<ScriptedAsk>(ScriptedAsk::Mode::No));
    EXPECT_EQ(block_on(no.ask({})), Decision::Deny);
    quarn_desktop_lib::vexlo_prompts::NativeConfirm broken(
        std::make_shared<ScriptedAsk>(ScriptedAsk::Mode::Throw));
    EXPECT_FALSE(block_on(broken.confirm({})));
}

TEST(DragIcon, IsASixteenPixelRgbaPngOfTheDisc) {
    const std::string png = quarn_desktop_lib::drag_icon::png();
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x10\0\0\0\x10", 8));
    EXPECT_EQ(png[24], 8);
    EXPECT_EQ(png[25], 6);
    // The pixels: inflate the image data and look at the widest row and a corner.
    const std::uint32_t idat_len = (std::uint8_t(png[33]) << 24) | (std::uint8_t(png[34]) << 16) |
                                   (std::uint8_t(png[35]) << 8) | std::uint8_t(png[36]);
    ASSERT_EQ(png.substr(37, 4), "IDAT");
    std::string raw(16 * 65, '\0');
    uLongf size = raw.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &size,
                         reinterpret_cast<const Bytef*>(png.data() + 41), idat_len),
              Z_OK);
    ASSERT_EQ(size, raw.size());
    auto pixel = [&](int x, int y) {
        return raw.substr(std::size_t(y) * 65 + 1 + std::size_t(x) * 4, 4);
    };
    EXPECT_EQ(pixel(1, 5), std::string("\x7C\x5C\xFF\xFF", 4));
    EXPECT_EQ(pixel(0, 5), std::string(4, '\0'));
    EXPECT_EQ(pixel(5, 1), std::string("\x7C\x5C\xFF\xFF", 4));
    EXPECT_EQ(pixel(4, 1), std::string(4, '\0'));
    EXPECT_EQ(pixel(8, 0), std::string(4, '\0'));
    EXPECT_EQ(pixel(8, 15), std::string(4, '\0'));
}

} // namespace window_units_test
