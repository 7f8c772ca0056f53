// `sorane plot`: a score drawn as an SVG picture a singer can read, written by a small
// writer of our own.
#pragma once

#include <string>
#include <vector>

namespace cli {

struct PlotNote {
  double start = 0, end = 0;  // seconds
  int key = 60;               // MIDI note
  std::string lyric;          // UTF-8
  bool sings = true;          // found a sample
  int track = 0;              // which of the drawn voice tracks, 0..3: its colour
};

struct PlotData {
  std::string title;                   // UTF-8
  std::vector<PlotNote> notes;
  std::vector<double> bars;            // the start of every bar, in seconds
  std::vector<double> pitchCents;      // the control track, one value per 5 ms; 0 where none
  // Of the other voice tracks drawn (tracks 1.. of PlotNote), each in its own colour.
  std::vector<std::vector<double>> otherPitchCents;
  std::vector<std::string> trackNames;  // for the legend when several tracks are drawn
  std::vector<double> sungHz;          // the pitch heard in the render, per 5 ms; 0 unvoiced
  double seconds = 0;                  // the song's length
};

// The whole SVG document: a piano roll of the notes with their lyrics, the control
// track's pitch over them, and the sung pitch when there is one; time in seconds and
// bars, pitch in note names.
std::string PlotSvg(const PlotData &data);

// XML text with &, <, >, " and ' escaped, and control characters that XML forbids dropped.
std::string XmlText(const std::string &text);

}  // namespace cli
