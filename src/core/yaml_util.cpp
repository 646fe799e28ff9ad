#include "core/yaml_util.h"

#include <yaml-cpp/eventhandler.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "core/read_limits.h"
#include "core/text.h"
#include "core/utf8.h"

namespace rz::yaml {
namespace {
struct Identity {};
}  // namespace
}  // namespace rz::yaml

// yaml-cpp tells nodes apart only through Node::is(); hashing needs the
// address that is() compares. as_if is a friend of Node for this purpose.
template <>
struct YAML::as_if<rz::yaml::Identity, void> {
  explicit as_if(const Node& n) : node(n) {}
  const void* operator()() const { return node.m_pNode != nullptr ? node.m_pNode->ref() : nullptr; }
  const Node& node;
};

namespace rz::yaml {
namespace {

constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_of(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

bool is_null_word(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool is_bool_word(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

// YAML 1.1 spellings of booleans that older readers still resolve.
bool is_old_bool_word(std::string_view s) {
  static const char* const words[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no",
                                      "No", "NO", "on",  "On",  "ON",  "off", "Off", "OFF"};
  return std::any_of(std::begin(words), std::end(words), [&](const char* w) { return s == w; });
}

// Integer forms: an optional sign, then decimal digits, 0x hex, 0o octal or
// 0b binary; underscores between digits are accepted (YAML 1.1 habit).
std::optional<int64_t> parse_int(std::string_view s) {
  std::string t;
  t.reserve(s.size());
  for (char c : s) {
    if (c != '_') t.push_back(c);
  }
  if (t.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  int base = 10;
  if (t.size() > i + 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'o' || t[i + 1] == 'b')) {
    base = t[i + 1] == 'x' ? 16 : t[i + 1] == 'o' ? 8 : 2;
    i += 2;
  }
  if (i >= t.size()) return std::nullopt;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(t.data() + i, t.data() + t.size(), mag, base);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  if (neg) {
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - mag);
  }
  if (mag > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(mag);
}

// Looks like an integer even when it does not fit 64 bits (still not text).
bool looks_int(std::string_view s) {
  if (parse_int(s)) return true;
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  return all_of(s.substr(i), is_digit);
}

std::optional<double> parse_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") return neg ? -HUGE_VAL : HUGE_VAL;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  // [0-9]* ('.' [0-9]*)? ([eE] [-+]? [0-9]+)?, with at least one digit before the exponent.
  size_t i = 0, digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_start = i;
    while (i < body.size() && is_digit(body[i])) ++i;
    if (i == exp_start) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  std::string t(s);
  return std::strtod(t.c_str(), nullptr);
}

// The type a plain (unquoted, untagged) scalar resolves to.
Kind resolve_plain(std::string_view s) {
  if (is_null_word(s)) return Kind::Null;
  if (is_bool_word(s)) return Kind::Bool;
  if (looks_int(s)) return Kind::Int;
  if (parse_float(s)) return Kind::Float;
  return Kind::Text;
}

// Text that some YAML reader would take for something other than text, and
// so must be quoted: core-schema values, YAML 1.1 booleans, and dates.
bool needs_quotes(std::string_view s) {
  if (resolve_plain(s) != Kind::Text || is_old_bool_word(s)) return true;
  // 2001-12-14 and longer timestamps.
  return s.size() >= 8 && all_of(s.substr(0, 4), is_digit) && s[4] == '-' && is_digit(s[5]);
}

Kind kind_of_tag(const std::string& tag) {
  std::string_view t = tag;
  if (t.substr(0, kCorePrefix.size()) != kCorePrefix) return Kind::Text;
  t.remove_prefix(kCorePrefix.size());
  if (t == "int") return Kind::Int;
  if (t == "float") return Kind::Float;
  if (t == "bool") return Kind::Bool;
  if (t == "null") return Kind::Null;
  return Kind::Text;
}

bool is_default_tag(const std::string& tag) { return tag.empty() || tag == "?" || tag == "!"; }

void emit_tag(YAML::Emitter& e, const std::string& tag) {
  std::string_view t = tag;
  if (t.substr(0, kCorePrefix.size()) == kCorePrefix) {
    e << YAML::SecondaryTag(std::string(t.substr(kCorePrefix.size())));
  } else if (t.size() > 1 && t[0] == '!' && t[1] != '<') {
    e << YAML::LocalTag(std::string(t.substr(1)));
  } else {
    e << YAML::VerbatimTag(tag);
  }
}

// Scalars of a hand-edited file may hold any bytes; what is written must be
// UTF-8, or the next read refuses the whole file.
std::string valid_utf8(const std::string& s) {
  std::string out;
  uint32_t cp = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8::decode(s, i, cp);
    if (n == 0) {
      utf8::append(out, 0xFFFD);
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

// A tag with nothing after its handle ("!!", "!<>") names no type, and a
// writer that kept it would write text no reader accepts.
bool is_empty_tag(const std::string& tag) { return tag == kCorePrefix || tag == "!<>" || tag == "!!"; }

void emit_scalar(YAML::Emitter& e, const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string value = valid_utf8(node.Scalar());
  if (tag == "!") {
    write_text(e, value, needs_quotes(value));
    return;
  }
  if (is_default_tag(tag) || is_empty_tag(tag)) {
    write_text(e, value, false);  // plain, as it was read or built
    return;
  }
  // An explicit tag: drop it when the plain text says the same, else keep it.
  // Only the core scalar types can be told by their text; !!binary,
  // !!timestamp and the like keep their tag.
  Kind tagged = kind_of_tag(tag);
  bool core = tag.compare(0, kCorePrefix.size(), kCorePrefix) == 0 &&
              (tagged != Kind::Text || tag == std::string(kCorePrefix) + "str");
  if (core && tagged == Kind::Text && resolve_plain(value) != Kind::Text) {
    write_text(e, value, true);
  } else if (core && resolve_plain(value) == tagged) {
    e << value;
  } else {
    emit_tag(e, tag);
    write_text(e, value, false);
  }
}

// Sort text of a key. Keys that are not scalars (legal, but never ours)
// all sort first, in their original order.
std::string key_text(const YAML::Node& key) {
  return key.IsScalar() ? valid_utf8(key.Scalar()) : std::string();
}

using Entry = std::pair<std::string, YAML::const_iterator>;

// The entries of a mapping as written: sorted by key, one per key. A reader
// that meets a key twice takes the first, so that is the one kept.
std::vector<Entry> written_entries(const YAML::Node& map) {
  std::vector<Entry> entries;
  entries.reserve(map.size());
  for (auto it = map.begin(); it != map.end(); ++it) entries.emplace_back(key_text(it->first), it);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.first < b.first; });
  std::vector<Entry> out;
  out.reserve(entries.size());
  for (auto& entry : entries) {
    const bool scalar_key = entry.second->first.IsScalar();
    if (scalar_key && !out.empty() && out.back().second->first.IsScalar() && out.back().first == entry.first)
      continue;
    out.push_back(std::move(entry));
  }
  return out;
}

// A document is a graph: an alias makes two places share one node, and an
// alias inside its own anchor makes a cycle. Writing keeps that sharing as
// anchors and aliases, so the text stays as small as the file that was read
// and a cycle ends. The walk is bounded in depth: a chain of aliases can nest
// far deeper than any text the parser accepts.
class Writer {
 public:
  // False when the document nests too deep to be written.
  bool count(const YAML::Node& node, int depth = 0) {
    if (depth > kMaxNesting) return false;
    const void* id = node_id(node);
    if (id != nullptr && ++refs_[id] > 1) return true;
    if (node.IsMap()) {
      for (const auto& [text, it] : written_entries(node)) {
        if (!count(it->first, depth + 1) || !count(it->second, depth + 1)) return false;
      }
    } else if (node.IsSequence()) {
      for (const auto& item : node) {
        if (!count(item, depth + 1)) return false;
      }
    }
    return true;
  }

  void emit(YAML::Emitter& e, const YAML::Node& node) {
    const void* id = node_id(node);
    if (id != nullptr) {
      auto ref = refs_.find(id);
      if (ref != refs_.end() && ref->second > 1) {
        auto [anchor, fresh] = anchors_.try_emplace(id, "a" + std::to_string(anchors_.size() + 1));
        if (!fresh) {
          e << YAML::Alias(anchor->second);
          return;
        }
        e << YAML::Anchor(anchor->second);
      }
    }
    emit_content(e, node);
  }

 private:
  void emit_content(YAML::Emitter& e, const YAML::Node& node) {
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        e << YAML::Null;
        return;
      case YAML::NodeType::Scalar:
        emit_scalar(e, node);
        return;
      case YAML::NodeType::Sequence:
        emit_collection_tag(e, node.Tag(), "tag:yaml.org,2002:seq");
        if (node.size() == 0) {
          e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
          return;
        }
        e << YAML::BeginSeq;
        for (const auto& item : node) emit(e, item);
        e << YAML::EndSeq;
        return;
      case YAML::NodeType::Map: {
        emit_collection_tag(e, node.Tag(), "tag:yaml.org,2002:map");
        if (node.size() == 0) {
          e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
          return;
        }
        e << YAML::BeginMap;
        for (const auto& [text, it] : written_entries(node)) {
          e << YAML::Key;
          emit(e, it->first);
          e << YAML::Value;
          emit(e, it->second);
        }
        e << YAML::EndMap;
        return;
      }
    }
  }

  static void emit_collection_tag(YAML::Emitter& e, const std::string& tag, const char* own) {
    if (!is_default_tag(tag) && !is_empty_tag(tag) && tag != own) emit_tag(e, tag);
  }

  std::unordered_map<const void*, int> refs_;
  std::unordered_map<const void*, std::string> anchors_;
};

// The text of `doc`, unchecked; nullopt when it nests too deep.
std::optional<std::string> emit_unchecked(const YAML::Node& doc, int indent) {
  Writer w;
  if (!w.count(doc)) return std::nullopt;
  YAML::Emitter e;
  e.SetIndent(indent);
  w.emit(e, doc);
  if (!e.good()) return std::nullopt;
  std::string out = e.c_str();
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

}  // namespace

bool needs_escapes(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t n = utf8::decode(s, i, cp);
    if (n == 0) return true;
    i += n;
    if (cp == '\t' || cp == '\n') continue;
    // A carriage return too: raw in a scalar, a reader takes it for a line
    // break and the value changes. The noncharacters are no printable text
    // for a reader either.
    if (text::is_control_char(cp) || cp == 0xFFFE || cp == 0xFFFF) return true;
  }
  return false;
}

void write_text(YAML::Emitter& e, const std::string& s, bool quote) {
  // The emitter writes DEL and bidi controls raw even in a double-quoted
  // scalar; with every character beyond ASCII escaped, none is left raw.
  if (needs_escapes(s)) {
    e << YAML::EscapeNonAscii << YAML::DoubleQuoted << s;
  } else if (quote) {
    e << YAML::DoubleQuoted << s;
  } else {
    e << s;
  }
}

Kind kind_of(const YAML::Node& node) {
  if (!node.IsDefined()) return Kind::Absent;
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
      return Kind::Absent;
    case YAML::NodeType::Null:
      return Kind::Null;
    case YAML::NodeType::Sequence:
      return Kind::Sequence;
    case YAML::NodeType::Map:
      return Kind::Map;
    case YAML::NodeType::Scalar:
      break;
  }
  const std::string& tag = node.Tag();
  if (tag == "!") return Kind::Text;
  if (is_default_tag(tag)) return resolve_plain(node.Scalar());
  return kind_of_tag(tag);
}

YAML::Node text(std::string_view value) {
  YAML::Node n{std::string(value)};
  n.SetTag("!");
  return n;
}

YAML::Node integer(int64_t value) {
  YAML::Node n{std::to_string(value)};
  n.SetTag("?");
  return n;
}

YAML::Node boolean(bool value) {
  YAML::Node n{std::string(value ? "true" : "false")};
  n.SetTag("?");
  return n;
}

YAML::Node real(double value) {
  std::string s;
  if (std::isnan(value)) {
    s = ".nan";
  } else if (std::isinf(value)) {
    s = value < 0 ? "-.inf" : ".inf";
  } else {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), value);
    s.assign(buf, p);
    // Keep it a float when read back: 2 would come back as an integer.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  }
  YAML::Node n{s};
  n.SetTag("?");
  return n;
}

