#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_contract/names.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace names_test {

namespace {

using namespace quarn_contract::names;
using namespace std::literals;

std::string units(std::size_t n, std::string_view piece) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += piece;
    return out;
}

TEST(Names, HiddenCharactersAreEachClassOfTheRule) {
    // Controls, bidirectional marks, embeddings, overrides and isolates, zero-width characters and
    // the byte order mark, line and paragraph separators, tag characters, and the other default
    // ignorable code points: the soft hyphen, the combining grapheme joiner, the Hangul and
    // Khmer fillers, the Mongolian selectors, the invisible operators, the variation selectors,
    // the shorthand format controls and the musical symbols' beams and slurs.
    for (char32_t c :
         {U'\0',         U'\a',         U'\t',         U'\x1B',       U'\x1F',       U'\x7F',
          U'\u0080',     U'\u0085',     U'\u009F',     U'\u00AD',     U'\u034F',     U'\u061C',
          U'\u115F',     U'\u1160',     U'\u17B4',     U'\u17B5',     U'\u180B',     U'\u180E',
          U'\u180F',     U'\u200B',     U'\u200C',     U'\u200D',     U'\u200E',     U'\u200F',
          U'\u2028',     U'\u2029',     U'\u202A',     U'\u202C',     U'\u202E',     U'\u2060',
          U'\u2061',     U'\u2064',     U'\u2065',     U'\u2066',     U'\u2069',     U'\u206A',
          U'\u206F',     U'\u3164',     U'\uFE00',     U'\uFE0F',     U'\uFEFF',     U'\uFFA0',
          U'\uFFF0',     U'\uFFF8',     U'\U0001BCA0', U'\U0001BCA3', U'\U0001D173', U'\U0001D17A',
          U'\U000E0000', U'\U000E0001', U'\U000E0041', U'\U000E007F', U'\U000E0100', U'\U000E0FFF'})
        EXPECT_TRUE(is_hidden(c)) << std::hex << static_cast<std::uint32_t>(c);
    // Their neighbours, letters of right-to-left scripts and visible spaces are kept.
    for (char32_t c :
         {U' ',          U'a',          U'~',          U'\u00A0',     U'\u00A1',     U'\u00AC',
          U'\u00AE',     U'\u034E',     U'\u0350',     U'\u05D0',     U'\u0627',     U'\u061B',
          U'\u061D',     U'\u115E',     U'\u1161',     U'\u17B3',     U'\u17B6',     U'\u180A',
          U'\u1810',     U'\u200A',     U'\u2010',     U'\u2027',     U'\u202F',     U'\u205F',
          U'\u2070',     U'\u3000',     U'\u3163',     U'\u3165',     U'\uFDFF',     U'\uFE10',
          U'\uFEFE',     U'\uFF9F',     U'\uFFA1',     U'\uFFEF',     U'\uFFF9',     U'\uFFFD',
          U'\U0001BC9F', U'\U0001BCA4', U'\U0001D172', U'\U0001D17B', U'\U0001F600', U'\U000DFFFF',
          U'\U000E1000'})
        EXPECT_FALSE(is_hidden(c)) << std::hex << static_cast<std::uint32_t>(c);
    // The controls alone are what the peers' printable texts leave out.
    for (char32_t c : {U'\0', U'\x1F', U'\x7F', U'\u009F'})
        EXPECT_TRUE(is_control(c));
    for (char32_t c : {U' ', U'\u00A0', U'\u202E', U'\u200B'})
        EXPECT_FALSE(is_control(c));
}

