/*
 * Splits a command line into registered options and left-over arguments, storing values straight
 * into the caller's variables. String and Bool have to run before Parse, since they set the
 * defaults and fill the table in which Parse looks up names. Parse works from left to right and
 * returns at the first failure, so options before it keep their new values.
 */
#include "cli/flags.h"

#include <unistd.h>

#include <cerrno>

#include "base/format.h"

namespace velmoria::cli {

namespace {

// Reads a switch value; false in *ok when the word is not one of the
// accepted ones.
bool parseBool(std::string_view s, bool* ok) {
  *ok = true;
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  *ok = false;
  return false;
}

}  // namespace

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0) {
      // A signal arrived before anything was written, so the same text is tried again.
      if (errno == EINTR) continue;
      return;
    }
    // A write may take only part of the text; the loop sends the remainder.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

FlagSet::FlagSet(std::function<void()> usage, Output output)
    : usage_(std::move(usage)), output_(std::move(output)) {}

void FlagSet::String(std::string* target, std::string name,
                     std::string defaultValue, std::string help) {
  *target = std::move(defaultValue);
  // One of the two pointers is set and the other is null, which is how Parse tells the kinds
  // apart. Registering a name again replaces its entry.
  flags_[std::move(name)] = Flag{target, nullptr, std::move(help)};
}

void FlagSet::Bool(bool* target, std::string name, bool defaultValue,
                   std::string help) {
  *target = defaultValue;
  flags_[std::move(name)] = Flag{nullptr, target, std::move(help)};
}

FlagSet::Outcome FlagSet::fail(std::string message) {
  output_(message + "\n");
  usage_();
  return Outcome{Error::New(std::move(message)), false};
}

FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "", "-" or a non-option
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // At most two dashes were removed, so "---x" leaves "-x" and "--=x" leaves "=x"; both are
    // refused.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      // The malformed argument itself stays in the rest, whereas the failures below step past the
      // argument.
      rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      return fail(Format("bad flag syntax: %s", arg));
    }
    bool hasValue = false;
    std::string_view value;
    // Splitting at the first "=" keeps later ones in the value: "--pq=host=x" gives pq and
    // "host=x".
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      // Reached only when the name is not in the table, so a registered h or help behaves as an
      // ordinary option.
      if (name == "help" || name == "h") {
        usage_();
        return Outcome{Error(), true};
      }
      return fail(Format("flag provided but not defined: -%s", name));
    }
    const Flag& flag = it->second;
    if (flag.flag != nullptr) {
      if (!hasValue) {
        *flag.flag = true;
        continue;
      }
      bool ok;
      const bool v = parseBool(value, &ok);
      if (!ok) {
        rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        return fail(Format("invalid boolean value %q for -%s: %v", value, name,
                           Error::New("parse error")));
      }
      *flag.flag = v;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        rest_.clear();
        return fail(Format("flag needs an argument: -%s", name));
      }
      // Advancing i here keeps the loop from reading the value as an option.
      value = args[++i];
    }
    *flag.text = std::string(value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome{};
}

}  // namespace velmoria::cli
