/*
 * Builds a tree of commands with typed flags, matches command-line words against it, and prints
 * help and errors. Execute walks the words down to one command and passes what is left to that
 * command's ParseFlags, which fills the values its action reads through the getters. Subcommands
 * and flags must therefore be declared before Execute runs. Each flag keeps its default beside its
 * current value, so a command can be executed again from a fresh state. The help text is computed
 * from the same flag and child lists.
 */
#include "platform/cli.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/quote.h"

namespace ostrel::platform::cli {

namespace {

// "run [flags]" gives "run". With no space, find returns npos and substr keeps the whole string.
std::string FirstWord(const std::string& use) {
  return use.substr(0, use.find(' '));
}

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

std::string ToLower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, so bytes above 127 must be cast
  // to unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Edit distance by dynamic programming in a single row: after step i, row[j] is the cost of
// turning the first i characters of a into the first j of b. For "ad" and "add" the row goes from
// 0 1 2 3 to 1 0 1 2 to 2 1 0 1, so the distance is 1.
size_t Levenshtein(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before the overwrite, because the next column needs this old value as its diagonal.
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Accepts exactly these spellings; "yes" or "tRUE" gives nullopt, which SetFlagValue turns into an
// error.
std::optional<bool> ParseBool(const std::string& s) {
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    if (s == t) return true;
  }
  for (const char* f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// An empty string gives an empty list, not a list with one empty part, but "a,,b" keeps its empty
// middle part. For the last part comma is npos, and substr clamps the oversized length to the end
// of the string.
std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> parts;
  if (s.empty()) return parts;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    parts.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

std::string FlagDisplayName(const Flag& f) {
  if (f.shorthand) return fmt::format("-{}, --{}", f.shorthand, f.name);
  return "--" + f.name;
}

// Stores one value given on the command line; a list flag's first occurrence replaces its
// default, later ones append.
Result<> SetFlagValue(Flag& f, const std::string& value) {
  switch (f.kind) {
    case FlagKind::String:
      f.string_value = value;
      break;
    case FlagKind::Bool: {
      auto b = ParseBool(value);
      if (!b) {
        return Failf("invalid argument \"{}\" for \"{}\" flag: not a boolean value", value,
                     FlagDisplayName(f));
      }
      f.bool_value = *b;
      break;
    }
    case FlagKind::StringList: {
      // With default [z], the values "a,b" and then "c" give [a, b, c]: the first clears z, and
      // the second finds changed already set.
      if (!f.changed) f.list_value.clear();
      auto parts = SplitCommas(value);
      f.list_value.insert(f.list_value.end(), parts.begin(), parts.end());
      break;
    }
  }
  // Reached after the value has been accepted, so a rejected boolean leaves the flag as it was.
  f.changed = true;
  return {};
}

}  // namespace

// name_ is computed from use_, not from the moved parameter, so use_ must be declared before name_
// in the class: members are initialised in declaration order.
Command::Command(std::string use, std::string short_description, std::string long_description)
    : use_(std::move(use)),
      name_(FirstWord(use_)),
      short_(std::move(short_description)),
      long_(std::move(long_description)) {
  // ParseFlags reads "help" through GetBool, which throws for an undeclared flag, so the
  // constructor has to declare it.
  BoolFlag("help", 'h', false, "help for " + name_);
}

// Takes ownership of the child and gives it a raw pointer back to this command, so the parent must
// stay at the same address afterwards. The returned reference survives later additions because the
// child lives behind a unique_ptr.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Flag& Command::AddFlag(Flag flag) {
  // Copied before the move, since sorting may place the new flag anywhere and it is then looked up
  // again by name. A later AddFlag can shift the elements, so the returned reference should not be
  // kept.
  std::string name = flag.name;
  flags_.push_back(std::move(flag));
  // Help lists flags by name, as operators expect.
  std::stable_sort(flags_.begin(), flags_.end(),
                   [](const Flag& a, const Flag& b) { return a.name < b.name; });
  return *FindFlag(name);
}

Command& Command::StringFlag(std::string name, char shorthand, std::string def, std::string help) {
  Flag f{.name = std::move(name),
         .shorthand = shorthand,
         .kind = FlagKind::String,
         .help = std::move(help),
         .default_string = std::move(def)};
  // Sets the current value too, so that the getters return the default even before ParseFlags has
  // run.
  f.string_value = f.default_string;
  AddFlag(std::move(f));
  return *this;
}

Command& Command::BoolFlag(std::string name, char shorthand, bool def, std::string help) {
  Flag f{.name = std::move(name),
         .shorthand = shorthand,
         .kind = FlagKind::Bool,
         .help = std::move(help),
         .default_bool = def};
  f.bool_value = def;
  AddFlag(std::move(f));
  return *this;
}

Command& Command::StringListFlag(std::string name, char shorthand, std::vector<std::string> def,
                                 std::string help) {
  Flag f{.name = std::move(name),
         .shorthand = shorthand,
         .kind = FlagKind::StringList,
         .help = std::move(help),
         .default_list = std::move(def)};
  f.list_value = f.default_list;
  AddFlag(std::move(f));
  return *this;
}

Flag* Command::FindFlag(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Flag* Command::FindShorthand(char c) {
  for (auto& f : flags_) {
    if (f.shorthand == c) return &f;
  }
  return nullptr;
}

// An undeclared name is a mistake in the program and not in the user's input, hence an exception
// where the parser returns an error.
const Flag& Command::GetFlag(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return f;
  }
  throw std::logic_error("undeclared flag --" + name + " on command " + name_);
}

// The flag's kind is not checked: asking for the string of a boolean flag returns a field that
// SetFlagValue does not fill for that kind.
const std::string& Command::GetString(const std::string& name) const {
  return GetFlag(name).string_value;
}
bool Command::GetBool(const std::string& name) const {
  return GetFlag(name).bool_value;
}
const std::vector<std::string>& Command::GetStringList(const std::string& name) const {
  return GetFlag(name).list_value;
}
bool Command::Changed(const std::string& name) const {
  return GetFlag(name).changed;
}

Command* Command::FindChild(const std::string& name) const {
  for (const auto& c : children_) {
    if (c->name_ == name) return c.get();
  }
  return nullptr;
}

// Recurses up to the root, so a grandchild reads like "app remote add".
std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + name_ : name_;
}

// Offers names within two edits of the typed word, ignoring case, or names that begin with it,
// case-sensitively. "stauts" is two substitutions from "status" and is suggested.
std::vector<std::string> Command::Suggestions(const std::string& typed) const {
  std::vector<std::string> names;
  for (const auto& c : children_) names.push_back(c->name_);
  // Added by hand because "help" is handled inside Execute and need not be a child.
  names.push_back("help");
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  std::string lower = ToLower(typed);
  for (const auto& n : names) {
    bool close = Levenshtein(lower, ToLower(n)) <= 2;
    // Every string starts with the empty string, so an empty word is kept from matching all names
    // this way.
    bool prefix = !typed.empty() && n.starts_with(typed);
    if (close || prefix) out.push_back(n);
  }
  return out;
}

// Works in two passes: the first builds the left columns and finds the widest, the second pads to
// it. Names without a shorthand are indented so that the long names line up.
std::string Command::FlagUsages() const {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const auto& f : flags_) {
    std::string left = f.shorthand ? fmt::format("  -{}, --{}", f.shorthand, f.name)
                                   : fmt::format("      --{}", f.name);
    std::string usage = f.help;
    switch (f.kind) {
      case FlagKind::String:
        left += " string";
        if (!f.default_string.empty()) usage += fmt::format(" (default \"{}\")", f.default_string);
        break;
      case FlagKind::Bool:
        if (f.default_bool) usage += " (default true)";
        break;
      case FlagKind::StringList:
        left += " strings";
        if (!f.default_list.empty()) {
          usage += fmt::format(" (default [{}])", fmt::join(f.default_list, ","));
        }
        break;
    }
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(usage));
  }
  std::string out;
  for (const auto& [left, usage] : lines) {
    // With "      --output string" (21 characters) as the widest, "  -h, --help" (12) gets 21 - 12
    // + 3 = 12 spaces.
    out += left + std::string(width - left.size() + 3, ' ') + usage + "\n";
  }
  return out;
}