TEST(Names, HiddenCharactersGoAndThoseThatPartWordsBecomeSpaces) {
    const struct {
        std::string given;
        std::string kept;
    } cases[] = {
        {"Phone \u202Egnp.exe", "Phone gnp.exe"},
        {"a\0b\x07"
         "c"s,
         "abc"},
        {"one\ttwo\r\nthree\u0085four\u2028five\u2029six", "one two  three four five six"},
        {"\u05D0\u200F\u05D1", "\u05D0\u05D1"},
        {"zero\u200Bwidth\u200C\u200D\u2060\uFEFF", "zerowidth"},
        {"\u2066isolated\u2069 \u202Aembedded\u202C", "isolated embedded"},
        // The flag of England: a black flag and its tag sequence, of which the flag is left.
        {"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F", "\U0001F3F4"},
        {"x\xFFy\xC2", "x\xFFy\xC2"}, // malformed bytes are kept as they are
        {"Plain name", "Plain name"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(without_hidden(c.given), c.kept) << c.given;
        EXPECT_EQ(has_hidden(c.given), c.given != c.kept) << c.given;
    }
}

TEST(Names, HiddenCharactersInOneLine) {
    EXPECT_EQ(replace_hidden("song\u202E3pm\u2066x\u2069\t\u0085y\u200B"s, ' '), "song 3pm x   y ");
    EXPECT_EQ(replace_hidden("\xD7\x90 \xFF\u00A0"s, '-'), "\xD7\x90 \xFF\u00A0");
    EXPECT_EQ(replace_hidden("a\U000E0041b", '-'), "a-b");
}

TEST(Names, CleanedIsTrimmedAndCappedIsCut) {
    EXPECT_EQ(cleaned("  \uFEFFName\u200B \u3000"), "Name");
    EXPECT_EQ(cleaned("\u202E \t"), "");
    EXPECT_EQ(cleaned(" a\tb "), "a b");
    // Cleaning keeps the length: the cap is for the rule that takes the name.
    EXPECT_EQ(cleaned(std::string(100, 'n')), std::string(100, 'n'));

    EXPECT_FALSE(over_cap(std::string(kMaxUnits, 'n')));
    EXPECT_TRUE(over_cap(std::string(kMaxUnits + 1, 'n')));
    // UTF-16 units, as the renderer counts: an emoji is two, a letter with an accent one.
    EXPECT_FALSE(over_cap(units(40, "\U0001F600")));
    EXPECT_TRUE(over_cap(units(40, "\U0001F600") + "a"));
    EXPECT_FALSE(over_cap(units(80, "\u00E9")));

    EXPECT_EQ(capped(std::string(10000, 'n')), std::string(kMaxUnits, 'n'));
    EXPECT_EQ(capped(units(40, "\u00E9") + units(100, "\u00E9")), units(80, "\u00E9"));
    // An emoji that would straddle the cap is left out whole.
    EXPECT_EQ(capped("a" + units(50, "\U0001F600")), "a" + units(39, "\U0001F600"));
    // A cut that ends on a space leaves no space at the end; hidden characters do not count.
    EXPECT_EQ(capped(std::string(79, 'n') + " x"), std::string(79, 'n'));
    EXPECT_EQ(capped(units(100, "\u200B") + "short"), "short");
    EXPECT_EQ(capped(" \u200B "), "");
}

TEST(Names, DeviceNamesWhateverFollowsThem) {
    for (std::string_view name : {"CON", "con", "Con", "PRN", "aux", "NUL", "nul.txt", "NUL.tar.gz",
                                  "con .txt", "CON ", "COM0", "com1", "COM9", "lpt1", "LPT9",
                                  "COM\u00B9", "lpt\u00B2", "COM\u00B3.log", "com1.live"})
        EXPECT_TRUE(is_device_name(name)) << name;
    for (std::string_view name :
         {"", "CO", "COM", "LPT", "COM10", "LPT10", "CONN", "Console", "xCON", " CON", "CON-track",
          "COMa", "COM\u00B4", "com\u2079", ".con", "con-playlist.live", "AUX_1"})
        EXPECT_FALSE(is_device_name(name)) << name;
}

TEST(Names, FileStemsHoldUpOnEveryFileSystem) {
    const StemRule track{'-', "Quarn track", "track", 0};
    const struct {
        std::string name;
        std::string stem;
    } cases[] = {
        {"My Song", "My Song"},
        {"a/b:c?", "a-b-c-"},
        {"<>:\"/\\|?*", "---------"},
        {"Song.", "Song"},
        {"  . .  ", "Quarn track"},
        {". . . a . . .", "a"},
        {".hidden", "hidden"},
        {"", "Quarn track"},
        {"tab\there", "tab-here"},
        {"song\u202E3pm", "song-3pm"},
        {"Zero\u200Bwidth", "Zero-width"},
        {"\uFEFFStart", "-Start"},
        {"CON", "CON-track"},
        {"con", "con-track"},
        {"con.txt", "con-track.txt"},
        {"NUL .tar.gz", "NUL-track.tar.gz"},
        {"com1.live", "com1-track.live"},
        {"COM10", "COM10"},
        {"Console", "Console"},
        {"\u05D0\u05D1 \u00E9t\u00E9", "\u05D0\u05D1 \u00E9t\u00E9"},
        {std::string(10000, 'n'), std::string(kMaxUnits, 'n')},
        {std::string(79, 'n') + " .x", std::string(79, 'n')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(file_stem(c.name, track), c.stem) << c.name;

    // The rule's own replacement, fallback and word.
    EXPECT_EQ(file_stem("a/b", {'_', "persona", "persona", 0}), "a_b");
    EXPECT_EQ(file_stem("...", {'_', "persona", "persona", 0}), "persona");
    EXPECT_EQ(file_stem("aux.mix", {'-', "playlist", "playlist", 0}), "aux-playlist.mix");

    // The stem leaves the caller's room free: 80 letters of three bytes each are 240 bytes.
    const std::string wide = units(80, "\u65E5");
    EXPECT_EQ(file_stem(wide, track), wide);
    const std::string roomy = file_stem(wide, {'-', "x", "x", 64});
    EXPECT_EQ(roomy, units(63, "\u65E5"));
    EXPECT_LE(roomy.size() + 64, kMaxFileNameBytes);
    // A device name keeps its word within the cap and the room too: what follows gives way.
    const std::string device = file_stem("con." + std::string(300, 'e'), track);
    EXPECT_EQ(device, "con-track." + std::string(kMaxUnits - 10, 'e'));
    const std::string wide_device =
        file_stem("con." + units(300, "\u65E5"), {'-', "x", "playlist", 45});
    EXPECT_TRUE(wide_device.starts_with("con-playlist.\u65E5")) << wide_device;
    EXPECT_LE(wide_device.size(), kMaxFileNameBytes - 45);
    EXPECT_GT(wide_device.size(), kMaxFileNameBytes - 45 - 3); // cut at the last whole letter
    // A cut that leaves a device name is caught after the cut.
    EXPECT_EQ(file_stem("COM1" + std::string(90, ' ') + "x", track), "COM1-track");
}

TEST(Names, EveryStemIsAPlainFileName) {
    for (std::string_view name :
         {"CON", "con.txt", "a/b", " . ", "\u202Egnp.exe", "x\u200B", "Song.", "com\u00B9.x", "",
          "\U000E0001", "Phone \u202Egnp.exe", "LPT9 . .", "\t\r\n"})
        EXPECT_TRUE(is_plain_file_name(file_stem(name, {'-', "fallback", "word", 0}))) << name;
}

TEST(Names, PlainFileNames) {
    for (std::string_view name : {"Mix.wav", "My Song (2)", ".profile", "\u00E9t\u00E9 mix",
                                  "COM10", "Console.txt", "a.b.c", "...", "Song.", "Song "})
        EXPECT_TRUE(is_plain_file_name(name)) << name;
    for (std::string_view name : std::initializer_list<std::string_view>{
             "",        ".",       "..",  "a/b",        "a\\b",     "a:b",        "a*",
             "what?",   "<x>",     "a|b", "say \"hi\"", "a\0b"sv,   "tab\t",      "song\u202E3pm",
             "x\u200B", "\uFEFFx", "CON", "con.txt",    "lpt1.mid", "a\U000E0041"})
        EXPECT_FALSE(is_plain_file_name(name)) << name;
}

} // namespace

} // namespace names_test
