// A small command-line parser with subcommands, per-command flags with short letters and
// defaults, repeatable comma-separated list flags, and generated help and usage texts.
//
// The texts follow the conventions operators know from Go command-line tools: "Error: ..." on
// standard error followed by the failing command's usage, `unknown command "x" for "y"` with
// suggestions, help on standard output, `-h`/`--help` on every command and a `help` command.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace ostrel::platform::cli {

enum class FlagKind { String, Bool, StringList };

struct Flag {
  std::string name;    // long name, without dashes
  char shorthand = 0;  // 0 when the flag has no short letter
  FlagKind kind = FlagKind::String;
  std::string help;
  std::string default_string;
  bool default_bool = false;
  std::vector<std::string> default_list;

  // Current value, reset to the default before each parse.
  std::string string_value;
  bool bool_value = false;
  std::vector<std::string> list_value;
  bool changed = false;
};

class Command;
using Action = std::function<Result<>(Command&)>;

class Command {
 public:
  Command(std::string use, std::string short_description, std::string long_description = "");

  Command& AddCommand(std::unique_ptr<Command> child);
  void SetAction(Action action) { action_ = std::move(action); }

  Command& StringFlag(std::string name, char shorthand, std::string def, std::string help);
  Command& BoolFlag(std::string name, char shorthand, bool def, std::string help);
  Command& StringListFlag(std::string name, char shorthand, std::vector<std::string> def,
                          std::string help);

  // Flag values of the last parse. Asking for an undeclared flag is a programming error.
  const std::string& GetString(const std::string& name) const;
  bool GetBool(const std::string& name) const;
  const std::vector<std::string>& GetStringList(const std::string& name) const;
  bool Changed(const std::string& name) const;

  // "ostrel-agent config": the names from the root down to this command.
  std::string CommandPath() const;
  const std::string& Name() const { return name_; }
  std::string UsageString() const;
  std::string HelpString() const;

  // Where help (out) and errors and usage after errors (err) go.
  void SetOutput(std::FILE* out, std::FILE* err) {
    out_ = out;
    err_ = err;
  }
  std::FILE* Out() const { return parent_ ? parent_->Out() : out_; }
  std::FILE* Err() const { return parent_ ? parent_->Err() : err_; }

  // Parses args (without the program name), runs the chosen command, and reports a failure on
  // Err() as described above. The failure is returned so the caller can print it once more and
  // choose the exit status; a request for help succeeds.
  Result<> Execute(const std::vector<std::string>& args);

 private:
  Flag& AddFlag(Flag flag);
  Flag* FindFlag(const std::string& name);
  Flag* FindShorthand(char c);
  const Flag& GetFlag(const std::string& name) const;
  Command* FindChild(const std::string& name) const;
  std::vector<std::string> Suggestions(const std::string& typed) const;
  std::string FlagUsages() const;
  // Parses the flags among args; sets *help when -h/--help was seen.
  Result<> ParseFlags(const std::vector<std::string>& args, bool* help);

  std::string use_, name_, short_, long_;
  Action action_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Flag> flags_;
  std::FILE* out_ = stdout;
  std::FILE* err_ = stderr;
};

}  // namespace ostrel::platform::cli
