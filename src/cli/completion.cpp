// Completion scripts, generated from the tree as it is when asked. They need
// no call back into the program: each script carries the tree's commands and
// flags and walks the words typed so far the way the parser finds a command
// (the first non-flag word at each level names a sub-command, flags that take
// a value skip the next word, "--" ends the flags).
#include <algorithm>

#include "cli/command.h"

namespace rz::cli {
namespace {

// One candidate offered for completion: the word the user may type and the one-line description
// that zsh and fish show beside it.
struct Item {
  std::string word;
  std::string help;  // first line of the short help or flag help
};

// Everything the scripts need about one command of the tree. Nodes are stored in pre-order, the
// root first, and each is looked up in the scripts by its path string.
struct Node {
  std::string path;                                       // below the root, space-joined; "" for the root
  std::vector<std::pair<std::string, std::string>> kids;  // typed word (name or alias) -> child path
  std::vector<Item> commands;                             // sub-commands to offer
  std::vector<Item> flags;                                // "--name" and "-x" forms to offer
  std::vector<std::string> bools;                         // forms that take no value
  std::vector<std::pair<const Flag*, bool>> flag_defs;    // for fish: flag, takes a value
};

// The help text without the back quotes that name a flag's value.
std::string flag_help(const Flag& f) {
  // Erases the closing back quote before the opening one, so the index of the opening quote still
  // holds after the first erase. For example "At most `count` apps" becomes "At most count apps".
  // Without a matching pair, the text is returned unchanged.
  std::string usage = f.usage();
  const size_t open = usage.find('`');
  const size_t close = open == std::string::npos ? open : usage.find('`', open + 1);
  if (close != std::string::npos) usage = usage.erase(close, 1).erase(open, 1);
  return usage;
}

// Cuts the text at its first newline and strips trailing blanks and carriage returns. An empty
// input gives an empty line.
std::string first_line(const std::string& s) {
  const size_t nl = s.find('\n');
  std::string line = s.substr(0, nl);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
  return line;
}

// Appends the node for `cmd`, then recurses into each non-hidden child in name order, so `out`
// lists parents before their descendants. `path` is the typed command path below the root, e.g.
// "furnel app" for the list command.
void collect(const Command& cmd, const std::string& path, std::vector<Node>& out) {
  Node node;
  node.path = path;
  std::vector<Flag*> flags = cmd.local_flags();
  for (Flag* f : cmd.inherited_flags()) flags.push_back(f);
  // Local and inherited flags are merged and sorted by name, so the order offered does not depend
  // on where a flag was declared.
  std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->name() < b->name(); });
  for (const Flag* f : flags) {
    const bool is_bool = f->type() == FlagType::Bool;
    // Boolean forms are recorded before the hidden check. A hidden boolean flag that is typed is
    // then still known to take no value, and the scripts do not skip the next word after it.
    if (is_bool) {
      node.bools.push_back("--" + f->name());
      if (f->shorthand()) node.bools.push_back(std::string("-") + f->shorthand());
    }
    // Hidden flags are still parsed by the walk, but they are never offered.
    if (f->hidden()) continue;
    node.flags.push_back({"--" + f->name(), first_line(flag_help(*f))});
    if (f->shorthand()) node.flags.push_back({std::string("-") + f->shorthand(), first_line(flag_help(*f))});
    node.flag_defs.emplace_back(f, !is_bool);
  }
  std::vector<const Command*> next;
  // Every non-hidden child can be walked into by name or alias, including unavailable ones such as
  // deprecated commands. Typing "old" therefore reaches its node, although "old" is never offered.
  for (const Command* child : cmd.sorted_children()) {
    if (child->hidden) continue;
    const std::string child_path = path.empty() ? child->name() : path + " " + child->name();
    node.kids.emplace_back(child->name(), child_path);
    for (const auto& a : child->aliases) node.kids.emplace_back(a, child_path);
    // The help command is offered even though it does not count as available.
    if (child->is_available() || child->is_help_command()) {
      node.commands.push_back({child->name(), first_line(child->short_help)});
    }
    next.push_back(child);
  }
  // The node is pushed before the children are collected, which keeps the pre-order the scripts
  // rely on.
  out.push_back(std::move(node));
  for (const Command* child : next) {
    collect(*child, path.empty() ? child->name() : path + " " + child->name(), out);
  }
}