std::string Command::UsageString() const {
  std::string s = "Usage:";
  bool runnable = static_cast<bool>(action_);
  if (runnable) s += "\n  " + CommandPath() + (flags_.empty() ? "" : " [flags]");
  if (!children_.empty()) s += "\n  " + CommandPath() + " [command]";
  if (!children_.empty()) {
    std::vector<std::pair<std::string, std::string>> cmds;
    for (const auto& c : children_) cmds.emplace_back(c->name_, c->short_);
    cmds.emplace_back("help", "Help about any command");
    std::sort(cmds.begin(), cmds.end());
    // A minimum column width; a longer name widens it, which also keeps pad - n.size() from
    // wrapping below zero.
    size_t pad = 11;
    for (const auto& [n, _] : cmds) pad = std::max(pad, n.size());
    s += "\n\nAvailable Commands:";
    for (const auto& [n, d] : cmds) s += "\n  " + n + std::string(pad - n.size() + 1, ' ') + d;
  }
  // FlagUsages ends with a newline, trimmed here so that the next section controls its own
  // spacing.
  s += "\n\nFlags:\n" + TrimRight(FlagUsages());
  if (!children_.empty()) {
    s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return s + "\n";
}

std::string Command::HelpString() const {
  const std::string& text = long_.empty() ? short_ : long_;
  std::string s;
  if (!text.empty()) s = TrimRight(text) + "\n\n";
  return s + UsageString();
}

// Fills this command's flags from args and reports through help whether it was requested. On an
// error it returns at once, with earlier flags already set and *help untouched.
Result<> Command::ParseFlags(const std::vector<std::string>& args, bool* help) {
  // Values from a previous run must not leak into this one, and clearing changed lets the first
  // list value replace the default again.
  for (auto& f : flags_) {
    f.string_value = f.default_string;
    f.bool_value = f.default_bool;
    f.list_value = f.default_list;
    f.changed = false;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;  // positional arguments are not ours
    if (a[1] == '-') {
      std::string name = a.substr(2);
      // Being optional, it tells "--name=" (an empty value) from "--name" (no value yet).
      std::optional<std::string> value;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      Flag* f = FindFlag(name);
      if (!f) return Failf("unknown flag: --{}", name);
      if (!value) {
        // A boolean does not take the next word: in "--verbose false" the second word stays
        // positional, and "--verbose=false" is needed to turn the flag off.
        if (f->kind == FlagKind::Bool) {
          value = "true";
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return Failf("flag needs an argument: --{}", name);
        }
      }
      if (auto r = SetFlagValue(*f, *value); !r) return r;
      continue;
    }
    // One or more short letters: -v, -vs, -cfile, -c file, -c=file.
    for (size_t j = 1; j < a.size(); ++j) {
      Flag* f = FindShorthand(a[j]);
      if (!f) return Failf("unknown shorthand flag: '{}' in {}", a[j], a);
      std::optional<std::string> value;
      // Tested before the kind, so "-v=false" works for booleans as well. Moving j to the end
      // stops the rest of the word from being read as more letters.
      if (j + 1 < a.size() && a[j + 1] == '=') {
        value = a.substr(j + 2);
        j = a.size();
      } else if (f->kind == FlagKind::Bool) {
        // The loop goes on to the next letter, so with v boolean and c a string, "-vcfile" sets v
        // and gives c the value "file".
        value = "true";
      } else if (j + 1 < a.size()) {
        value = a.substr(j + 1);
        j = a.size();
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return Failf("flag needs an argument: '{}' in {}", a[j], a);
      }
      if (auto r = SetFlagValue(*f, *value); !r) return r;
    }
  }
  *help = GetBool("help");
  return {};
}

// Selects the command, parses its flags and runs its action. Failures are printed here as well as
// returned, so a caller that prints them again would show them twice. Requested help counts as
// success.
Result<> Command::Execute(const std::vector<std::string>& args) {
  // Walk down the tree along the leading words that name subcommands; flags of the command
  // reached so far are skipped with their values.
  Command* cmd = this;
  std::vector<std::string> rest;
  bool descending = true;
  bool help_command = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (descending && !a.starts_with("-")) {
      // Recognised once, at the root, so that "help remote add" continues down the tree and shows
      // the help of "add".
      if (cmd == this && a == "help" && !help_command) {
        help_command = true;
        continue;
      }
      if (Command* child = cmd->FindChild(a)) {
        cmd = child;
        continue;
      }
      descending = false;
      // Only the root rejects an unknown word. Below it, the word ends the descent and goes to
      // rest, where ParseFlags skips it as positional.
      if (cmd == this && !children_.empty() && !help_command) {
        std::string suggestion;
        auto names = Suggestions(a);
        if (!names.empty()) {
          suggestion = "\n\nDid you mean this?\n";
          for (const auto& n : names) suggestion += "\t" + n + "\n";
        }
        // The word is the user's: quoted with escapes, so that a quote or a control character
        // in it cannot garble the message.
        auto err = Error{
            fmt::format("unknown command {} for {}{}", Quote(a), Quote(CommandPath()), suggestion)};
        fmt::print(Err(), "Error: {}\nRun '{} --help' for usage.\n", err.message, CommandPath());
        return std::unexpected(err);
      }
    } else if (descending && a.starts_with("-") && a.find('=') == std::string::npos) {
      // A value-taking flag consumes the next word, which must not be read as a command.
      Flag* f = nullptr;
      if (a.starts_with("--")) {
        f = cmd->FindFlag(a.substr(2));
      } else if (a.size() == 2) {
        f = cmd->FindShorthand(a[1]);
      }
      if (f && f->kind != FlagKind::Bool && i + 1 < args.size()) {
        // Both words are kept in order for ParseFlags, and descending stays true, so in "--config
        // x run" the word "run" can still select a subcommand.
        rest.push_back(a);
        rest.push_back(args[++i]);
        continue;
      }
    }
    rest.push_back(a);
  }

  if (help_command) {
    // The topic matched no child of the root; the usage text is printed and the call still
    // succeeds.
    if (!descending && cmd == this && !rest.empty()) {
      fmt::print(Out(), "Unknown help topic \"{}\"\n{}", rest.front(), UsageString());
      return {};
    }
    fmt::print(Out(), "{}", cmd->HelpString());
    return {};
  }

  bool help = false;
  // All the collected words are parsed by the selected command, so a flag written before the
  // subcommand's name must be declared on that subcommand too.
  if (auto r = cmd->ParseFlags(rest, &help); !r) {
    fmt::print(Err(), "Error: {}\n{}\n", r.error().message, cmd->UsageString());
    return r;
  }
  // Help takes precedence over the action, and a command without an action, such as one that just
  // groups others, shows its help.
  if (help || !cmd->action_) {
    fmt::print(Out(), "{}", cmd->HelpString());
    return {};
  }
  if (auto r = cmd->action_(*cmd); !r) {
    fmt::print(Err(), "Error: {}\n{}\n", r.error().message, cmd->UsageString());
    return r;
  }
  return {};
}

}  // namespace ostrel::platform::cli
