/*
 * Tests the command line from raw arguments to the filled Config, including the exact text written
 * for the user. Many cases go through check, which runs readFlags on a fresh Config, captures its
 * output in a string and compares the outcome with a Want that lists just the differences from the
 * defaults. The numeric options use readWith and refusal instead, which supply the two required
 * options and build the expected message. The last test drives FlagSet directly, because readFlags
 * does not hand on the arguments left after parsing stops.
 */
#include "cli/config.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/flags.h"

namespace velmoria::cli {
namespace {

// Written out in full instead of built with UsageText, so that an unintended change to the text
// fails here. It contains the invocation name that check and readWith pass as argv[0], and these
// must stay the same.
const char kUsage[] =
    "Usage:\n"
    "/opt/bin/velmoria --store=/path/to/store.db --pq=\"password=X\" "
    "[--listen=127.0.0.1:9999] [--syslog [--syslog-name=velmoria]]\n"
    "\n"
    "Required:\n"
    "    --store <path-to-db>   Database file.\n"
    "    --pq <libpq-str>       PostgreSQL connection string in libpq format\n"
    "\n"
    "Optional:\n"
    "    --listen <addr:port>   address/port for HTTP server (default: 127.0.0.1:9999)\n"
    "    --syslog               log to local syslog instead of stdout\n"
    "    --syslog-name          syslog identifier (default: velmoria)\n"
    "    --vendor-assets        serve the pages' libraries from /assets/vendor/, not a CDN\n"
    "    --allow-host <names>   further host names to accept, comma-separated\n"
    "    --users <path>         sign-in: password file of name:hash lines (htpasswd -B)\n"
    "    --editors <names>      users who may change reports, comma-separated (default: all)\n"
    "    --db-idle <n>          PostgreSQL connections kept open while idle, 1 to 3 (default: 1)\n";

TEST(Usage, Text) {
  EXPECT_EQ(UsageText("/opt/bin/velmoria"), kUsage);
  std::string out;
  // Appending gives the same result whether the text arrives in one piece or in several.
  usage("/opt/bin/velmoria", [&](std::string_view s) { out += s; });
  EXPECT_EQ(out, kUsage);
}

// What readFlags made of one command line.
struct Want {
  // Callers fill this with designated initialisers, which C++ accepts in declaration order only,
  // so moving a field can break existing cases. The defaults describe an accepted line that leaves
  // out the optional flags.
  bool rejected = false;
  std::string error = "";   // empty: no error
  std::string output = "";  // exact text written; "U" stands for the usage text
  std::string store = "", pq = "", listen = "127.0.0.1:9999";
  bool syslog = false;
  std::string syslogName = "velmoria";
  bool vendorAssets = false;
  std::vector<std::string> allowHosts = {};
  std::string users = "";
  std::vector<std::string> editors = {};
};

void check(const std::vector<std::string>& args, Want want) {
  std::vector<std::string> argv = {"/opt/bin/velmoria"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string label;
  for (const auto& a : args) label += "[" + a + "] ";
  // A fresh record for each call, so no value from an earlier case can satisfy a later one.
  Config cfg;
  std::string out;
  const ReadFlagsOutcome got =
      readFlags(argv, &cfg, [&](std::string_view s) { out += s; });
  EXPECT_EQ(got.rejected, want.rejected) << label;
  EXPECT_EQ(got.error.message(), want.error) << label;
  // Compared apart from the message, so that an error with an empty text would still be noticed.
  EXPECT_EQ(got.error.ok(), want.error.empty()) << label;
  std::string wantOut = want.output;
  // Only a U at the very end stands for the usage text. The search runs from the back because a
  // message may hold a U of its own: in the case for "tRUE" the one inside the quoted word is left
  // alone and the last one is replaced. An empty output has no U and stays empty.
  if (const auto u = wantOut.rfind('U'); u != std::string::npos && u + 1 == wantOut.size()) {
    wantOut.replace(u, 1, kUsage);
  }
  EXPECT_EQ(out, wantOut) << label;
  // A rejected line makes readFlags return early, before some fields are converted, so the record
  // is not compared. A missing required option is not a rejection, and there the fields are still
  // checked.
  if (want.rejected) return;
  EXPECT_EQ(cfg.StorePath, want.store) << label;
  EXPECT_EQ(cfg.Database.Pq, want.pq) << label;
  EXPECT_EQ(cfg.Listen, want.listen) << label;
  EXPECT_EQ(cfg.Logger.Syslog, want.syslog) << label;
  EXPECT_EQ(cfg.Logger.SyslogName, want.syslogName) << label;
  EXPECT_EQ(cfg.VendorAssets, want.vendorAssets) << label;
  EXPECT_EQ(cfg.AllowHostNames, want.allowHosts) << label;
  EXPECT_EQ(cfg.UsersPath, want.users) << label;
  EXPECT_EQ(cfg.EditorNames, want.editors) << label;
}

TEST(ReadFlags, RequiredOptions) {
  check({}, {.error = "flag not provided: --store"});
  // The whole line is parsed before the required options are checked, so the connection string is
  // filled in although the store is missing.
  check({"--pq=x"}, {.error = "flag not provided: --store", .pq = "x"});
  check({"--store=", "--pq=x"}, {.error = "flag not provided: --store", .pq = "x"});
  check({"--store=a.db"}, {.error = "flag not provided: --pq", .store = "a.db"});
  check({"--store=a.db", "--pq="},
        {.error = "flag not provided: --pq", .store = "a.db"});
  check({"--store=a.db", "--pq=host=x"}, {.store = "a.db", .pq = "host=x"});
}

TEST(ReadFlags, Syntax) {
  // One or two dashes, "=" or the next argument.
  check({"-store", "a.db", "-pq", "p"}, {.store = "a.db", .pq = "p"});
  check({"--store", "a.db", "--pq", "p"}, {.store = "a.db", .pq = "p"});
  // readFlags stores the listen address without checking it, so ":0" passes as it stands.
  check({"-store=a.db", "--pq=p", "-listen", ":0"},
        {.store = "a.db", .pq = "p", .listen = ":0"});
  // The next argument is the value whatever it looks like.
  check({"--store", "--pq=x"}, {.error = "flag not provided: --pq", .store = "--pq=x"});
  // As the value of --store a lone "-" does not stop parsing. The empty argument is taken as the
  // value of --pq, which then counts as not provided.
  check({"--store", "-", "--pq", ""}, {.error = "flag not provided: --pq", .store = "-"});
  // Only the first "=" splits.
  check({"--store=a=b", "--pq=host=h port=5"},
        {.store = "a=b", .pq = "host=h port=5"});
  // The later value wins.
  check({"--store=a", "--store=b", "--pq=p", "--listen=:1", "-listen=:2"},
        {.store = "b", .pq = "p", .listen = ":2"});
  // The bare switch turns syslog on and the later "=false" turns it off again, which leaves the
  // default.
  check({"--store=a", "--pq=p", "--syslog", "--syslog=false"},
        {.store = "a", .pq = "p"});
  check({"--store=a", "--pq=p", "--syslog", "--syslog-name", "svc"},
        {.store = "a", .pq = "p", .syslog = true, .syslogName = "svc"});
  // An empty identifier is accepted as such.
  check({"--store=a", "--pq=p", "--syslog-name="},
        {.store = "a", .pq = "p", .syslogName = ""});
}

TEST(ReadFlags, StopRules) {
  // Parsing stops at a non-option, an empty argument, a lone "-" or after
  // "--"; what follows is ignored.
  check({"--store=a.db", "foo", "--pq=x"},
        {.error = "flag not provided: --pq", .store = "a.db"});
  // The missing --pq is the proof that parsing stopped: had it gone on, "--pq=x" would have been
  // read and no error returned.
  check({"--store=a.db", "", "--pq=x"},
        {.error = "flag not provided: --pq", .store = "a.db"});
  check({"--store=a.db", "-", "--pq=x"},
        {.error = "flag not provided: --pq", .store = "a.db"});
  check({"--store=a.db", "--", "--pq=x"},
        {.error = "flag not provided: --pq", .store = "a.db"});
  // With both required options ahead of "--", the unknown option behind it causes no rejection.
  check({"--store=a.db", "--pq=x", "--", "--bogus"}, {.store = "a.db", .pq = "x"});
  // A switch takes no separate argument: "false" stops parsing.
  check({"--store=a", "--pq=p", "--syslog", "false", "--listen=:5"},
        {.store = "a", .pq = "p", .syslog = true});
  // Unknown options after the stop are never looked at.
  check({"--store=a", "--pq=p", "x", "--bogus"}, {.store = "a", .pq = "p"});
}

TEST(ReadFlags, SwitchWords) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
    check({"--store=a", "--pq=p", std::string("--syslog=") + on},
          {.store = "a", .pq = "p", .syslog = true});
  }
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The bare --syslog comes first so that false has to come from the word under test; without it
    // the default would pass the case as well.
    check({"--store=a", "--pq=p", "--syslog", std::string("-syslog=") + off},
          {.store = "a", .pq = "p", .syslog = false});
  }
  // The messages name the option with one dash however it was typed, and a quote inside the value
  // is escaped: a"b is shown as "a\"b". The words are matched by exact spelling, so "tRUE" is
  // refused although "true", "True" and "TRUE" are taken.
  struct Bad {
    const char* arg;
    const char* message;
  } bad[] = {
      {"--syslog=maybe", "invalid boolean value \"maybe\" for -syslog: parse error\n"},
      {"--syslog=", "invalid boolean value \"\" for -syslog: parse error\n"},
      {"-syslog=tRUE", "invalid boolean value \"tRUE\" for -syslog: parse error\n"},
      {"--syslog=yes", "invalid boolean value \"yes\" for -syslog: parse error\n"},
      {"--syslog=2", "invalid boolean value \"2\" for -syslog: parse error\n"},
      {"--syslog=a\"b", "invalid boolean value \"a\\\"b\" for -syslog: parse error\n"},
  };
  for (const auto& b : bad) {
    check({"--store=a", "--pq=p", b.arg},
          {.rejected = true, .output = std::string(b.message) + "U"});
  }
}

