"""Puts a region of the time code on named tracks of an Ardour 7 session file, and the
session range over it: the headless tool cannot import a file, so the session's XML is
written as this Ardour reads it.
  session_regions.py SESSION.ardour FRAMES SOURCE-L SOURCE-R TRACK[:nofade][:at=FRAME] ...
The sources are mono files already in the session's audiofiles folder, FRAMES long; a
region "at" a frame starts there (the code's frame 0 at that frame of the session)."""
import sys
import xml.etree.ElementTree as ET

path, frames, left, right = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
tracks = [t.split(":") for t in sys.argv[5:]]
tree = ET.parse(path)
root = tree.getroot()
rate = int(root.get("sample-rate"))
per_second = next(int(e.get("superclocks-per-second")) for e in root.iter() if e.get("superclocks-per-second"))
ticks = frames * per_second // rate  # lengths are in the tempo map's superclock ticks
counter = int(root.get("id-counter"))


def new_id():
    global counter
    counter += 1
    return str(counter)


def region(sources, whole, fades, at=0):
    attrs = {"name": "timecode", "muted": "0", "opaque": "1", "locked": "0", "video-locked": "0", "automatic": "0",
             "whole-file": "1" if whole else "0", "import": "0", "external": "0", "sync-marked": "0",
             "left-of-split": "0", "right-of-split": "0", "hidden": "0", "position-locked": "0",
             "valid-transients": "0", "start": "a0",
             # Ardour 7 keeps a region's position with its length: length@position.
             "length": "a%d@a%d" % (ticks, at * per_second // rate),
             "sync-position": "a0", "stretch": "1", "shift": "1", "layering-index": "0", "envelope-active": "0",
             "default-fade-in": "1", "default-fade-out": "1", "fade-in-active": "1" if fades else "0",
             "fade-out-active": "1" if fades else "0", "scale-amplitude": "1", "id": new_id(), "type": "audio",
             "first-edit": "nothing", "channels": str(len(sources))}
    for i, s in enumerate(sources):
        attrs["source-%d" % i] = s
        attrs["master-source-%d" % i] = s
    element = ET.Element("Region", attrs)
    for tag in ("Envelope", "FadeIn", "InverseFadeIn", "FadeOut", "InverseFadeOut"):
        ET.SubElement(element, tag, {"default": "yes"})
    return element


latest = 0
for name, *options in tracks:
    route = next(r for r in root.iter("Route") if r.get("name") == name)
    sources = []
    for f in (left, right):
        sid = new_id()
        ET.SubElement(root.find("Sources"), "Source", {"name": f, "type": "audio", "flags": "", "id": sid,
                      "captured-for": name, "take-id": "", "channel": "0", "origin": "", "gain": "1"})
        sources.append(sid)
    root.find("Regions").append(region(sources, True, True))
    playlist = next(p for p in root.find("Playlists") if p.get("id") == route.get("audio-playlist"))
    at = next((int(o[3:]) for o in options if o.startswith("at=")), 0)
    latest = max(latest, at)
    playlist.append(region(sources, False, "nofade" not in options, at))
ET.SubElement(root.find("Locations"), "Location", {"id": new_id(), "name": "session", "start": "a0",
              "end": "a%d" % ((frames + latest) * per_second // rate), "flags": "IsSessionRange", "locked": "0",
              "timestamp": "0", "cue": "0"})
root.set("id-counter", str(counter + 1))
tree.write(path, encoding="UTF-8", xml_declaration=True)
