// The plug-in's two classes as hosts know them. The IDs are stored in host projects to
// find the plug-in again: they never change.
#pragma once

#include "plugin/vst3/base.h"

namespace sorane::plugin {

inline constexpr vst3::Uid kProcessorClassId = vst3::MakeUid(0x883E6A11, 0x291CC68E, 0x6F05E2CD, 0xBEE33CD1);
inline constexpr vst3::Uid kControllerClassId = vst3::MakeUid(0xF8BAA7AD, 0x6062EF43, 0x3281C513, 0xC11F18C8);

inline constexpr const char *kPluginVendor = "Mizutone";
inline constexpr const char *kPluginUrl = "https://mizutone.example/sorane";
inline constexpr const char *kPluginEmail = "mailto:sorane@mizutone.example";
inline constexpr const char *kProcessorName = "Sorane";
inline constexpr const char *kControllerName = "Sorane Controller";
// The product's version (the build's project version), which hosts show and compare.
inline constexpr const char *kPluginVersion = SORANE_PLUGIN_VERSION;
inline constexpr const char *kSdkVersionText = "VST 3.6.14";

}  // namespace sorane::plugin
