// The lines of a voice bank's oto.ini files, in the order the library numbers its
// aliases, so that `inspect` can say which sample and which line a note sings.
#pragma once

#include <string>
#include <vector>

namespace cli {

struct OtoLine {
  std::string alias;   // UTF-8; the file name up to its first "." when the line gives none
  std::string sample;  // UTF-8, relative to the bank folder
  std::string otoFile; // the oto.ini it came from, relative to the bank folder
  int line = 0;        // 1-based line number in that file
};

// Walks the bank folder as the library does: its oto.ini, then those of its sub-folders
// in name order (hidden ones skipped). Files that cannot be read add nothing.
std::vector<OtoLine> ListBank(const std::string &folder);

}  // namespace cli