TEST(ReadFlags, VendorAssetsSwitch) {
  struct Case {
    std::vector<std::string> args;
    bool on;
  } cases[] = {
      {{}, false},
      {{"--vendor-assets"}, true},
      {{"-vendor-assets"}, true},
      {{"--vendor-assets=true"}, true},
      {{"--vendor-assets=0"}, false},
      {{"--vendor-assets", "--vendor-assets=F"}, false},
      // A separate word is not its value: parsing stops there.
      {{"--vendor-assets", "false", "--listen=:1"}, true},
  };
  // The last case also relies on the default listen address in Want: "--listen=:1" stands behind
  // the word that stops parsing, so it must have no effect.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--store=a", "--pq=p"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    check(args, {.store = "a", .pq = "p", .vendorAssets = c.on});
  }
  check({"--store=a", "--pq=p", "--vendor-assets=on"},
        {.rejected = true,
         .output = "invalid boolean value \"on\" for -vendor-assets: parse error\nU"});
  // A shortened name is not completed to the option it begins; it is simply unknown.
  check({"--store=a", "--pq=p", "--vendor-asset"},
        {.rejected = true, .output = "flag provided but not defined: -vendor-asset\nU"});
}

// readFlags on the two required options and `arg` (none when empty).
struct OneOption {
  bool rejected;
  std::string out;
  Config cfg;
};
OneOption readWith(const std::string& arg) {
  std::vector<std::string> argv = {"/opt/bin/velmoria", "--store=a", "--pq=p"};
  if (!arg.empty()) argv.push_back(arg);
  OneOption r;
  // The Error half of the outcome is dropped: both required options are given here, so neither of
  // the missing-option errors can arise.
  r.rejected = readFlags(argv, &r.cfg, [&](std::string_view s) { r.out += s; }).rejected;
  return r;
}

