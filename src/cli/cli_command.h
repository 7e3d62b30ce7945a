#pragma once
// The typed result of parsing a command line: `Cli` holds exactly one `CliCommand`, whose alternatives
// stand in the order of the root's subcommands (the order help lists them and the dispatch serves them).
// Every field that is not `std::optional` always holds a value after a successful parse: required
// arguments were typed and the others took their defaults.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace cli {

// The subcommands of `contact`.
struct ContactCommand {
  struct Add {
    std::string name;
    std::string device_id;
    bool operator==(const Add&) const = default;
  };
  struct List {
    bool operator==(const List&) const = default;
  };
  struct Remove {
    std::string name_or_id;
    bool operator==(const Remove&) const = default;
  };

  std::variant<Add, List, Remove> value;
  bool operator==(const ContactCommand&) const = default;
};

struct CliCommand {
  struct Send {
    std::filesystem::path file;
    bool operator==(const Send&) const = default;
  };
  struct Receive {
    std::string ticket;
    std::optional<std::filesystem::path> output;
    bool operator==(const Receive&) const = default;
  };
  struct Turbo {
    std::string ticket;
    std::optional<std::filesystem::path> output;
    bool operator==(const Turbo&) const = default;
  };
  struct Health {
    std::filesystem::path path;
    std::uint32_t top = 0;
    std::uint64_t dup_budget_mb = 0;
    bool operator==(const Health&) const = default;
  };
  struct History {
    std::uint32_t limit = 0;
    bool operator==(const History&) const = default;
  };
  struct Id {
    bool operator==(const Id&) const = default;
  };
  struct PairCode {
    bool operator==(const PairCode&) const = default;
  };
  struct Pair {
    std::string code;
    std::string name;
    bool operator==(const Pair&) const = default;
  };
  struct Qr {
    std::filesystem::path out;
    std::uint64_t ttl = 0;  // seconds; may be any u64: add it to a clock with saturating_add_seconds
    bool raw = false;
    bool operator==(const Qr&) const = default;
  };
  struct Scan {
    std::string payload;
    std::filesystem::path out;
    bool wait = false;
    bool operator==(const Scan&) const = default;
  };
  struct Name {
    std::optional<std::string> name;
    bool operator==(const Name&) const = default;
  };
  struct Devices {
    bool sync = false;
    bool operator==(const Devices&) const = default;
  };
  struct Enroll {
    std::string phone;
    bool operator==(const Enroll&) const = default;
  };
  struct Verify {
    std::string phone;
    std::string code;
    bool operator==(const Verify&) const = default;
  };
  struct Lookup {
    std::string phone;
    std::optional<std::string> name;
    bool operator==(const Lookup&) const = default;
  };
  struct Push {
    std::filesystem::path path;
    std::string to;
    std::optional<std::string> note;
    bool operator==(const Push&) const = default;
  };
  struct Listen {
    std::filesystem::path out;
    bool operator==(const Listen&) const = default;
  };
  struct Drop {
    std::filesystem::path out;
    std::uint32_t ttl = 0;  // minutes
    bool raw = false;
    bool drain = false;
    bool operator==(const Drop&) const = default;
  };
  struct Web {
    std::filesystem::path path;
    std::uint32_t keep_days = 0;
    bool operator==(const Web&) const = default;
  };
  using Contact = ContactCommand;
  struct Index {
    std::filesystem::path dir;
    bool operator==(const Index&) const = default;
  };
  struct Find {
    std::string query;
    std::uint32_t limit = 0;
    bool operator==(const Find&) const = default;
  };

  std::variant<Send, Receive, Turbo, Health, History, Id, PairCode, Pair, Qr, Scan, Name, Devices, Enroll, Verify,
               Lookup, Push, Listen, Drop, Web, Contact, Index, Find>
      value;
  bool operator==(const CliCommand&) const = default;
};

struct Cli {
  CliCommand command;
  bool operator==(const Cli&) const = default;
};

}  // namespace cli
