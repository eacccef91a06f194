#include "shell/page_scripts.hpp"

namespace shell {

std::vector<std::string> page_scripts() { return {}; }

}  // namespace shell