const void* node_id(const YAML::Node& node) { return YAML::as_if<Identity, void>(node)(); }

YAML::Node mapping() { return YAML::Node(YAML::NodeType::Map); }

bool is_map(const YAML::Node& node) { return node.IsDefined() && node.IsMap(); }

namespace {
YAML::Node lookup(const YAML::Node& map, std::string_view key) {
  if (!is_map(map)) return YAML::Node(YAML::NodeType::Undefined);
  // const operator[] never inserts.
  const YAML::Node& m = map;
  return m[std::string(key)];
}
}  // namespace

std::optional<std::string> get_text(const YAML::Node& map, std::string_view key) {
  YAML::Node v = lookup(map, key);
  if (kind_of(v) != Kind::Text) return std::nullopt;
  return v.Scalar();
}

std::optional<int64_t> get_int(const YAML::Node& map, std::string_view key) {
  YAML::Node v = lookup(map, key);
  if (kind_of(v) != Kind::Int) return std::nullopt;
  return parse_int(v.Scalar());
}

std::optional<double> get_number(const YAML::Node& map, std::string_view key) {
  YAML::Node v = lookup(map, key);
  Kind k = kind_of(v);
  if (k == Kind::Int) {
    if (auto i = parse_int(v.Scalar())) return static_cast<double>(*i);
    return std::strtod(v.Scalar().c_str(), nullptr);
  }
  if (k == Kind::Float) return parse_float(v.Scalar());
  return std::nullopt;
}

