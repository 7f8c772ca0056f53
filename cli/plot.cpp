/*
 * Builds an SVG piano roll as one string, from the background up: key rows, bar lines and seconds,
 * note boxes, pitch curves, lyrics, legend. SVG paints in document order, so the order of the
 * appends decides what covers what. PlotSvg first fixes the range of keys and the pixels per
 * second, from which two local functions turn time and key into x and y. CurvePath leaves that
 * conversion to its caller, so tracks in cents and one in hertz share the same handling of gaps
 * and clipping. The title, lyrics and track names go through XmlText on their way in.
 */
#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace cli {
namespace {

// Value i of a pitch track is drawn at i * 0.005 s, so value 200 lands at 1 s; this has to match
// the spacing of the tracks in PlotData.
constexpr double kFrameSeconds = 0.005;
constexpr double kLeft = 56, kTop = 36, kBottom = 40, kRight = 24;  // margins in pixels
constexpr double kSemitone = 14;                                    // pixels a semitone

// Each voice track's note fill and pitch curve: the first as a single track is drawn.
struct TrackColours {
  const char *note, *curve;
};
constexpr TrackColours kTrackColours[] = {
    {"#9cc3f0", "#d03030"}, {"#f3d9a0", "#c07000"}, {"#d8c0f0", "#7040b0"}, {"#a8e0e0", "#007070"}};
// The clamp keeps the index inside the four rows: track 4 and above share the last pair of
// colours.
const TrackColours &ColoursOf(int track) { return kTrackColours[std::clamp(track, 0, 3)]; }

// Exactly two decimals, which the time axis relies on when it cuts the last three characters off.
std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", v);
  return text;
}

// Key 60 gives C4 and 69 gives A4. The second modulo keeps the index within 0..11 for a negative
// key, which the two rows added below the lowest note can produce.
std::string KeyName(int key) {
  static const char *const kNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  return std::string(kNames[((key % 12) + 12) % 12]) + std::to_string(key / 12 - 1);
}

// Consecutive frames with a value, as one path of "M x y L x y ..." pieces. A frame
// above `top` or below `bottom` (an octave slip of the F0 analysis, a bend past the
// shown keys) breaks the curve instead of drawing it over the labels and the legend.
template <class Map>
std::string CurvePath(const std::vector<double> &values, double top, double bottom, Map &&toPoint) {
  std::string d;
  // False means the next point opens a new piece with M. In cents, 0, 6000, 6010, 0, 6000 comes
  // out as M, L, M, so no line bridges the gap.
  bool drawing = false;
  for (size_t i = 0; i < values.size(); ++i) {
    // Negated so that NaN counts as a gap along with 0. It runs before toPoint, whose hertz
    // version takes a logarithm and needs a value above 0.
    if (!(values[i] > 0) || !std::isfinite(values[i])) {
      drawing = false;
      continue;
    }
    auto [x, y] = toPoint(static_cast<double>(i) * kFrameSeconds, values[i]);
    // y grows downwards, so `top` is the smaller number.
    if (!(y >= top && y <= bottom)) {
      drawing = false;
      continue;
    }
    d += (drawing ? " L" : " M") + Number(x) + " " + Number(y);
    drawing = true;
  }
  return d;
}

}  // namespace

std::string XmlText(const std::string &text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // Without the cast, the bytes of a UTF-8 sequence would be negative where char is signed,
        // and would be dropped as control characters.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n') out += c;
    }
  }
  return out;
}

