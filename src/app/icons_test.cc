/*
 * Tests frame choice on small ICO files built in memory, then the theme lookup and the icons built
 * into the program. Ico lays out header, directory and data from a list of Entry values, whose
 * overrides let a case describe a range that does not match its data. The built-in files are read
 * back with Le, and IcoFrame's answers are compared with the directory and the PNG headers.
 */
#include "app/icons.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillmark::app {
namespace {

// Low byte first; bits above the given width are dropped.
void PutLe(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The Le in icons.cc sits in an unnamed namespace and cannot be reached from here.
uint32_t Le(std::string_view s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

struct Entry {
  int width, height;  // as stored: 0 means 256
  std::string data;
  // Overrides of the directory's size and offset fields, to describe broken ranges.
  int64_t size = -1, offset = -1;
};

// An ICO file with the entries' data laid out after the directory in order.
std::string Ico(const std::vector<Entry>& entries, int reserved = 0, int type = 1) {
  std::string s;
  PutLe(s, reserved, 2);
  PutLe(s, type, 2);
  PutLe(s, entries.size(), 2);
  // Where the next frame's data goes: with two entries the first starts at 6 + 32 = 38.
  size_t at = 6 + 16 * entries.size();
  for (const Entry& e : entries) {
    s += static_cast<char>(e.width);
    s += static_cast<char>(e.height);
    PutLe(s, 0, 2);
    PutLe(s, 1, 2);
    PutLe(s, 32, 2);
    // Zero counts as an override, so a case can store an empty size; only negative values fall
    // back to the real one.
    PutLe(s, e.size >= 0 ? e.size : e.data.size(), 4);
    PutLe(s, e.offset >= 0 ? e.offset : at, 4);
    // Advances by the real length even when the size is overridden, so later entries still point
    // at their own data.
    at += e.data.size();
  }
  for (const Entry& e : entries) s += e.data;
  return s;
}

TEST(IcoFrameTest, Refusals) {
  const Entry ok16{16, 16, "sixteen"}, ok32{32, 32, "thirty-two"};
  struct Case {
    const char* name;
    std::string ico;
    int wanted;
    const char* error;
  } cases[] = {
      {"wanted size 0", Ico({ok16}), 0, kBadIco},
      {"negative wanted size", Ico({ok16}), -16, kBadIco},
      {"shorter than the header", std::string("\0\0\1\0\1", 5), 16, kBadIco},
      {"reserved word set", Ico({ok16}, 1), 16, kBadIco},
      {"a cursor file", Ico({ok16}, 0, 2), 16, kBadIco},
      {"a bad header before a bad directory", Ico({}, 0, 2), 16, kBadIco},
      {"no entries", Ico({}), 16, kIncompleteIcoDirectory},
      {"directory cut short", Ico({ok16, ok32}).substr(0, 6 + 16 + 8), 16, kIncompleteIcoDirectory},
      {"the third entry is not square though the first fits exactly",
       Ico({ok16, ok32, {48, 32, "wide"}}), 16, kIcoNotSquare},
      {"not square comes before a bad range in one entry", Ico({ok16, {32, 16, "x", 0}}), 16,
       kIcoNotSquare},
      {"entries are checked in order", Ico({{16, 16, "x", 0}, {32, 16, "y"}}), 16, kIcoBadRange},
      {"empty frame", Ico({ok16, {32, 32, "x", 0}}), 16, kIcoBadRange},
      {"frame starting inside the directory", Ico({ok16, {32, 32, "x", -1, 6 + 2 * 16 - 1}}), 16,
       kIcoBadRange},
      {"frame starting in the header", Ico({{16, 16, "x", -1, 0}}), 16, kIcoBadRange},
      {"frame one byte past the end", Ico({ok16, {32, 32, "x", 2}}), 16, kIcoBadRange},
      {"offset and size that wrap around 32 bits", Ico({ok16, {32, 32, "x", 0x20, 0xfffffff0}}), 16,
       kIcoBadRange},
  };
  // In the wrapping case 0xfffffff0 + 0x20 is 0x100000010; cut to 32 bits it would be 0x10 and
  // pass the upper bound.
  for (const Case& c : cases) {
    auto frame = IcoFrame(c.ico, c.wanted);
    ASSERT_FALSE(frame) << c.name;
    // Comparing the message and not just the failure pins the order of the checks, as some cases
    // break two rules at once.
    EXPECT_EQ(frame.error().message(), c.error) << c.name;
  }
}

TEST(IcoFrameTest, Choice) {
  struct Case {
    const char* name;
    std::vector<int> dimensions;  // stored widths, 0 meaning 256
    int wanted;
    size_t chosen;  // index into dimensions
  } cases[] = {
      {"above every frame: the largest", {0, 128, 64, 48, 32, 16}, 300, 0},
      {"just above 128", {0, 128, 64, 48, 32, 16}, 129, 0},
      {"between two frames: the next larger", {0, 128, 64, 48, 32, 16}, 24, 4},
      {"an exact size", {0, 128, 64, 48, 32, 16}, 48, 3},
      {"below every frame: the smallest", {0, 128, 64, 48, 32, 16}, 1, 5},
      {"frames out of order", {32, 16, 0, 48}, 20, 0},
      {"frames out of order, largest fallback", {32, 200, 16}, 255, 1},
      {"equal frames that fit: the first", {64, 32, 32, 16}, 24, 1},
      {"equal frames, none large enough: the first", {16, 32, 32}, 64, 1},
  };
  for (const Case& c : cases) {
    std::vector<Entry> entries;
    // The index in the data tells frames of equal size apart, which their dimensions could not.
    for (size_t i = 0; i < c.dimensions.size(); ++i)
      entries.push_back({c.dimensions[i], c.dimensions[i], "frame " + std::to_string(i)});
    const std::string ico = Ico(entries);  // the frame is a view into it
    auto frame = IcoFrame(ico, c.wanted);
    ASSERT_TRUE(frame) << c.name << ": " << frame.error().message();
    EXPECT_EQ(*frame, "frame " + std::to_string(c.chosen)) << c.name;
  }
}

TEST(ThemeTest, LightOnlyForExactlyLight) {
  const Colour light{243, 245, 248, 255}, dark{17, 19, 24, 255};
  EXPECT_NE(ThemeIcon("light"), ThemeIcon("dark"));
  for (auto [theme, is_light] : {std::pair{"light", true},
                                 {"dark", false},
                                 {"", false},
                                 {"Light", false},
                                 {"light ", false}}) {
    EXPECT_EQ(WindowBackground(theme), is_light ? light : dark) << theme;
    // Pointers are compared, so this needs the same built-in file and not merely equal bytes; the
    // check above that the two files differ gives it meaning.
    EXPECT_EQ(ThemeIcon(theme).data(), ThemeIcon(is_light ? "light" : "dark").data()) << theme;
  }
}

// The built-in files: six square 32-bit PNG frames of the six sizes, each one the frame
// picked for its own size.
TEST(ThemeTest, BuiltInIconFiles) {
  for (const char* theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    std::string_view ico = ThemeIcon(theme);
    ASSERT_GE(ico.size(), 6u);
    ASSERT_EQ(Le(ico, 4, 2), 6u);
    std::set<int> sizes;
    for (size_t i = 0; i < 6; ++i) {
      const size_t entry = 6 + 16 * i;
      const int dimension = ico[entry] == 0 ? 256 : static_cast<unsigned char>(ico[entry]);
      sizes.insert(dimension);
      EXPECT_EQ(Le(ico, entry + 6, 2), 32u) << dimension;
      auto frame = IcoFrame(ico, dimension);
      ASSERT_TRUE(frame) << frame.error().message();
      // The view must start at this entry's own offset, so picking a neighbouring frame would
      // show.
      EXPECT_EQ(frame->data(), ico.data() + Le(ico, entry + 12, 4)) << dimension;
      // The 8-byte signature plus the 25-byte IHDR chunk, which covers the reads up to byte 25
      // below.
      ASSERT_GE(frame->size(), 33u);
      EXPECT_EQ(frame->substr(0, 8), "\x89PNG\r\n\x1a\n") << dimension;
      EXPECT_EQ(frame->substr(12, 4), "IHDR") << dimension;
      // PNG stores its numbers big-endian, so Le does not fit; width is at 16 and height at 20.
      auto be = [&](size_t at) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>((*frame)[at + k]);
        return v;
      };
      EXPECT_EQ(be(16), static_cast<uint32_t>(dimension));
      EXPECT_EQ(be(20), static_cast<uint32_t>(dimension));
      // 8 bits per channel, RGBA.
      EXPECT_EQ((*frame)[24], 8);
      EXPECT_EQ((*frame)[25], 6);
    }
    // Six entries can fill this set only when none repeats a size.
    EXPECT_EQ(sizes, (std::set<int>{16, 32, 48, 64, 128, 256}));
  }
}

}  // namespace
}  // namespace quillmark::app
