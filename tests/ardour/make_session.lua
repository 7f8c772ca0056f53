-- Makes the test session: one stereo track per name in SORANE_TRACKS (comma separated,
-- "name:channel[:follow]"), each with Sorane as its only insert on the given channel
-- (1-based); ":follow" turns on following the host's transport. The session runs at
-- SORANE_RATE.
local rate = tonumber(os.getenv("SORANE_RATE"))
AudioEngine:set_backend("None (Dummy)", "", "")
AudioEngine:set_sample_rate(rate)
AudioEngine:set_buffer_size(1024)
assert(AudioEngine:start(false) == 0, "the dummy audio engine does not start")
local s = create_session(os.getenv("SORANE_SESSION_DIR"), os.getenv("SORANE_SESSION_NAME"), rate)
assert(s, "cannot create the session")
for entry in string.gmatch(os.getenv("SORANE_TRACKS"), "[^,]+") do
  local name, channel, follow = string.match(entry, "^([^:]+):(%d+):?(%a*)$")
  local tracks = s:new_audio_track(2, 2, nil, 1, name, ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
  assert(tracks:size() == 1, "cannot add track " .. name)
  local plugin = ARDOUR.LuaAPI.new_plugin(s, "Sorane", ARDOUR.PluginType.VST3, "")
  assert(not plugin:isnil(), "Ardour does not know the Sorane plug-in: the scan found nothing")
  assert(tracks:front():add_processor_by_index(plugin, 0, nil, true) == 0, "cannot insert Sorane on " .. name)
  -- Ardour sets a stepped parameter by its plain value: channels 1..8 are 0..7.
  assert(ARDOUR.LuaAPI.set_processor_param(plugin, 0, tonumber(channel) - 1), "cannot set the channel")
  if follow == "follow" then
    local plug = plugin:to_plugininsert():plugin(0)
    local found = false
    for j = 0, plug:parameter_count() - 1 do
      if string.lower(plug:parameter_label(j)) == "follow host transport" then
        assert(ARDOUR.LuaAPI.set_processor_param(plugin, j, 1), "cannot turn on following the transport")
        found = true
      end
    end
    assert(found, "the plug-in offers no parameter to follow the host's transport")
  end
  print("track", name, "channel", channel, follow)
end
-- Parameter changes reach the plug-ins in the next process cycles, and only then are they
-- part of the state that is saved.
os.execute("sleep 0.5")
s:save_state("", false, false, false, false, false)
close_session()
