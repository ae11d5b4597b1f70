// The tables that the build generates from shell.json, the page folder, the
// window icon and the bridge script (tools/embed_assets.cpp writes their definitions).
#pragma once

#include "shell/context.hpp"

#include <span>
#include <string_view>

namespace ostravel::shell::embedded {

extern const std::string_view kShellConfig;
extern const std::span<const EmbeddedAsset> kAssets;
extern const std::span<const std::string_view> kScriptHashes;
extern const std::string_view kWindowIcon;
extern const std::string_view kBridgeScript;

} // namespace ostravel::shell::embedded
