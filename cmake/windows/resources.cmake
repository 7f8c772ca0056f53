# Version resources of the Windows products: product name, version and a description
# of each file, as Explorer's properties and installers read them.
enable_language(RC)

# sorane_version_resource(TARGET FILE-NAME FILE-TYPE DESCRIPTION)
function(sorane_version_resource target file type description)
  set(SORANE_RC_NAME ${target})
  set(SORANE_RC_FILE ${file})
  set(SORANE_RC_FILETYPE ${type})
  set(SORANE_RC_DESCRIPTION "${description}")
  set(rc ${CMAKE_BINARY_DIR}/version/${target}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

sorane_version_resource(sorane sorane.exe VFT_APP "Sorane singing synthesis, command line")
sorane_version_resource(sorlib sorlib.dll VFT_DLL "Sorane singing synthesis library")
if(TARGET sorane_vst3)
  sorane_version_resource(sorane_vst3 Sorane.vst3 VFT_DLL "Sorane singing synthesis, VST 3 plug-in")
endif()
