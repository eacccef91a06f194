#pragma once
#include <string>
#include <vector>

namespace shell {

// The shell's script interface (the frozen global `__shell`) and the page
// scripts of its native-dialog and link-opening services, in the order they
// are put into a page, before any script of the page.
std::vector<std::string> page_scripts();

}  // namespace shell
