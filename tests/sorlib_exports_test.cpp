// The shared library exports exactly the functions its header declares, and nothing
// else of ours.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "test_support.h"

namespace {

// Collects the names that follow SORLIB_API int32_t in the header. A function with another return
// type would not match. A header that cannot be opened gives an empty set, which the size check in
// the test turns into a failure.
std::set<std::string> DeclaredFunctions() {
  std::ifstream in(std::string(SORANE_SOURCE_DIR) + "/include/sorlib.h");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  std::set<std::string> names;
  std::regex decl(R"(SORLIB_API\s+int32_t\s+(\w+)\s*\()");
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

}  // namespace
