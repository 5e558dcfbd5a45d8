/*
 * Checks parseCommandLine and parsePort against tables of inputs: which role each argument form
 * selects and which Command fields it fills, which lists fall back to the usage role, which port
 * texts convert, the error text a bad port gives, and the size of the usage text. Each table row
 * runs under SCOPED_TRACE so a failure names its input. Every argument list goes through parse,
 * which supplies the program name.
 */
#include "app/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestravon {
namespace {

// Takes args by value, so inserting the program name as argv[0] leaves the table untouched; the
// count passed includes that name, so {"-s", "2575"} becomes argc 3.
Command parse(std::vector<const char*> args) {
  args.insert(args.begin(), "kestravon");
  return parseCommandLine(static_cast<int>(args.size()), args.data());
}

// Maps a null pointer to "(none)" so an unset ip or logfile compares as a string and stays
// distinct from an empty argument, as in the "-r 2575 """ row, which expects "".
std::string str(const char* text) { return text == nullptr ? "(none)" : text; }

TEST(Dispatch, FormsInTheirOrder) {
  const struct {
    std::vector<const char*> args;
    Role role;
    std::string ip;
    int port;
    int target_port;
    bool verbose;
    bool quiet;
    std::string log;
  } kCases[] = {
      {{"-s", "2575", "-v"}, Role::kServer, "(none)", 2575, 0, true, false, "(none)"},
      {{"-s", "2575"}, Role::kServer, "(none)", 2575, 0, false, false, "(none)"},
      {{"-s", "2575", "x.log"}, Role::kServer, "(none)", 2575, 0, false, false, "x.log"},
      {{"-s", "2575", "-q"}, Role::kServer, "(none)", 2575, 0, false, false, "-q"},
      {{"-s", "2575", "-v", "x.log"}, Role::kServer, "(none)", 2575, 0, true, false, "x.log"},
      {{"-r", "2575"}, Role::kReceiveClient, "127.0.0.1", 2575, 0, false, false, "(none)"},
      {{"-r", "2575", "-q"}, Role::kReceiveClient, "127.0.0.1", 2575, 0, false, false, "-q"},
      {{"-r", "2575", ""}, Role::kReceiveClient, "127.0.0.1", 2575, 0, false, false, ""},
      {{"-rc", "10.0.0.5", "2575"},
       Role::kReceiveClient,
       "10.0.0.5",
       2575,
       0,
       false,
       false,
       "(none)"},
      {{"-rc", "10.0.0.5", "2575", "-q"},
       Role::kReceiveClient,
       "10.0.0.5",
       2575,
       0,
       false,
       true,
       "(none)"},
      {{"-rc", "10.0.0.5", "2575", "-Q"},
       Role::kReceiveClient,
       "10.0.0.5",
       2575,
       0,
       false,
       false,
       "(none)"},
      {{"-rc", "10.0.0.5", "2575", "x", "-q"},
       Role::kReceiveClient,
       "10.0.0.5",
       2575,
       0,
       false,
       false,
       "(none)"},
      {{"-rc", "10.0.0.5", "2575", "-q", "x.log"},
       Role::kReceiveClient,
       "10.0.0.5",
       2575,
       0,
       false,
       true,
       "(none)"},
      {{"-rs", "2575"}, Role::kSimulatedServer, "(none)", 2575, 0, false, false, "(none)"},
      {{"127.0.0.1", "2575"}, Role::kSender, "127.0.0.1", 2575, 0, false, false, "(none)"},
      // Two arguments always reach the sender row unless -s, -r or -rs came first.
      {{"-rc", "10.0.0.5"}, Role::kSender, "-rc", 10, 0, false, false, "(none)"},
      {{"-p", "2575"}, Role::kSender, "-p", 2575, 0, false, false, "(none)"},
      {{"-v", "1"}, Role::kSender, "-v", 1, 0, false, false, "(none)"},
      {{"-S", "2575"}, Role::kSender, "-S", 2575, 0, false, false, "(none)"},
      {{"-p", "2575", "10.0.0.5", "2576"},
       Role::kProxy,
       "10.0.0.5",
       2575,
       2576,
       false,
       false,
       "(none)"},
      {{"-p", "2575", "10.0.0.5", "2576", "p.log", "more"},
       Role::kProxy,
       "10.0.0.5",
       2575,
       2576,
       false,
       false,
       "p.log"},
  };
  for (const auto& c : kCases) {
    std::string trace;
    // Joins the arguments with trailing spaces, for example "-s 2575 -v ", to label the row in
    // failure output.
    for (const char* a : c.args) trace += std::string(a) + " ";
    SCOPED_TRACE(trace);
    const Command got = parse(c.args);
    EXPECT_EQ(got.role, c.role);
    EXPECT_EQ(str(got.ip), c.ip);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.target_port, c.target_port);
    EXPECT_EQ(got.verbose, c.verbose);
    EXPECT_EQ(got.suppressAck, c.quiet);
    EXPECT_EQ(str(got.logfile), c.log);
  }
}

