#pragma once
// Our shell's own commands, named "<service>|<command>" so that the
// permission check can tell them from the program's own commands.
#include <string_view>

namespace shell {

inline constexpr std::string_view kEventListen = "event|listen";
inline constexpr std::string_view kEventUnlisten = "event|unlisten";
inline constexpr std::string_view kEventEmit = "event|emit";
inline constexpr std::string_view kDialogMessage = "dialog|message";
inline constexpr std::string_view kDialogSave = "dialog|save";
inline constexpr std::string_view kOpenerOpen = "opener|open";

}  // namespace shell