// What a refused `--name=value` writes: the parser's message and the usage.
std::string refusal(const std::string& arg, const std::string& name, const std::string& why) {
  // The value is everything behind the first "=", put in as it stands without escaping. For
  // "--db-idle=4" the first line becomes: invalid value "4" for -db-idle: not 1, 2 or 3.
  return "invalid value \"" + arg.substr(arg.find('=') + 1) + "\" for -" + name + ": " + why +
         "\n" + kUsage;
}

// The hidden option of the test suite: a factor in (0, 1] for the HTTP time
// limits, 1 when not given; anything else is rejected.
TEST(ReadFlags, TestingTimeScale) {
  // Zero can mark a rejection because it lies outside the accepted range itself. The refused
  // values cover different paths: "x" holds no number, "0.5s" has a tail, "nan" converts but fails
  // the range test.
  struct Case {
    std::string arg;
    double scale;  // 0: rejected
  } cases[] = {
      {"", 1},
      {"--testing-time-scale=0.02", 0.02},
      {"--testing-time-scale=1", 1},
      {"--testing-time-scale=0", 0},
      {"--testing-time-scale=-0.5", 0},
      {"--testing-time-scale=2", 0},
      {"--testing-time-scale=x", 0},
      {"--testing-time-scale=0.5s", 0},
      {"--testing-time-scale=nan", 0},
  };
  for (const Case& c : cases) {
    const OneOption got = readWith(c.arg);
    EXPECT_EQ(got.rejected, c.scale == 0) << c.arg;
    if (c.scale == 0) {
      EXPECT_EQ(got.out, refusal(c.arg, "testing-time-scale", "parse error")) << c.arg;
    } else {
      // The factor is stored without further arithmetic, so exact equality is the right
      // comparison.
      EXPECT_EQ(got.cfg.TimeScale, c.scale) << c.arg;
    }
  }
  // Not in the usage text.
  EXPECT_EQ(std::string(kUsage).find("testing"), std::string::npos);
}

