// The headers most library sources parse, precompiled once in the clang trees. Sources still include
// what they use: the program's g++ build has no precompiled header.
#pragma once

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <tl/expected.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
