#pragma once
// Names under the special-use domain "invalid": never resolved, answered locally as non-existent.

#include <string_view>

namespace platform::dns {

// True for "invalid" and every name ending in ".invalid", in any letter case, with or without one
// trailing dot ("relay.example.invalid.", "INVALID"). False for the empty name and for names that only
// contain the word ("invalid.example", "notinvalid").
bool is_invalid_name(std::string_view host);

}  // namespace platform::dns