// Collects the whole tree from `root`, whose node has the empty path.
std::vector<Node> tree_of(const Command& root) {
  std::vector<Node> nodes;
  collect(root, "", nodes);
  return nodes;
}

// A name usable inside shell function names.
std::string ident(const std::string& s) {
  // Maps every character outside [A-Za-z0-9_] to an underscore, e.g. "ruridez-evu" becomes
  // "ruridez_evu".
  std::string out;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += ok ? c : '_';
  }
  return out;
}

// Single-quoted for bash and zsh.
std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A single quote closes the quoting, adds an escaped quote and reopens it: "it's" becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Single-quoted for fish.
std::string fish_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Inside fish single quotes, only the quote and the backslash need a backslash before them.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Single-quoted for PowerShell.
std::string ps_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // PowerShell writes a quote inside single quotes as two quotes.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Replaces every `from` in `s`, never rescanning inserted text.
void replace_in_place(std::string& s, const std::string& from, const std::string& to) {
  // Advancing by the replacement's length means text just inserted is never matched again, even
  // when `to` contains `from`.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  // The result is space-separated, with no leading space.
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::vector<std::string> words_of(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.word);
  return out;
}

// The child lookup shared by bash and zsh: sets REPLY to the child's path.
std::string sh_child_function(const std::string& fn, const std::vector<Node>& nodes) {
  // The generated function takes a command path and a typed word. It returns 1 when the path has
  // no children or the word names none of them.
  std::string s = fn + "() {\n    case \"$1\" in\n";
  for (const Node& n : nodes) {
    if (n.kids.empty()) continue;
    s += "        " + sh_quote(n.path) + ")\n            case \"$2\" in\n";
    // Group the typed words by the child they lead to.
    std::vector<std::string> done;
    // Each child gets one case arm that matches all its words. For example "furnel" and its alias
    // "fn" both give 'furnel'|'fn') REPLY='furnel'. `done` keeps the arms from repeating.
    for (const auto& [word, child] : n.kids) {
      if (std::find(done.begin(), done.end(), child) != done.end()) continue;
      done.push_back(child);
      std::string patterns;
      for (const auto& [w, c] : n.kids) {
        if (c == child) patterns += (patterns.empty() ? "" : "|") + sh_quote(w);
      }
      s += "                " + patterns + ") REPLY=" + sh_quote(child) + " ;;\n";
    }
    // Only nodes with children get an arm; any other path falls through to the outer `*) return
    // 1`.
    s += "                *) return 1 ;;\n            esac ;;\n";
  }
  s += "        *) return 1 ;;\n    esac\n}\n";
  return s;
}

}  // namespace

std::string bash_completion(const Command& root) {
  const std::vector<Node> nodes = tree_of(root);
  const std::string prog = root.name();
  const std::string id = ident(prog);
  const std::string child_fn = "__" + id + "_child";
  const std::string data_fn = "__" + id + "_data";
  std::string s = "# bash completion for " + prog + "\n\n";
  s += sh_child_function(child_fn, nodes) + "\n";
  // The data function fills three space-separated strings for one path: the sub-commands, the flag
  // forms to offer and the forms that take no value.
  s += data_fn + "() {\n    _rz_cmds='' _rz_flags='' _rz_bools=''\n    case \"$1\" in\n";
  for (const Node& n : nodes) {
    s += "        " + sh_quote(n.path) + ")\n";
    s += "            _rz_cmds=" + sh_quote(joined(words_of(n.commands))) + "\n";
    s += "            _rz_flags=" + sh_quote(joined(words_of(n.flags))) + "\n";
    s += "            _rz_bools=" + sh_quote(joined(n.bools)) + " ;;\n";
  }
  s += "    esac\n}\n\n";
  s += "_" + id + "_complete() {\n";
  // The walk over the typed words comes before the current one. "-*=*" is matched before "--*|-?",
  // so "--output=json" skips nothing. Forms like "-ad" fall to "-*" and never skip a word. A flag
  // that is not boolean sets skip. A non-flag word that no longer names a child sets stopped,
  // after which only flags are offered. After "--", or in a value position, nothing is offered.
  s += R"(    local cur="${COMP_WORDS[COMP_CWORD]}" cmdpath='' word REPLY i skip=0 stopped=0 dashdash=0
    local _rz_cmds _rz_flags _rz_bools
    for ((i = 1; i < COMP_CWORD; i++)); do
        word="${COMP_WORDS[i]}"
        # bash splits "--flag=value" at "=": the value follows.
        if [[ $word == '=' ]]; then skip=1; continue; fi
        if ((skip)); then skip=0; continue; fi
        case "$word" in
            --) dashdash=1; break ;;
            -*=*) ;;
            --*|-?)
                DATA "$cmdpath"
                case " $_rz_bools " in
                    *" $word "*) ;;
                    *) skip=1 ;;
                esac ;;
            -*) ;;
            *)
                if ((!stopped)) && CHILD "$cmdpath" "$word"; then
                    cmdpath="$REPLY"
                else
                    stopped=1
                fi ;;
        esac
    done
    COMPREPLY=()
    if ((skip || dashdash)); then return 0; fi
    DATA "$cmdpath"
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$_rz_flags" -- "$cur"))
    elif ((!stopped)); then
        COMPREPLY=($(compgen -W "$_rz_cmds" -- "$cur"))
    fi
    return 0
}
)";
  // DATA and CHILD are placeholders in the raw text. Matching them together with the following
  // quote keeps other occurrences of those letters unchanged.
  replace_in_place(s, "DATA \"", data_fn + " \"");
  replace_in_place(s, "CHILD \"", child_fn + " \"");
  // "-o default" falls back to the shell's default completion when COMPREPLY stays empty.
  s += "\ncomplete -o default -F _" + id + "_complete " + sh_quote(prog) + "\n";
  return s;
}