std::optional<bool> get_bool(const YAML::Node& map, std::string_view key) {
  YAML::Node v = lookup(map, key);
  if (kind_of(v) != Kind::Bool) return std::nullopt;
  const std::string& s = v.Scalar();
  return s == "true" || s == "True" || s == "TRUE";
}

YAML::Node get_map(const YAML::Node& map, std::string_view key) {
  YAML::Node v = lookup(map, key);
  if (!is_map(v)) return YAML::Node(YAML::NodeType::Undefined);
  return v;
}

namespace {
// parse_mapping with another bound on the nodes; below.
Parsed parse_within(std::string_view text, size_t max_nodes);
}  // namespace

std::optional<std::string> emit_exact(const YAML::Node& doc, int indent) {
  auto text = emit_unchecked(doc, indent);
  if (!text) return std::nullopt;
  // The text must read back, and as the same document: writing what was
  // read gives the same text again.
  // Unbounded: a document read within the bound may have grown since.
  Parsed back = parse_within(*text, SIZE_MAX);
  if (back.state != ParseState::Ok) return std::nullopt;
  auto again = emit_unchecked(back.root, indent);
  if (!again || *again != *text) return std::nullopt;
  return text;
}

YAML::Node plain_sections(const YAML::Node& doc) {
  YAML::Node out = mapping();
  if (!doc.IsMap()) return out;
  for (const auto& [text, it] : written_entries(doc)) {
    const YAML::Node key = it->first;  // copies: the iterator hands out temporaries
    const YAML::Node value = it->second;
    if (!key.IsScalar()) continue;
    if (value.IsScalar() || value.IsNull()) {
      out[valid_utf8(key.Scalar())] = clone(value);
    } else if (value.IsMap()) {
      YAML::Node section = mapping();
      for (const auto& [ktext, kv] : written_entries(value)) {
        if (kv->first.IsScalar() && (kv->second.IsScalar() || kv->second.IsNull())) {
          section[valid_utf8(kv->first.Scalar())] = clone(kv->second);
        }
      }
      out[valid_utf8(key.Scalar())] = section;
    }
  }
  return out;
}

