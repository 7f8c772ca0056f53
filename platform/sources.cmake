# The platform layer: the system-neutral files, then one implementation per system.
set(SORANE_PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/audio_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/path_policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/semaphore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/temporary_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utau_setting.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utf16_file.cpp)
if(WIN32)
  list(APPEND SORANE_PLATFORM_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/win32/audio_device.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/code_pages.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/directory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/file_identity.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/file_times.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/path.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/system.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/system_error.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/user_folders.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/utau_install.cpp)
  set(SORANE_PLATFORM_LIBRARIES winmm shell32 ole32 advapi32)
else()
  pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
  list(APPEND SORANE_PLATFORM_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/posix/audio_device.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/code_pages.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/directory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/file_identity.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/file_times.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/path.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/system.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/system_error.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/user_folders.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/utau_install.cpp)
  set(SORANE_PLATFORM_LIBRARIES PkgConfig::ALSA)
endif()
