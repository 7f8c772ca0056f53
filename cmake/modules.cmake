# Each module of the engine is a static library of its own whose include root holds
# its own folder and nothing else; it sees another module's headers only by linking
# that module. An include that runs upward (score including engine/) then fails the
# build at once. Sources keep writing "module/header.h": the root is a folder of links,
# one per module, made at configure time in the build tree.
set(SORANE_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include-roots)

# sorane_include_root(TARGET SCOPE FOLDER...): the include root of TARGET holds links
# to the given folders of the source tree.
function(sorane_include_root target scope)
  set(root ${SORANE_INCLUDE_ROOTS}/${target})
  file(MAKE_DIRECTORY ${root})
  foreach(folder IN LISTS ARGN)
    if(NOT EXISTS ${root}/${folder})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${root}>)
endfunction()

# sorane_module(NAME SOURCES... [SEES module...]): the library sorane_NAME from the
# sources, seeing its own folder and (through their libraries) the modules named.
function(sorane_module name)
  cmake_parse_arguments(PARSE_ARGV 1 M "" "" "SOURCES;SEES")
  add_library(sorane_${name} STATIC ${M_SOURCES})
  sorane_include_root(sorane_${name} PUBLIC ${name})
  foreach(dep IN LISTS M_SEES)
    target_link_libraries(sorane_${name} PUBLIC sorane_${dep})
  endforeach()
endfunction()
