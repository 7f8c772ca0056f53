// The shared library exports exactly the functions its header declares, and nothing
// else of ours.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>

#include "test_support.h"

// A host's own struct of a plain name is another type than the handles'.
struct Project {
  int own;
};
struct VoiceTrack {
  int own;
};
static_assert(!std::is_convertible_v<Project *, SorLibProject>);
static_assert(!std::is_convertible_v<VoiceTrack *, SorLibVoiceTrack>);

namespace {

std::string HeaderText() {
  std::ifstream in(std::string(SORANE_SOURCE_DIR) + "/include/sorlib.h");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> DeclaredFunctions() {
  const std::string text = HeaderText();
  std::set<std::string> names;
  std::regex decl(R"(SORLIB_API\s+(?:const\s+)?\w+(?:\s+|\s*\*+\s*)(\w+)\s*\()");
  for (std::sregex_iterator it(text.begin(), text.end(), decl), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}

TEST(ExportsTest, LibraryExportsTheDeclaredFunctionsOnly) {
  std::set<std::string> declared = DeclaredFunctions();
  ASSERT_GE(declared.size(), 19u);
  std::set<std::string> exported = testsupport::ExportedSymbols(SORANE_SORLIB_PATH);
  ASSERT_FALSE(exported.empty()) << "nm found nothing in " << SORANE_SORLIB_PATH;
  // Comparing whole sets catches both a missing export and a surplus one.
  EXPECT_EQ(exported, declared);
}

// Every result code and every system reason the header defines has a text of its own;
// any other value is said to be none.
TEST(ExportsTest, EveryResultCodeAndReasonHasItsOwnText) {
  const std::string text = HeaderText();
  const struct {
    const char *pattern;
    const char *(*said)(int32_t);
    int atLeast, undefined;
  } sets[] = {{R"(#define (SORLIB_(?:OK|ERR_\w+)) (\d+))", SorLibGetResultText, 25, 1},
              {R"(#define (SORLIB_REASON_\w+) (\d+))", SorLibGetSystemReasonText, 6, 6}};
  for (const auto &set : sets) {
    SCOPED_TRACE(set.pattern);
    const std::regex code(set.pattern);
    const std::string unknown = set.said(-12345);
    std::set<std::string> texts;
    int codes = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), code), end; it != end; ++it, ++codes) {
      const std::string said = set.said(std::stoi((*it)[2]));
      EXPECT_NE(said, unknown) << (*it)[1];
      EXPECT_TRUE(texts.insert(said).second) << (*it)[1] << " shares its text";
    }
    EXPECT_GE(codes, set.atLeast);
    EXPECT_EQ(std::string(set.said(set.undefined)), unknown);
  }
}

}  // namespace
