-- Loads the test session, switches off every track but those SORANE_EXPORT names
-- ("a+b" for two at once; the first names the export), plug-in and all, waits until
-- the plug-in's log says the score is loaded, and exports the master bus: one 32-bit
-- float WAV file of SORANE_FRAMES frames at SORANE_RATE in SORANE_EXPORT_DIR/<name>/.
-- One export per process: Ardour 7.3's tool corrupts its heap on a second export in the
-- same process, with or without any plug-in in the session.
AudioEngine:set_backend("None (Dummy)", "", "")
AudioEngine:set_sample_rate(tonumber(os.getenv("SORANE_RATE")))
AudioEngine:set_buffer_size(1024)
assert(AudioEngine:start(false) == 0, "the dummy audio engine does not start")
local s = load_session(os.getenv("SORANE_SESSION_DIR"), os.getenv("SORANE_SESSION_NAME"))
assert(s, "cannot load the session")
local wanted = {}
local name = nil
for n in string.gmatch(os.getenv("SORANE_EXPORT"), "[^+]+") do
  wanted[n] = true
  name = name or n
end
local found = 0
for r in s:get_routes():iter() do
  if not r:to_track():isnil() then
    r:set_active(wanted[r:name()] == true, nil)
    if wanted[r:name()] then found = found + 1 end
  end
end
assert(found > 0, "no track " .. name)
assert(os.execute(os.getenv("SORANE_WAIT_READY")), "the plug-in never said it had loaded the score")
-- Route changes reach the process graph in the next cycles.
os.execute("sleep 0.5")
local e = s:simple_export()
assert(e:set_preset(os.getenv("SORANE_PRESET")), "no export preset")
e:set_name(name)
local folder = os.getenv("SORANE_EXPORT_DIR") .. "/" .. name
assert(os.execute("mkdir -p '" .. folder .. "'"), "cannot make " .. folder)
e:set_folder(folder)
e:set_range(0, tonumber(os.getenv("SORANE_FRAMES")))
assert(e:check_outputs(), "nothing to export")
assert(e:run_export(), "the export of " .. name .. " failed")
print("exported", name)
close_session()
