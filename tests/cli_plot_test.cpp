// The picture of `sorane plot`: curves stay inside the piano roll whatever pitch they
// carry, and lyrics are written as XML text.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>

#include "cli/plot.h"

namespace {

struct Curve {
  int pieces = 0;                 // "M" commands: separate stretches of the curve
  double lowest = 1e9, highest = -1e9;  // the smallest and largest y drawn
};

// The path element with the given id, as its pieces and y extent.
Curve ReadCurve(const std::string &svg, const std::string &id) {
  Curve curve;
  // Found by hand, not by a regex: libstdc++'s matcher recurses once per character, and
  // a path of thousands overflows a 2 MB stack (Windows' default).
  const size_t element = svg.find("<path id=\"" + id + "\"");
  if (element == std::string::npos) return curve;
  const size_t begin = svg.find(" d=\"", element), close = svg.find('>', element);
  if (begin == std::string::npos || begin > close) return curve;
  const std::string d = svg.substr(begin + 4, svg.find('"', begin + 4) - (begin + 4));
  const std::regex point("([ML])([-0-9.]+) ([-0-9.]+)");
  for (auto it = std::sregex_iterator(d.begin(), d.end(), point); it != std::sregex_iterator(); ++it) {
    if ((*it)[1] == "M") ++curve.pieces;
    const double y = std::stod((*it)[3]);
    curve.lowest = std::min(curve.lowest, y);
    curve.highest = std::max(curve.highest, y);
  }
  return curve;
}

// The rows of the piano roll: from the top of the first key row to the bottom of the last.
void RowsExtent(const std::string &svg, double &top, double &bottom) {
  top = 1e9, bottom = -1e9;
  const size_t begin = svg.find("<g id=\"keys\">"), end = svg.find("</g>", begin);
  const std::string keys = svg.substr(begin, end - begin);
  const std::regex row("<rect x=\"[-0-9.]+\" y=\"([-0-9.]+)\" width=\"[-0-9.]+\" height=\"([-0-9.]+)\"");
  for (auto it = std::sregex_iterator(keys.begin(), keys.end(), row); it != std::sregex_iterator(); ++it) {
    const double y = std::stod((*it)[1]), h = std::stod((*it)[2]);
    top = std::min(top, y);
    bottom = std::max(bottom, y + h);
  }
}

TEST(CliPlot, CurvesOutsideTheShownKeysAreBrokenNotDrawnOverTheLabels) {
  cli::PlotData data;
  data.title = "song.ust";
  data.seconds = 2.0;
  data.notes = {{0.0, 1.0, 60, "あ", true}, {1.0, 2.0, 64, "<か&>", true}};
  data.bars = {0.0};
  // C4 (6000 cents, 261.6 Hz) throughout, with a stretch far above and one far below:
  // a bend past the keys in the control track, octave slips in the sung pitch.
  for (int i = 0; i < 400; ++i) {
    const bool high = i >= 100 && i < 120, low = i >= 250 && i < 260;
    data.pitchCents.push_back(high ? 9000 : 6000);
    data.sungHz.push_back(high ? 2000.0 : low ? 30.0 : 261.63);
  }
  const std::string svg = cli::PlotSvg(data);

  double top = 0, bottom = 0;
  RowsExtent(svg, top, bottom);
  ASSERT_LT(top, bottom);
  const Curve pitch = ReadCurve(svg, "pitch"), sung = ReadCurve(svg, "sung");
  for (const Curve &curve : {pitch, sung}) {
    EXPECT_GE(curve.lowest, top);
    EXPECT_LE(curve.highest, bottom);
  }
  // What lies inside is still drawn, on both sides of every stretch left out.
  EXPECT_EQ(pitch.pieces, 2);
  EXPECT_EQ(sung.pieces, 3);

  EXPECT_NE(svg.find(">あ</text>"), std::string::npos);
  EXPECT_NE(svg.find(">&lt;か&amp;&gt;</text>"), std::string::npos);
}

}  // namespace

namespace {

// A note that found no sample is drawn apart, says so, and the legend explains it; a
// song whose notes all sing has no such key.
TEST(CliPlot, NotesWithoutASampleAreMarked) {
  cli::PlotData data;
  data.seconds = 2;
  data.notes = {{0, 1, 60, "a", true}, {1, 2, 62, "b", false}};
  const std::string svg = cli::PlotSvg(data);
  EXPECT_EQ(svg.find("<title>no sample"), svg.rfind("<title>no sample"));  // once, for note b
  EXPECT_NE(svg.find("data-key=\"62\"", 0), std::string::npos);
  EXPECT_LT(svg.find("data-key=\"62\""), svg.find("<title>no sample"));
  EXPECT_NE(svg.find("id=\"silent-key\""), std::string::npos);
  data.notes[1].sings = true;
  const std::string all = cli::PlotSvg(data);
  EXPECT_EQ(all.find("no sample"), std::string::npos);
  EXPECT_EQ(all.find("silent-key"), std::string::npos);
}

}  // namespace
