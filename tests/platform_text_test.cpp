// The text layer: fixed arrays, safe cuts and the encodings of UTAU's files.
#include <gtest/gtest.h>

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
  // A lone lead byte at the end and an invalid byte become replacement characters.
  EXPECT_EQ(Cp932ToU16(std::string("a\x82")), u"a\uFFFD");
  EXPECT_EQ(Cp932ToU16(std::string("\x82\xA0\xFF")), u"あ\uFFFD");
}

TEST(TextTest, Utf8RoundTripAndCuts) {
  const std::u16string text = u"あ🎵z";
  std::string utf8 = U16ToUtf8(text);
  EXPECT_EQ(utf8, "\xE3\x81\x82\xF0\x9F\x8E\xB5z");
  EXPECT_EQ(Utf8ToU16(utf8), text);
  EXPECT_EQ(CutUtf8(utf8.data(), utf8.size(), 5), 3u);
  EXPECT_EQ(CutUtf8(utf8.data(), utf8.size(), 2), 0u);
  EXPECT_EQ(Utf8ToU16(std::string("\xC0\xAF" "a\xE3\x81")), u"\uFFFD\uFFFDa\uFFFD\uFFFD");
  const char16_t lone[] = {0xD800, u'x', 0};
  EXPECT_EQ(U16ToUtf8(lone), "\xEF\xBF\xBDx");
}

TEST(PathTest, BackslashIsASeparator) {
  EXPECT_EQ(NativePath(u"voice\\uta\\oto.ini"), "voice/uta/oto.ini");
  EXPECT_EQ(NativePath(u"/tmp/あ"), "/tmp/\xE3\x81\x82");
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
