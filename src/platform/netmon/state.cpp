/*
 * Answers questions about `State` values without changing them: which flags an address has,
 * whether the step between two states is major, and how a state reads as text. The major test
 * compares the summary fields first and searches the address lists only when those agree.
 */
#include "platform/netmon/state.h"

#include <algorithm>

namespace platform::netmon {

// The first match ends the search even when it carries no flags, so a caller cannot tell an IPv4
// address from an address that nobody holds.
std::optional<Ipv6Flags> State::ipv6_flags(const IpAddress& address) const {
  for (const Interface& i : interfaces)
    for (const InterfaceAddress& a : i.addresses)
      if (a.address == address) return a.flags;
  return std::nullopt;
}

namespace {

// The family test comes first, so `to_v6()` is reached for IPv6 addresses only.
bool counts_for_major(const IpAddress& a) { return !(a.is_v6() && a.to_v6().is_link_local()); }

// Whether `from` holds an address that counts and that `in` lacks.
bool lost_one(const std::vector<IpAddress>& from, const std::vector<IpAddress>& in) {
  return std::any_of(from.begin(), from.end(), [&in](const IpAddress& a) {
    return counts_for_major(a) && std::find(in.begin(), in.end(), a) == in.end();
  });
}

void append_list(std::string& out, const std::vector<IpAddress>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += list[i].to_string();
  }
  out += ']';
}

const char* yes_no(bool b) { return b ? "true" : "false"; }

}  // namespace

bool is_major(const State& before, const State& after) {
  if (before.default_route_interface != after.default_route_interface) return true;
  if (before.have_v4 != after.have_v4 || before.have_v6 != after.have_v6) return true;
  const auto& old_list = before.local_addresses.regular;
  const auto& new_list = after.local_addresses.regular;
  // Both directions are needed: from {A} to {A, C} the first call finds nothing missing and the
  // second finds C. {A, B} against {B, A} passes both, so order makes no difference.
  return lost_one(old_list, new_list) || lost_one(new_list, old_list);
}

std::string to_string(const State& s) {
  std::string out = "State { local_addresses: { regular: ";
  append_list(out, s.local_addresses.regular);
  out += ", loopback: ";
  append_list(out, s.local_addresses.loopback);
  out += " }, interfaces: [";
  for (std::size_t i = 0; i < s.interfaces.size(); ++i) {
    const Interface& f = s.interfaces[i];
    if (i > 0) out += ", ";
    out += std::to_string(f.index) + " " + f.name;
    if (f.up) out += " up";
    if (f.loopback) out += " loopback";
    out += " [";
    for (std::size_t j = 0; j < f.addresses.size(); ++j) {
      const InterfaceAddress& a = f.addresses[j];
      if (j > 0) out += ", ";
      out += a.address.to_string();
      if (!a.flags) continue;
      std::string flags;
      for (auto [set, name] : {std::pair{a.flags->deprecated, "deprecated"}, std::pair{a.flags->temporary, "temporary"},
                               std::pair{a.flags->tentative, "tentative"}, std::pair{a.flags->duplicated, "duplicated"},
                               std::pair{a.flags->permanent, "permanent"}})
        if (set) flags += flags.empty() ? name : std::string(" ") + name;
      // Flags that are all false print nothing, just like absent ones; deprecated and temporary
      // together print " (deprecated temporary)".
      if (!flags.empty()) out += " (" + flags + ")";
    }
    out += "]";
  }
  out += "], have_v4: ";
  out += yes_no(s.have_v4);
  out += ", have_v6: ";
  out += yes_no(s.have_v6);
  out += ", default_route_interface: ";
  out += s.default_route_interface ? *s.default_route_interface : "none";
  out += ", default_gateway_v4: ";
  out += s.default_gateway_v4 ? s.default_gateway_v4->to_string() : "none";
  out += " }";
  return out;
}

}  // namespace platform::netmon