std::string emit(const YAML::Node& doc, int indent) {
  if (auto text = emit_exact(doc, indent)) return *text;
  if (auto text = emit_exact(plain_sections(doc), indent)) return *text;
  return "{}\n";
}

namespace {
YAML::Node clone_node(const YAML::Node& node, std::unordered_map<const void*, YAML::Node>& copies,
                      int depth) {
  const void* id = node_id(node);
  if (id == nullptr) return YAML::Node();
  if (auto it = copies.find(id); it != copies.end()) return it->second;
  if (depth > kMaxNesting) return node;  // shared with the source; writing refuses it anyway
  YAML::Node copy;
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
      return YAML::Node(YAML::NodeType::Undefined);
    case YAML::NodeType::Null:
      copy = YAML::Node(YAML::NodeType::Null);
      break;
    case YAML::NodeType::Scalar:
      copy = YAML::Node(node.Scalar());
      break;
    case YAML::NodeType::Sequence:
      copy = YAML::Node(YAML::NodeType::Sequence);
      break;
    case YAML::NodeType::Map:
      copy = YAML::Node(YAML::NodeType::Map);
      break;
  }
  copy.SetTag(node.Tag());
  // Registered before the children are copied, so a cycle closes on the copy.
  copies.emplace(id, copy);
  if (node.IsSequence()) {
    for (const auto& item : node) copy.push_back(clone_node(item, copies, depth + 1));
  } else if (node.IsMap()) {
    for (const auto& kv : node) {
      YAML::Node key = clone_node(kv.first, copies, depth + 1);
      YAML::Node value = clone_node(kv.second, copies, depth + 1);
      copy.force_insert(key, value);
    }
  }
  return copy;
}
}  // namespace