std::string zsh_completion(const Command& root) {
  const std::vector<Node> nodes = tree_of(root);
  const std::string prog = root.name();
  const std::string id = ident(prog);
  // This name is not passed through ident, because it has to equal the name compinit expects for
  // the "_<prog>" file.
  const std::string main_fn = "_" + prog;  // the name compinit gives a "_<prog>" file
  const std::string child_fn = "__" + id + "_child";
  const std::string data_fn = "__" + id + "_data";
  // _describe reads "word:description", so colons in the word are backslash-escaped. An item
  // without help is written as the word alone.
  const auto describe = [](const std::vector<Item>& items) {
    std::string out;
    for (const Item& i : items) {
      std::string word;
      for (char c : i.word) {
        if (c == ':') word += '\\';
        word += c;
      }
      out += " " + sh_quote(i.help.empty() ? word : word + ":" + i.help);
    }
    return out;
  };
  std::string s = "#compdef " + prog + "\n# zsh completion for " + prog + "\n\n";
  s += sh_child_function(child_fn, nodes) + "\n";
  // zsh gets arrays instead of strings, so a description with spaces stays one element.
  s += data_fn + "() {\n    _rz_cmds=() _rz_flags=() _rz_bools=()\n    case \"$1\" in\n";
  for (const Node& n : nodes) {
    s += "        " + sh_quote(n.path) + ")\n";
    s += "            _rz_cmds=(" + describe(n.commands) + " )\n";
    s += "            _rz_flags=(" + describe(n.flags) + " )\n";
    std::string bools;
    for (const auto& b : n.bools) bools += " " + sh_quote(b);
    s += "            _rz_bools=(" + bools + " ) ;;\n";
  }
  s += "    esac\n}\n\n";
  s += main_fn + "() {\n";
  // The zsh `words` array is 1-based with the program at index 1, so the walk starts at 2 and
  // stops before CURRENT. `(Ie)` gives the exact index of the word among the boolean forms, or 0
  // when it is absent. There is no "=" handling, unlike bash.
  s += R"(    local cur="${words[CURRENT]}" cmdpath='' word REPLY i skip=0 stopped=0 dashdash=0
    local -a _rz_cmds _rz_flags _rz_bools
    for ((i = 2; i < CURRENT; i++)); do
        word="${words[i]}"
        if ((skip)); then skip=0; continue; fi
        case "$word" in
            --) dashdash=1; break ;;
            -*=*) ;;
            --*|-?)
                DATA "$cmdpath"
                if (( ${_rz_bools[(Ie)$word]} == 0 )); then skip=1; fi ;;
            -*) ;;
            *)
                if ((!stopped)) && CHILD "$cmdpath" "$word"; then
                    cmdpath="$REPLY"
                else
                    stopped=1
                fi ;;
        esac
    done
    if ((skip || dashdash)); then _files; return; fi
    DATA "$cmdpath"
    if [[ $cur == -* ]]; then
        _describe -t flags 'flag' _rz_flags
    elif ((!stopped && ${#_rz_cmds} > 0)); then
        _describe -t commands 'command' _rz_cmds
    else
        _files
    fi
}
)";
  replace_in_place(s, "DATA \"", data_fn + " \"");
  replace_in_place(s, "CHILD \"", child_fn + " \"");
  // When the file runs as the autoloaded "_<prog>" function, it completes at once. When it is
  // sourced, it only registers that function for the program with compdef.
  s += "\nif [[ \"${funcstack[1]}\" == " + sh_quote(main_fn) + " ]]; then\n    " + main_fn +
       " \"$@\"\nelse\n    compdef " + main_fn + " " + sh_quote(prog) + "\nfi\n";
  return s;
}