// Empty lists, known flags with a missing or surplus argument, three bare words, and flags that
// only resemble the known spellings ("--s", "-sv") all give kUsage.
TEST(Dispatch, FallsThroughToUsage) {
  const std::vector<std::vector<const char*>> kCases = {
      {},
      {"-s"},
      {"127.0.0.1"},
      {"-s", "2575", "a", "b"},
      {"-s", "2575", "-v", "a", "b"},
      {"-r"},
      {"-r", "1", "2", "3"},
      {"-rc"},
      {"-rs", "2575", "x"},
      {"-p"},
      {"-p", "1", "2"},
      {"a", "b", "c"},
      {"--s", "2575", "-v"},
      {"-sv", "2575", "x"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(args.size());
    EXPECT_EQ(parse(args).role, Role::kUsage);
  }
}

// Leading whitespace and a plus sign are accepted, and conversion stops at the first non-digit:
// "25x75" gives 25 and "2575.9" gives 2575. The range is 0 to 65535 inclusive, so "-0" passes as 0
// while "-1" fails. Empty, sign-only and overflowing text also fail.
TEST(Dispatch, PortConversion) {
  const struct {
    const char* text;
    bool ok;
    int want;
  } kCases[] = {
      {"2575", true, 2575},    {"  2575", true, 2575},
      {"\t+2575", true, 2575}, {"2575.9", true, 2575},
      {"25x75", true, 25},     {"0", true, 0},
      {"65535", true, 65535},  {"-0", true, 0},
      {"65536", false, 0},     {"70000", false, 0},
      {"-1", false, 0},        {"", false, 0},
      {"abc", false, 0},       {"+", false, 0},
      {" - 1", false, 0},      {"99999999999999999999", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Preset to -7; the port is compared only when conversion succeeds, so whatever a failure
    // leaves there is not checked.
    int port = -7;
    EXPECT_EQ(parsePort(c.text, &port), c.ok);
    if (c.ok) {
      EXPECT_EQ(port, c.want);
    }
  }
}

// When both ports are bad, the error names the listen port "-5", which shows it is read first.
TEST(Dispatch, BadPortNamesTheArgument) {
  const struct {
    std::vector<const char*> args;
    std::string want;
  } kCases[] = {
      {{"-s", "70000"}, "Invalid port: 70000 (expected 0-65535)"},
      {{"host", "x"}, "Invalid port: x (expected 0-65535)"},
      // The listen port is read first; a bad target port starts nothing either.
      {{"-p", "-5", "10.0.0.5", "70000"}, "Invalid port: -5 (expected 0-65535)"},
      {{"-p", "2575", "10.0.0.5", "70000"}, "Invalid port: 70000 (expected 0-65535)"},
  };
  for (const auto& c : kCases) {
    const Command got = parse(c.args);
    EXPECT_EQ(got.role, Role::kBadPort);
    EXPECT_EQ(got.error, c.want);
  }
}

// Pins the usage text at 710 bytes with ten line breaks, the last one ending the proxy line.
TEST(Dispatch, UsageTextIsTenLines) {
  EXPECT_EQ(kUsageText.size(), 710u);
  EXPECT_EQ(std::count(kUsageText.begin(), kUsageText.end(), '\n'), 10);
  EXPECT_TRUE(kUsageText.ends_with("(proxy HL7 traffic)\n"));
}

}  // namespace
}  // namespace kestravon