// --db-idle: how many pool connections stay open while idle, 1 unless
// given; only 1, 2 and 3 are taken (the pool opens at most three).
TEST(ReadFlags, DbIdle) {
  // "03" and "-1" are refused for their length, "0" and "4" for their digit, and the empty value
  // for having none.
  struct Case {
    std::string arg;
    int idle;  // 0: rejected
  } cases[] = {
      {"", 1},        {"--db-idle=1", 1}, {"--db-idle=2", 2}, {"--db-idle=3", 3},
      {"--db-idle=0", 0}, {"--db-idle=4", 0}, {"--db-idle=03", 0}, {"--db-idle=-1", 0},
      {"--db-idle=two", 0}, {"--db-idle=", 0},
  };
  for (const Case& c : cases) {
    const OneOption got = readWith(c.arg);
    EXPECT_EQ(got.rejected, c.idle == 0) << c.arg;
    if (c.idle == 0) {
      EXPECT_EQ(got.out, refusal(c.arg, "db-idle", "not 1, 2 or 3")) << c.arg;
    } else {
      EXPECT_EQ(got.cfg.Database.IdleConns, c.idle) << c.arg;
      // An accepted line writes nothing at all, neither a message nor the usage text.
      EXPECT_EQ(got.out, "") << c.arg;
    }
  }
}

// Each line fails at its first faulty argument, before required options are looked at, so cases
// without --store or --pq still give the parser's message. Option names are case-sensitive, which
// makes "--Store" unknown.
TEST(ReadFlags, ParserMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-nope=1", "--store=a"}, "flag provided but not defined: -nope"},
      {{"--store=a", "--pq=p", "--Store=b"}, "flag provided but not defined: -Store"},
      {{"---store=a"}, "bad flag syntax: ---store=a"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--store=a", "-="}, "bad flag syntax: -="},
      {{"--store"}, "flag needs an argument: -store"},
      {{"--store=a", "-pq"}, "flag needs an argument: -pq"},
      {{"--store=a", "--pq=p", "--syslog-name"}, "flag needs an argument: -syslog-name"},
  };
  for (const auto& c : cases) {
    check(c.args, {.rejected = true, .output = c.message + "\nU"});
  }
}