std::string fish_completion(const Command& root) {
  const std::vector<Node> nodes = tree_of(root);
  const std::string prog = root.name();
  const std::string id = ident(prog);
  const std::string pre = "__" + id;
  std::string s = "# fish completion for " + prog + "\n\n";

  // Prints the child's path for a path and a typed word and returns 0, or returns 1 when none
  // matches. Every alias gets its own case.
  s += "function " + pre + "_child --argument-names cmdpath word\n    switch \"$cmdpath\"\n";
  for (const Node& n : nodes) {
    if (n.kids.empty()) continue;
    s += "        case " + fish_quote(n.path) + "\n            switch \"$word\"\n";
    for (const auto& [word, child] : n.kids) {
      s += "                case " + fish_quote(word) + "\n                    echo " + fish_quote(child) +
           "\n                    return 0\n";
    }
    s += "            end\n";
  }
  s += "    end\n    return 1\nend\n\n";

  // Succeeds when the word is one of the boolean forms of the node at `cmdpath`. Paths without
  // boolean flags fall through to return 1.
  s += "function " + pre + "_is_bool --argument-names cmdpath word\n    switch \"$cmdpath\"\n";
  for (const Node& n : nodes) {
    if (n.bools.empty()) continue;
    std::string list;
    for (const auto& b : n.bools) list += " " + fish_quote(b);
    s += "        case " + fish_quote(n.path) + "\n            contains -- $word" + list +
         "\n            and return 0\n";
  }
  s += "    end\n    return 1\nend\n\n";

  // Prints "p:<path>" and then the state of the word being completed: "ok"
  // (a command may follow), "stopped" (positional arguments began), "value"
  // (a flag's value) or "dashdash" (after "--").
  std::string state = "function " + pre + "_state\n";
  // `commandline -opc` gives the tokens before the cursor, and the first one, the program, is
  // dropped. The two lines printed are read back by the _at and _flags_at helpers.
  state += R"(    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l cmdpath ''
    set -l skip 0
    set -l stopped 0
    for word in $tokens
        if test $skip = 1
            set skip 0
            continue
        end
        switch $word
            case '--'
                echo "p:$cmdpath"
                echo dashdash
                return
            case '-*=*'
            case '--*' '-?'
                if not PRE_is_bool "$cmdpath" $word
                    set skip 1
                end
            case '-*'
            case '*'
                if test $stopped = 0
                    set -l next (PRE_child "$cmdpath" $word)
                    if test -n "$next"
                        set cmdpath $next
                        continue
                    end
                end
                set stopped 1
        end
    end
    echo "p:$cmdpath"
    if test $skip = 1
        echo value
    else if test $stopped = 1
        echo stopped
    else
        echo ok
    end
end

function PRE_at --argument-names want
    set -l state (PRE_state)
    test "$state[1]" = "p:$want"; and test "$state[2]" = ok
end

function PRE_flags_at --argument-names want
    set -l state (PRE_state)
    test "$state[1]" = "p:$want"; and contains -- "$state[2]" ok stopped
end

)";
  // Every PRE_ placeholder, in the helpers' names and their calls, becomes the program-specific
  // prefix.
  replace_in_place(state, "PRE_", pre + "_");
  s += state;

  const std::string c = "complete -c " + fish_quote(prog);
  for (const Node& n : nodes) {
    // Inner double quotes: the path is a word inside the condition script.
    std::string path_word = "\"";
    for (char ch : n.path) {
      if (ch == '"' || ch == '$' || ch == '\\') path_word += '\\';
      path_word += ch;
    }
    path_word += "\"";
    // A command is offered only when the state is "ok" at exactly this path. "-f" stops file names
    // from being offered alongside.
    for (const Item& cmd : n.commands) {
      s += c + " -n " + fish_quote(pre + "_at " + path_word) + " -f -a " + fish_quote(cmd.word);
      if (!cmd.help.empty()) s += " -d " + fish_quote(cmd.help);
      s += "\n";
    }
    // Flags are offered at this path even after positional arguments ("stopped"). "-r" tells fish
    // that the flag requires a value.
    for (const auto& [flag, takes_value] : n.flag_defs) {
      s += c + " -n " + fish_quote(pre + "_flags_at " + path_word) + " -l " + fish_quote(flag->name());
      if (flag->shorthand()) s += " -s " + fish_quote(std::string(1, flag->shorthand()));
      if (takes_value) s += " -r";
      const std::string help = first_line(flag_help(*flag));
      if (!help.empty()) s += " -d " + fish_quote(help);
      s += "\n";
    }
  }
  return s;
}