YAML::Node clone(const YAML::Node& node) {
  std::unordered_map<const void*, YAML::Node> copies;
  return clone_node(node, copies, 0);
}

namespace {

// Parser events nobody needs: documents are only counted.
struct Ignore : YAML::EventHandler {
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
  }
  void OnMapEnd() override {}
};

// Counts the nodes of a document and stops the parser past `limit`.
class Counter : public YAML::EventHandler {
 public:
  struct TooMany {};
  explicit Counter(size_t limit) : limit_(limit) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { add(); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { add(); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override { add(); }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    add();
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    add();
  }
  void OnMapEnd() override {}

 private:
  void add() {
    if (++count_ > limit_) throw TooMany{};
  }
  size_t count_ = 0;
  size_t limit_;
};

// What one pass of parser events finds before any node is built: whether
// the first document holds more than `limit` nodes, and whether the text
// holds a document after the first, or something after the first that does
// not parse. (YAML::LoadAll is not used: some short texts make it produce
// empty documents for a very long time.)
struct Scan {
  bool too_many = false;
  bool more_documents = false;
};
Scan scan(const std::string& text, size_t limit) {
  std::istringstream in(text);
  Counter first(limit);
  Ignore ignore;
  try {
    YAML::Parser parser(in);
    return {false, parser.HandleNextDocument(first) && parser.HandleNextDocument(ignore)};
  } catch (const Counter::TooMany&) {
    return {true, false};
  } catch (const std::exception&) {
    return {false, true};
  }
}

Parsed parse_within(std::string_view text, size_t max_nodes) {
  const std::string input(text);
  const Scan found = scan(input, max_nodes);
  if (found.too_many) return {mapping(), ParseState::Invalid, false};
  YAML::Node root;
  try {
    root = YAML::Load(input);
  } catch (const std::exception&) {
    return {mapping(), ParseState::Invalid, false};
  }
  if (!root.IsDefined() || root.IsNull()) return {mapping(), ParseState::Empty, found.more_documents};
  if (!root.IsMap()) return {mapping(), ParseState::NotMapping, found.more_documents};
  return {root, ParseState::Ok, found.more_documents};
}

}  // namespace

Parsed parse_mapping(std::string_view text) { return parse_within(text, kMaxReadNodes); }

}  // namespace rz::yaml
