// A small command-line option parser.
//
// Accepted syntax:
//   - an option is written with one or two leading dashes ("-store" and
//     "--store" are the same option);
//   - a text option takes its value after "=" in the same argument or as the
//     next argument, whatever that argument looks like ("--store=/x",
//     "--store /x"); a text option at the end without a value is an error;
//   - a switch takes no separate argument but may carry a value after "="
//     ("--syslog=false"): 1 t T TRUE true True turn it on, 0 f F FALSE false
//     False turn it off;
//   - parsing stops at the first argument that is empty or does not begin
//     with a dash, at a lone "-", or after "--"; the rest are left over;
//   - an option given twice keeps the later value.
// The names h and help, when not registered, ask for help: only the usage
// printer runs. Any other failure writes one message line, then runs the
// usage printer:
//   "flag provided but not defined: -NAME"
//   "bad flag syntax: ARG" (three or more dashes, or a name starting with =)
//   "flag needs an argument: -NAME"
//   "invalid boolean value "VALUE" for -NAME: parse error"
//
// Thread safety: a FlagSet is used by one thread; the targets it writes
// must outlive it.
#ifndef VELMORIA_CLI_FLAGS_H_
#define VELMORIA_CLI_FLAGS_H_

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmoria::cli {

// Where the parser writes its messages.
using Output = std::function<void(std::string_view)>;

// Writes to standard error, ignoring failures.
void WriteStderr(std::string_view text);

class FlagSet {
 public:
  // `usage` is called after every failure message and on help; `output`
  // receives the failure messages.
  FlagSet(std::function<void()> usage, Output output);

  // Registers a text option; `*target` is set to `defaultValue` now and to
  // the given value by Parse.
  void String(std::string* target, std::string name, std::string defaultValue,
              std::string help);

  // Registers a switch; `*target` is set to `defaultValue` now.
  void Bool(bool* target, std::string name, bool defaultValue, std::string help);

  struct Outcome {
    // The failure message written to the output (ok when parsing
    // succeeded or help was asked for).
    Error error;
    // True when help was asked for.
    bool help = false;
    // Whether the command line was accepted.
    bool accepted() const { return error.ok() && !help; }
  };

  // Parses `args` (without the invocation name).
  Outcome Parse(std::span<const std::string> args);

  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    std::string* text = nullptr;  // a text option
    bool* flag = nullptr;         // a switch
    std::string help;             // never printed: the usage printer lists options
  };

  Outcome fail(std::string message);

  std::function<void()> usage_;
  Output output_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace velmoria::cli

#endif  // VELMORIA_CLI_FLAGS_H_