std::string PlotSvg(const PlotData &data) {
  // The keys shown: every note with two semitones of room, at least an octave.
  int low = 127, high = 0;
  for (const PlotNote &n : data.notes) low = std::min(low, n.key), high = std::max(high, n.key);
  // Still crossed over only when there are no notes; the empty roll then shows 55 to 71 after the
  // widening below.
  if (low > high) low = 57, high = 69;
  low -= 2, high += 2;
  // A single note at 60 gives 58 to 62, which is stretched upwards to 58 to 70.
  if (high - low < 12) high = low + 12;
  // At least one second, so that the division below never meets a zero length.
  const double seconds = std::max(data.seconds, 1.0);
  // Aims at a roll 1600 pixels wide within limits: 20 s gets 80 pixels a second, 5 s is held at
  // 160, and 100 s is held at 40 and so grows to 4000 pixels.
  const double perSecond = std::clamp(1600.0 / seconds, 40.0, 160.0);
  const double width = kLeft + seconds * perSecond + kRight;
  const double height = kTop + (high - low + 1) * kSemitone + kBottom;
  const double bottom = kTop + (high - low + 1) * kSemitone;
  auto x = [&](double t) { return kLeft + t * perSecond; };
  // Key k's row is centred on k; a pitch in cents lands where its key would.
  auto y = [&](double key) { return kTop + (high + 0.5 - key) * kSemitone; };

  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Number(width) + "\" height=\"" + Number(height) +
         "\" viewBox=\"0 0 " + Number(width) + " " + Number(height) + "\" font-family=\"sans-serif\" font-size=\"11\">\n";
  svg += "<title>" + XmlText(data.title) + "</title>\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  // Rows: black keys shaded, every C named.
  svg += "<g id=\"keys\">\n";
  for (int k = low; k <= high; ++k) {
    const int pc = ((k % 12) + 12) % 12;
    const bool black = pc == 1 || pc == 3 || pc == 6 || pc == 8 || pc == 10;
    svg += "<rect x=\"" + Number(kLeft) + "\" y=\"" + Number(y(k) - kSemitone / 2) + "\" width=\"" +
           Number(seconds * perSecond) + "\" height=\"" + Number(kSemitone) + "\" fill=\"" +
           (black ? "#eef0f4" : "#fafbfc") + "\"/>\n";
    if (pc == 0 || k == low || k == high)
      svg += "<text x=\"" + Number(kLeft - 6) + "\" y=\"" + Number(y(k) + 4) + "\" text-anchor=\"end\">" +
             KeyName(k) + "</text>\n";
  }
  svg += "</g>\n<g id=\"time\" stroke=\"#c8ccd4\">\n";
  for (size_t b = 0; b < data.bars.size(); ++b) {
    const double t = data.bars[b];
    // Stops at the first bar past the end, which relies on the bars being in ascending order.
    if (t > seconds) break;
    svg += "<line x1=\"" + Number(x(t)) + "\" y1=\"" + Number(kTop) + "\" x2=\"" + Number(x(t)) + "\" y2=\"" +
           Number(bottom) + "\"/>\n";
    svg += "<text x=\"" + Number(x(t) + 3) + "\" y=\"" + Number(kTop - 8) + "\" stroke=\"none\" fill=\"#555\">bar " +
           std::to_string(b + 1) + "</text>\n";
  }
  // Whole seconds only, because the labels lose their decimals: "15.00" becomes "15". The small
  // allowance in the loop keeps a mark that falls right on the end of the song.
  const double step = seconds > 60 ? 10 : seconds > 20 ? 5 : 1;
  for (double t = 0; t <= seconds + 1e-9; t += step)
    svg += "<text x=\"" + Number(x(t)) + "\" y=\"" + Number(bottom + 16) +
           "\" stroke=\"none\" fill=\"#555\" text-anchor=\"middle\">" + Number(t).substr(0, Number(t).size() - 3) +
           " s</text>\n";
  svg += "</g>\n<g id=\"notes\">\n";
  for (const PlotNote &n : data.notes) {
    // The box is inset by one pixel above and below so that neighbouring keys stay apart, and is
    // at least one pixel wide so that a very short note still shows. A silent note's element stays
    // open to hold a title.
    svg += "<rect class=\"note\" data-key=\"" + std::to_string(n.key) + "\" x=\"" + Number(x(n.start)) + "\" y=\"" +
           Number(y(n.key) - kSemitone / 2 + 1) + "\" width=\"" + Number(std::max(1.0, (n.end - n.start) * perSecond)) +
           "\" height=\"" + Number(kSemitone - 2) + "\" rx=\"3\" fill=\"" + (n.sings ? ColoursOf(n.track).note : "#f0b0a8") +
           "\" stroke=\"#4a7fc0\"" +
           (n.sings ? std::string("/>\n") : "><title>no sample: stays silent</title></rect>\n");
  }
  svg += "</g>\n";
  // Left edge, pixels a second, top, highest key and row height: enough to turn a point of the
  // path back into time and pitch. The key is high + 0.5 - (y - top) / row height.
  const std::string scale = Number(kLeft) + " " + Number(perSecond) + " " + Number(kTop) + " " +
                            std::to_string(high) + " " + Number(kSemitone);
  svg += "<path id=\"pitch\" data-scale=\"" + scale + "\" fill=\"none\" stroke=\"#d03030\" stroke-width=\"1.5\" d=\"" +
         CurvePath(data.pitchCents, kTop, bottom, [&](double t, double cents) { return std::pair{x(t), y(cents / 100.0)}; }) +
         "\"/>\n";
  // Entry k belongs to track k + 1, since track 0 is the path above; hence the shift in both id
  // and colour.
  for (size_t k = 0; k < data.otherPitchCents.size(); ++k)
    svg += "<path id=\"pitch-" + std::to_string(k + 1) + "\" fill=\"none\" stroke=\"" + ColoursOf(static_cast<int>(k) + 1).curve +
           "\" stroke-width=\"1.5\" d=\"" +
           CurvePath(data.otherPitchCents[k], kTop, bottom, [&](double t, double cents) { return std::pair{x(t), y(cents / 100.0)}; }) +
           "\"/>\n";
  // Hertz become key numbers with A4 = 440 Hz at 69: 880 gives 81 and 220 gives 57.
  if (!data.sungHz.empty())
    svg += "<path id=\"sung\" fill=\"none\" stroke=\"#208040\" stroke-width=\"1.2\" stroke-dasharray=\"3 2\" d=\"" +
           CurvePath(data.sungHz, kTop, bottom, [&](double t, double hz) { return std::pair{x(t), y(69 + 12 * std::log2(hz / 440.0))}; }) +
           "\"/>\n";
  // Lyrics over the curves, each on a white outline, so that a curve through the note
  // does not hide it.
  svg += "<g id=\"lyrics\" stroke=\"#ffffff\" stroke-width=\"3\" stroke-linejoin=\"round\" paint-order=\"stroke\">\n";
  for (const PlotNote &n : data.notes)
    svg += "<text x=\"" + Number(x(n.start) + 2) + "\" y=\"" + Number(y(n.key) + 4) + "\">" + XmlText(n.lyric) +
           "</text>\n";
  svg += "</g>\n";
  // The legend.
  svg += "<g id=\"legend\" font-size=\"11\"><line x1=\"" + Number(kLeft) + "\" y1=\"14\" x2=\"" + Number(kLeft + 24) +
         "\" y2=\"14\" stroke=\"#d03030\" stroke-width=\"1.5\"/><text x=\"" + Number(kLeft + 30) +
         "\" y=\"18\">pitch the engine sings</text>";
  // Legend entries sit at fixed offsets, so one that is left out leaves its place empty and the
  // others do not move.
  if (!data.sungHz.empty())
    svg += "<line x1=\"" + Number(kLeft + 180) + "\" y1=\"14\" x2=\"" + Number(kLeft + 204) +
           "\" y2=\"14\" stroke=\"#208040\" stroke-dasharray=\"3 2\"/><text x=\"" + Number(kLeft + 210) +
           "\" y=\"18\">pitch heard in the render</text>";
  if (std::any_of(data.notes.begin(), data.notes.end(), [](const PlotNote &n) { return !n.sings; }))
    svg += "<rect id=\"silent-key\" x=\"" + Number(kLeft + 360) + "\" y=\"8\" width=\"24\" height=\"12\" rx=\"3\" " +
           "fill=\"#f0b0a8\" stroke=\"#4a7fc0\"/><text x=\"" + Number(kLeft + 390) +
           "\" y=\"18\">note without a sample (silent)</text>";
  svg += "<text x=\"" + Number(width - kRight) + "\" y=\"18\" text-anchor=\"end\">" + XmlText(data.title) + "</text>";
  // Several voice tracks: which colours are whose, under the time axis.
  if (data.trackNames.size() > 1)
    for (size_t k = 0; k < data.trackNames.size(); ++k) {
      // Each name has a slot of 200 pixels. The boxes end 34 pixels below the roll, under the
      // second labels and inside the bottom margin of 40, so that margin cannot shrink without
      // moving them.
      const double at = kLeft + 200.0 * static_cast<double>(k);
      const TrackColours &c = ColoursOf(static_cast<int>(k));
      svg += "<rect class=\"track-key\" x=\"" + Number(at) + "\" y=\"" + Number(bottom + 24) +
             "\" width=\"24\" height=\"10\" rx=\"3\" fill=\"" + c.note + "\" stroke=\"" + c.curve + "\"/><text x=\"" +
             Number(at + 30) + "\" y=\"" + Number(bottom + 33) + "\">" + XmlText(data.trackNames[k]) + "</text>";
    }
  svg += "</g>\n";
  svg += "</svg>\n";
  return svg;
}

}  // namespace cli
