#pragma once
// The engine executable compiled into the panel, byte for byte.
#include <string_view>

namespace embed {

std::string_view image();

}  // namespace embed