std::string powershell_completion(const Command& root) {
  const std::vector<Node> nodes = tree_of(root);
  const std::string prog = root.name();
  // Builds a PowerShell array literal such as @('a', 'b'). An empty list gives @().
  const auto list = [](const std::vector<std::string>& words) {
    std::string out = "@(";
    for (size_t i = 0; i < words.size(); ++i) out += (i ? ", " : "") + ps_quote(words[i]);
    return out + ")";
  };
  // Four hashtables keyed by command path. They mirror the bash data function: children by typed
  // word, commands, flag forms and boolean forms.
  std::string kids = "    $children = @{\n", cmds = "    $commands = @{\n", flags = "    $flags = @{\n",
              bools = "    $bools = @{\n";
  for (const Node& n : nodes) {
    kids += "        " + ps_quote(n.path) + " = @{";
    for (size_t i = 0; i < n.kids.size(); ++i) {
      kids += (i ? "; " : " ") + ps_quote(n.kids[i].first) + " = " + ps_quote(n.kids[i].second);
    }
    kids += " }\n";
    cmds += "        " + ps_quote(n.path) + " = " + list(words_of(n.commands)) + "\n";
    flags += "        " + ps_quote(n.path) + " = " + list(words_of(n.flags)) + "\n";
    bools += "        " + ps_quote(n.path) + " = " + list(n.bools) + "\n";
  }
  std::string s = "# powershell completion for " + prog + "\n\n";
  s += "Register-ArgumentCompleter -Native -CommandName " + ps_quote(prog) + " -ScriptBlock {\n";
  s += "    param($wordToComplete, $commandAst, $cursorPosition)\n";
  s += kids + "    }\n" + cmds + "    }\n" + flags + "    }\n" + bools + "    }\n";
  // Only the elements ending before the cursor count as typed, and the program name is dropped.
  // The walk is the same as in bash, using case-sensitive list checks. After "--", or in a flag's
  // value position, it returns no candidates. Matching is an ordinal prefix test.
  s +=
      R"(    # The words before the one being completed, without the program name.
    $typed = @($commandAst.CommandElements | Where-Object { $_.Extent.EndOffset -lt $cursorPosition } | ForEach-Object { $_.ToString() })
    if ($typed.Count -gt 0) { $typed = @($typed | Select-Object -Skip 1) }
    $cmdpath = ''
    $skip = $false
    $stopped = $false
    foreach ($word in $typed) {
        if ($skip) { $skip = $false; continue }
        if ($word -eq '--') { return }
        if ($word -like '-*=*') { continue }
        if ($word -like '--*' -or $word -like '-?') {
            if ($bools[$cmdpath] -cnotcontains $word) { $skip = $true }
            continue
        }
        if ($word -like '-*') { continue }
        if (-not $stopped -and $children[$cmdpath].Keys -ccontains $word) {
            $cmdpath = $children[$cmdpath][$word]
        } else {
            $stopped = $true
        }
    }
    if ($skip) { return }
    if ($wordToComplete -like '-*') {
        $candidates = $flags[$cmdpath]
    } elseif (-not $stopped) {
        $candidates = $commands[$cmdpath]
    } else {
        return
    }
    $candidates | Where-Object { $_.StartsWith($wordToComplete, [System.StringComparison]::Ordinal) } | ForEach-Object {
        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
    }
}
)";
  // The script registers a native argument completer for the program's name.
  return s;
}

}  // namespace rz::cli
