// The text layer: fixed arrays, safe cuts and the encodings of UTAU's files.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "platform/path.h"
#include "platform/text.h"

using namespace sorane;

TEST(TextTest, CopyAppendCompare) {
  char16_t buf[4];
  EXPECT_EQ(U16Copy(buf, u"abcdef"), 3u);
  EXPECT_EQ(std::u16string(buf), u"abc");
  EXPECT_EQ(U16Copy(buf, nullptr), 0u);
  EXPECT_EQ(buf[0], 0);
  U16Copy(buf, u"a");
  U16Append(buf, u"bcd");
  EXPECT_EQ(std::u16string(buf), u"abc");
  // A surrogate pair is kept whole or dropped whole.
  const char16_t pair[] = {u'a', u'b', 0xD83C, 0xDFB5, 0};
  EXPECT_EQ(U16Copy(buf, pair), 2u);
  EXPECT_EQ(std::u16string(buf), u"ab");
  EXPECT_LT(U16Compare(u"a", u"b"), 0);
  EXPECT_EQ(U16Compare(nullptr, u""), 0);
  EXPECT_EQ(U16CompareNoCaseAscii(u"Oto.INI", u"oto.ini"), 0);
  EXPECT_NE(U16CompareNoCaseAscii(u"Ａ", u"ａ"), 0);  // only ASCII folds
}

TEST(TextTest, Cp932RoundTripAndCuts) {
  const std::u16string kana = u"あ強ｱA";
  std::string sjis = U16ToCp932(kana);
  EXPECT_EQ(sjis, std::string("\x82\xA0\x8B\xAD\xB1" "A"));
  EXPECT_EQ(Cp932ToU16(sjis), kana);
  // Cutting "あ強" (4 bytes) to 3 keeps only the first character.
  EXPECT_EQ(CutCp932(sjis.data(), sjis.size(), 3), 2u);
  EXPECT_EQ(CutCp932(sjis.data(), sjis.size(), 5), 5u);
  // Lead bytes run up to 0xFC: IBM-extension kanji such as 髙 (0xFB 0xFC), common in names,
  // and the user-defined area from 0xF0 are never cut in two.
  const std::string ibm = "a" + U16ToCp932(u"髙髙");
  ASSERT_EQ(ibm, std::string("a\xFB\xFC\xFB\xFC"));
  for (size_t limit : {2u, 3u, 4u}) EXPECT_EQ(CutCp932(ibm.data(), ibm.size(), limit), 1u + (limit - 1) / 2 * 2) << limit;
  const std::string user = "a\xF0\x40\xF0\x40";
  EXPECT_EQ(CutCp932(user.data(), user.size(), 2), 1u);
  EXPECT_EQ(CutCp932(user.data(), user.size(), 4), 3u);
  // A lone lead byte at the end and an invalid byte become replacement characters.
  EXPECT_EQ(Cp932ToU16(std::string("a\x82")), u"a\uFFFD");
  EXPECT_EQ(Cp932ToU16(std::string("\x82\xA0\xFF")), u"あ\uFFFD");
}

// Every system's converter keeps one rule: a byte that does not start a character of
// code page 932, or starts a pair that 932 does not assign, is one U+FFFD, and the
// next byte is read afresh.
TEST(TextTest, Cp932DecodesAndReplacesTheSameEverywhere) {
  struct Case {
    const char *name;
    std::string bytes;
    std::u16string text;
  };
  const Case cases[] = {
      {"ASCII keeps backslash and tilde", "C:\\a~", u"C:\\a~"},
      {"half-width kana", "\xB1\xDF", u"ｱﾟ"},
      {"NEC and IBM extensions", "\x87\x40\xED\x40\xFA\x40", u"①纊ⅰ"},
      {"user-defined area", "\xF0\x40", u"\uE000"},
      {"bytes that start nothing", "\x80\xA0\xFD\xFE\xFF", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"lead byte before a byte that cannot follow it", "\x82\x20\x81\x7F", u"\uFFFD \uFFFD\x7F"},
      {"unassigned pair", "\x85\x40x", u"\uFFFD@x"},
      {"lead byte at the end", "a\x82", u"a\uFFFD"},
      {"good text after bad", "\xFF\x82\xA0", u"\uFFFDあ"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Cp932ToU16(c.bytes), c.text);
  }
  // What 932 cannot write becomes one "?" per UTF-16 unit, never a look-alike.
  const char16_t lone[] = {u'a', 0xDC00, 0};
  EXPECT_EQ(U16ToCp932(lone), "a?");
  EXPECT_EQ(U16ToCp932(u"é🎵あ"), "???\x82\xA0");
}