TEST(ReadFlags, AllowHostList) {
  const std::vector<std::string> base = {"--store=a", "--pq=p"};
  // Works on a copy of base, so the arguments of one case do not pile up in the next.
  auto with = [&](std::string arg) {
    auto args = base;
    args.push_back(std::move(arg));
    return args;
  };
  // The second entry shows the whole treatment: letters are lowered, the blank after the comma
  // goes and the empty item between two commas is skipped.
  const std::pair<std::string, std::vector<std::string>> good[] = {
      {"--allow-host=reports.example.com", {"reports.example.com"}},
      {"--allow-host=A.Example, b-1.example,,c", {"a.example", "b-1.example", "c"}},
      {"--allow-host=", {}},
  };
  for (const auto& [arg, names] : good) {
    check(with(arg), {.store = "a", .pq = "p", .allowHosts = names});
  }
  // The message quotes the offending entry, not the whole list: of "ok.example,evil.example:80"
  // just the part with the port is shown. Ports and wildcards fail because ":" and "*" are not
  // allowed in a label.
  const std::pair<std::string, std::string> bad[] = {
      {"--allow-host=a b", "a b"},
      {"--allow-host=ok.example,evil.example:80", "evil.example:80"},
      {"--allow-host=-x.example", "-x.example"},
      {"--allow-host=a..b", "a..b"},
      {"--allow-host=*.example", "*.example"},
  };
  for (const auto& [arg, value] : bad) {
    check(with(arg), {.rejected = true,
                      .output = "invalid value \"" + value +
                                "\" for -allow-host: not a host name\nU"});
  }
}

TEST(ReadFlags, UsersAndEditors) {
  check({"--store=a", "--pq=p", "--users=/etc/velmoria/users"},
        {.store = "a", .pq = "p", .users = "/etc/velmoria/users"});
  // Blanks around names and empty items are dropped, while the two bytes of the non-ASCII letter
  // come through unchanged, which a host name would not allow.
  check({"--store=a", "--pq=p", "-users", "u", "--editors=alice, bob ,,\xc3\xa9ve"},
        {.store = "a", .pq = "p", .users = "u", .editors = {"alice", "bob", "\xc3\xa9ve"}});
  // An empty list is no list: every user may change reports.
  check({"--store=a", "--pq=p", "--users=u", "--editors=,"},
        {.store = "a", .pq = "p", .users = "u"});
  // The list holds no name, so the rule that editors need --users does not apply.
  check({"--store=a", "--pq=p", "--editors=,"}, {.store = "a", .pq = "p"});
  // Editors need users, and this is told before any missing option.
  for (auto args : std::vector<std::vector<std::string>>{
           {"--store=a", "--pq=p", "--editors=alice"},
           {"--editors=alice"},
           {"--users=", "--editors=alice", "--store=a", "--pq=p"}}) {
    // The second line also lacks both required options, and the third gives an empty --users,
    // which counts as not given.
    check(args, {.rejected = true, .output = "flag --editors needs --users\nU"});
  }
}

TEST(ReadFlags, HelpPrintsOnlyTheUsage) {
  for (const char* h : {"-h", "--h", "-help", "--help", "-h=1"}) {
    check({h}, {.rejected = true, .output = "U"});
    // Help rejects even a line that is otherwise complete, and no message line comes before the
    // usage text.
    check({"--store=a", "--pq=p", h}, {.rejected = true, .output = "U"});
  }
  // After the stop, help is not asked for.
  check({"--store=a", "--pq=p", "x", "-h"}, {.store = "a", .pq = "p"});
}

TEST(FlagSet, LeftOverArguments) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, {}},
      {{"-a=1"}, {}},
      {{"-a", "1", "x", "-b"}, {"x", "-b"}},
      {{"-b", "--", "-a"}, {"-a"}},
      {{"-b", "-", "y"}, {"-", "y"}},
      {{"", "-a=1"}, {"", "-a=1"}},
  };
  // The "--" that ends the options is consumed, whereas a lone "-" or an empty argument stays as
  // the first of the left-over arguments.
  for (const auto& c : cases) {
    std::string a;
    // Needs no initial value: registering the switch below writes its default.
    bool b;
    int usages = 0;
    // Counts calls of the usage printer, which must not run when a line is accepted.
    FlagSet flags([&] { ++usages; }, [](std::string_view) {});
    flags.String(&a, "a", "def", "");
    flags.Bool(&b, "b", false, "");
    EXPECT_TRUE(flags.Parse(c.args).accepted());
    EXPECT_EQ(flags.Args(), c.rest);
    EXPECT_EQ(usages, 0);
  }
}

}  // namespace
}  // namespace velmoria::cli