// The "A" functions' text in the locale's code page, as far as this machine has the
// locales: a UTF-8 one and one of code page 932.
TEST(TextTest, LocaleConversionsReplaceAndCutWholeCharacters) {
  struct Locale {
    const char *names[3];
    std::string bad, good;  // a byte that starts nothing; "あい" in that encoding
  };
  const Locale locales[] = {
      {{"C.UTF-8", ".UTF8", nullptr}, "\xFF", "\xE3\x81\x82\xE3\x81\x84"},
      {{"ja_JP.SJIS", ".932", "Japanese_Japan.932"}, "\xFD", "\x82\xA0\x82\xA2"},
  };
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  int tried = 0;
  for (const Locale &l : locales) {
    const char *name = nullptr;
    for (const char *candidate : l.names)
      if (candidate && !name && std::setlocale(LC_CTYPE, candidate)) name = candidate;
    if (!name) continue;
    SCOPED_TRACE(name);
    ++tried;
    EXPECT_EQ(LocaleToU16(l.good.c_str(), 259), u"あい");
    EXPECT_EQ(LocaleToU16(l.good.c_str(), 1), u"あ");
    EXPECT_EQ(LocaleToU16((l.bad + "a").c_str(), 259), u"\uFFFDa");
    char out[16];
    ASSERT_TRUE(U16ToLocale(u"あい", out, sizeof out));
    EXPECT_EQ(std::string(out), l.good);
    // Room for one character and the terminator only: the second is left out whole.
    ASSERT_TRUE(U16ToLocale(u"あい", out, l.good.size() / 2 + 1));
    EXPECT_EQ(std::string(out), l.good.substr(0, l.good.size() / 2));
    EXPECT_FALSE(U16ToLocale(u"x", out, 0));
  }
  std::setlocale(LC_CTYPE, saved.c_str());
  if (tried == 0) GTEST_SKIP() << "neither a UTF-8 nor a code page 932 locale on this machine";
}

TEST(TextTest, Utf8RoundTripAndCuts) {
  const std::u16string text = u"あ🎵z";
  std::string utf8 = U16ToUtf8(text);
  EXPECT_EQ(utf8, "\xE3\x81\x82\xF0\x9F\x8E\xB5z");
  EXPECT_EQ(Utf8ToU16(utf8), text);
  EXPECT_EQ(CutUtf8(utf8.data(), utf8.size(), 5), 3u);
  EXPECT_EQ(CutUtf8(utf8.data(), utf8.size(), 2), 0u);
  EXPECT_EQ(Utf8ToU16(std::string("\xC0\xAF" "a\xE3\x81")), u"\uFFFD\uFFFDa\uFFFD");
  const char16_t lone[] = {0xD800, u'x', 0};
  EXPECT_EQ(U16ToUtf8(lone), "\xEF\xBF\xBDx");
}

// One U+FFFD for each maximal ill-formed subsequence, the same from a text in memory
// and from a file, so that an alias and a lyric of the same bytes match.
TEST(TextTest, IllFormedUtf8GivesOneReplacementPerMaximalSubsequence) {
  struct Case {
    const char *what, *bytes;
    std::u16string text;
    bool wellFormed;
  };
  const Case cases[] = {
      {"kana, a four-byte character, U+FFFD itself", "\xE3\x81\x82\xF0\x9F\x8E\xB5\xEF\xBF\xBD", u"あ🎵\uFFFD", true},
      {"a three-byte start before ASCII", "\xE3\x81\x41", u"\uFFFDA", false},
      {"a start cut by the end", "a\xE3\x81", u"a\uFFFD", false},
      {"a four-byte start before ASCII", "\xF0\x9F\x8Ez", u"\uFFFDz", false},
      {"a continuation byte alone", "\x80x\xBF", u"\uFFFDx\uFFFD", false},
      {"C0, C1 and F5..FF start nothing", "\xC0\xAF\xC1\xBF\xF5\x80\xFF", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD", false},
      {"overlong three-byte form", "\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD", false},
      {"overlong four-byte form", "\xF0\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
      {"a surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
      {"a lead before another lead", "\xC3\xE3\x81\x82", u"\uFFFDあ", false},
      {"mixed", "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
       u"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = c.bytes;
    std::u16string text;
    EXPECT_EQ(sorane::DecodeUtf8(bytes.data(), bytes.size(), text), c.wellFormed);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(Utf8ToU16(bytes), c.text);
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
    char16_t piece[64];
    const size_t n = ReadUtf8TextPiece(file, piece, 64, true);
    EXPECT_EQ(std::u16string(piece, n), c.text);
    std::fclose(file);
  }
}

TEST(PathTest, BothSlashesAreSeparators) {
  const std::string sep(1, static_cast<char>(kPathSeparator));
  EXPECT_EQ(NativePath(u"voice\\uta/oto.ini"), "voice" + sep + "uta" + sep + "oto.ini");
  EXPECT_EQ(NativePath(u"/tmp/あ"), sep + "tmp" + sep + "\xE3\x81\x82");
  EXPECT_EQ(OpenFile(u"", "rb"), nullptr);
  EXPECT_EQ(OpenFile(nullptr, "rb"), nullptr);
}

TEST(TextTest, Utf8PiecesEndOnlyAtALineFeed) {
  // U+1000A would read as a line feed if the end test looked at the folded value.
  std::FILE *file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const char bytes[] = "\xEF\xBB\xBF" "a\xF0\x90\x80\x8A" "b\r\nc";
  std::fwrite(bytes, 1, sizeof bytes - 1, file);
  std::rewind(file);
  char16_t piece[64];
  size_t n = ReadUtf8TextPiece(file, piece, 64, true);
  EXPECT_EQ(std::u16string(piece, n), u"a\U0001000Ab\n");
  n = ReadUtf8TextPiece(file, piece, 64, false);
  EXPECT_EQ(std::u16string(piece, n), u"c");
  std::fclose(file);
}
