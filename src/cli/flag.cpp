/*
 * Implements typed command-line flags. Each Flag keeps a default and a current value in one
 * variant, and the constructor checks that variant against its FlagType; set() parses text into
 * the current value and reset() restores the default. Flags that are set join a process-wide list
 * guarded by a mutex, so reset_given can restore only the flags a run touched, and a destroyed
 * flag removes itself from that list. FlagSet owns its flags through unique_ptr, rejects a
 * repeated name or letter, and returns references that stay valid as more flags are added.
 * parse_duration and format_duration convert durations between text such as 1h30m0s and
 * nanoseconds, and the value text of duration flags uses them.
 */
#include "cli/flag.h"

#include <mutex>
#include <stdexcept>

#include "cli/value_text.h"

namespace rz::cli {
namespace {

using std::chrono::nanoseconds;

// A duration text quoted for an error: printable ASCII as is (quote and
// backslash escaped), every other byte as \xNN.
std::string duration_quote(std::string_view s) {
  // The table is indexed by one nibble at a time, high nibble first, so byte 0xC3 becomes \xc3 as
  // the duration tests expect.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Control bytes and every byte from 0x80 up become hex escapes, so each byte of a multibyte
    // sequence in an error shows as its own escape.
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      // Without the backslash, a quote inside the text would end the quoted form early.
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  return out + "\"";
}

// Joins with bare commas and no spaces, and items are not escaped: {a, b} gives [a,b] and an empty
// list gives []. A one-item array holding a,b therefore prints the same as the two-item list.
std::string join_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out + "]";
}

// Picks the variant member by the flag's type, not by the active member, so std::get throws
// bad_variant_access if the two disagree. The constructor's value_matches check and the typed
// assignments in set() keep them in step. Int32 and Int64 share int64_t storage here.
std::string text_of(FlagType type, const FlagValue& v) {
  switch (type) {
    case FlagType::String:
      return std::get<std::string>(v);
    case FlagType::Bool:
      return std::get<bool>(v) ? "true" : "false";
    case FlagType::Int:
    case FlagType::Int32:
    case FlagType::Int64:
      return std::to_string(std::get<int64_t>(v));
    case FlagType::Uint:
    case FlagType::Uint32:
    case FlagType::Uint64:
      return std::to_string(std::get<uint64_t>(v));
    case FlagType::Float32:
      return value_text::format_float32(std::get<float>(v));
    case FlagType::Duration:
      return format_duration(std::get<nanoseconds>(v));
    case FlagType::StringList:
    case FlagType::StringArray:
      return join_list(std::get<std::vector<std::string>>(v));
  }
  // Reached only for a FlagType value outside the listed enumerators.
  return {};
}

// Default values are given by type in the add_* functions; this guards the
// constructor against a mismatched pair, a programming error.
bool value_matches(FlagType type, const FlagValue& v) {
  // All three signed kinds share int64_t storage and all three unsigned kinds share uint64_t, so
  // an Int32 default of 5 must arrive as int64_t{5}, as add_int32 passes it.
  switch (type) {
    case FlagType::String:
      return std::holds_alternative<std::string>(v);
    case FlagType::Bool:
      return std::holds_alternative<bool>(v);
    case FlagType::Int:
    case FlagType::Int32:
    case FlagType::Int64:
      return std::holds_alternative<int64_t>(v);
    case FlagType::Uint:
    case FlagType::Uint32:
    case FlagType::Uint64:
      return std::holds_alternative<uint64_t>(v);
    case FlagType::Float32:
      return std::holds_alternative<float>(v);
    case FlagType::Duration:
      return std::holds_alternative<nanoseconds>(v);
    case FlagType::StringList:
    case FlagType::StringArray:
      return std::holds_alternative<std::vector<std::string>>(v);
  }
  return false;
}

// Splits at every comma and keeps empty fields: a,,b gives a, an empty item, b, and a, gives a and
// an empty item. Empty text gives no items at all, so setting a list to an empty string leaves it
// empty.
std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    // On the last field comma is npos, and substr clamps the oversized count to the rest of the
    // text.
    const size_t comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// value_ is copied from default_ in the initializer list, which works only because default_ is
// declared before value_ in the class. The type check runs after both are built and throws before
// a mismatched flag can be stored anywhere.
Flag::Flag(std::string name, char shorthand, FlagType type, FlagValue default_value, std::string usage)
    : name_(std::move(name)),
      shorthand_(shorthand),
      type_(type),
      default_(std::move(default_value)),
      value_(default_),
      usage_(std::move(usage)) {
  if (!value_matches(type_, default_))
    throw std::logic_error("flag --" + name_ + ": default of the wrong type");
}

// Gives a distinct word for each FlagType, so Int and Int64 differ here even though help shows
// both as int.
std::string Flag::go_type() const {
  switch (type_) {
    case FlagType::String:
      return "string";
    case FlagType::Bool:
      return "bool";
    case FlagType::Int:
      return "int";
    case FlagType::Int32:
      return "int32";
    case FlagType::Int64:
      return "int64";
    case FlagType::Uint:
      return "uint";
    case FlagType::Uint32:
      return "uint32";
    case FlagType::Uint64:
      return "uint64";
    case FlagType::Float32:
      return "float32";
    case FlagType::Duration:
      return "duration";
    case FlagType::StringList:
      return "stringSlice";
    case FlagType::StringArray:
      return "stringArray";
  }
  return {};
}

// Bool gets an empty word, Int64 and Uint64 share int and uint, and StringList shows as strings;
// every other type falls back to go_type.
std::string Flag::type_name() const {
  switch (type_) {
    case FlagType::Bool:
      return "";
    case FlagType::Int64:
      return "int";
    case FlagType::Uint64:
      return "uint";
    case FlagType::StringList:
      return "strings";
    default:
      return go_type();
  }
}

// Each branch parses into a local and returns the error before touching value_. A failed set
// therefore leaves the value, changed_ and the given-list as they were.
Status Flag::set(std::string_view text) {
  switch (type_) {
    case FlagType::String:
      value_ = std::string(text);
      break;
    case FlagType::Bool: {
      auto v = value_text::parse_bool(text);
      if (!v) return v.error();
      value_ = *v;
      break;
    }
    case FlagType::Int:
    case FlagType::Int32:
    case FlagType::Int64: {
      // Int and Int64 both parse at 64 bits and only Int32 narrows the range, so 2147483648 is
      // accepted for Int but rejected for Int32.
      auto v = value_text::parse_int(text, type_ == FlagType::Int32 ? 32 : 64);
      if (!v) return v.error();
      value_ = *v;
      break;
    }
    case FlagType::Uint:
    case FlagType::Uint32:
    case FlagType::Uint64: {
      auto v = value_text::parse_uint(text, type_ == FlagType::Uint32 ? 32 : 64);
      if (!v) return v.error();
      value_ = *v;
      break;
    }
    case FlagType::Float32: {
      auto v = value_text::parse_float32(text);
      if (!v) return v.error();
      value_ = *v;
      break;
    }
    case FlagType::Duration: {
      auto v = parse_duration(text);
      if (!v) return v.error();
      value_ = *v;
      break;
    }
    case FlagType::StringList:
    case FlagType::StringArray: {
      std::vector<std::string> items;
      // A list splits at commas while an array keeps the text as one item, so a,b yields two items
      // or one.
      if (type_ == FlagType::StringList) {
        items = split_commas(text);
      } else {
        items.emplace_back(text);
      }
      // The first value given replaces the default; later ones add to it.
      auto& list = std::get<std::vector<std::string>>(value_);
      // changed_ is still false on the first set of a run, so the default items are dropped then.
      // After reset() clears changed_, the next set replaces again: with default [d], set x gives
      // [x] and a following set y gives [x,y].
      if (!changed_) list.clear();
      list.insert(list.end(), items.begin(), items.end());
      break;
    }
  }
  // The flag is marked only after a successful parse; note_given then puts it on the list that
  // reset_given scans.
  changed_ = true;
  note_given();
  return std::nullopt;
}

// listed_ is left as it is, so a flag reset here stays on the given-list until reset_given or its
// destructor removes it.
void Flag::reset() {
  value_ = default_;
  changed_ = false;
}

namespace {

// Flags set since reset_given last reset them. Never destroyed: flags of
// static objects leave it in their destructors.
struct GivenFlags {
  // Guards the list and also every Flag's listed_ field.
  std::mutex mu;
  // Raw pointers that the list does not own; each Flag erases its own entry in its destructor.
  std::vector<Flag*> flags;
};

GivenFlags& given_flags() {
  // Allocated once and never deleted, so the list outlives static objects whose flag destructors
  // still lock it at exit. The function-local static makes the first call thread-safe.
  static auto* given = new GivenFlags;
  return *given;
}

}  // namespace

void Flag::note_given() {
  GivenFlags& g = given_flags();
  std::lock_guard lock(g.mu);
  // listed_ keeps each flag on the list once, however many times it is set.
  if (listed_) return;
  g.flags.push_back(this);
  listed_ = true;
}

Flag::~Flag() {
  GivenFlags& g = given_flags();
  std::lock_guard lock(g.mu);
  // Without this, the list would keep a dangling pointer that reset_given would later dereference.
  if (listed_) std::erase(g.flags, this);
}

void Flag::reset_given(const std::function<bool(const Flag&)>& mine) {
  GivenFlags& g = given_flags();
  std::lock_guard lock(g.mu);
  // Removes and resets the matching flags in one pass under the lock. A flag that mine rejects
  // stays listed for a later call.
  std::erase_if(g.flags, [&](Flag* f) {
    if (!mine(*f)) return false;
    f->reset();
    // Cleared so that the flag's next set adds it back to the list.
    f->listed_ = false;
    return true;
  });
}

std::string Flag::value_text() const { return text_of(type_, value_); }
std::string Flag::default_text() const { return text_of(type_, default_); }

bool Flag::default_is_zero() const {
  switch (type_) {
    case FlagType::String:
      return std::get<std::string>(default_).empty();
    case FlagType::Bool:
      return !std::get<bool>(default_);
    case FlagType::Int:
    case FlagType::Int32:
    case FlagType::Int64:
      return std::get<int64_t>(default_) == 0;
    case FlagType::Uint:
    case FlagType::Uint32:
    case FlagType::Uint64:
      return std::get<uint64_t>(default_) == 0;
    case FlagType::Float32:
      // The float is compared through its text, so a default of -0.0, which prints as -0, counts
      // as non-zero.
      return default_text() == "0";
    case FlagType::Duration:
      return std::get<nanoseconds>(default_).count() == 0;
    case FlagType::StringList:
    case FlagType::StringArray:
      return std::get<std::vector<std::string>>(default_).empty();
  }
  return true;
}

namespace {
[[noreturn]] void wrong_type(const std::string& name, const char* want) {
  // Throwing here, instead of letting std::get fail, gives a message that names the flag and the
  // requested kind, e.g. flag --n read as string.
  throw std::logic_error("flag --" + name + " read as " + want);
}
}  // namespace

const std::string& Flag::as_string() const {
  if (type_ != FlagType::String) wrong_type(name_, "string");
  return std::get<std::string>(value_);
}
bool Flag::as_bool() const {
  if (type_ != FlagType::Bool) wrong_type(name_, "bool");
  return std::get<bool>(value_);
}
int64_t Flag::as_int() const {
  // Any of the three signed kinds reads as int64_t, so an Int32 flag comes back widened.
  if (type_ != FlagType::Int && type_ != FlagType::Int32 && type_ != FlagType::Int64)
    wrong_type(name_, "int");
  return std::get<int64_t>(value_);
}
uint64_t Flag::as_uint() const {
  if (type_ != FlagType::Uint && type_ != FlagType::Uint32 && type_ != FlagType::Uint64) {
    wrong_type(name_, "uint");
  }
  return std::get<uint64_t>(value_);
}
float Flag::as_float() const {
  if (type_ != FlagType::Float32) wrong_type(name_, "float32");
  return std::get<float>(value_);
}
std::chrono::nanoseconds Flag::as_duration() const {
  if (type_ != FlagType::Duration) wrong_type(name_, "duration");
  return std::get<nanoseconds>(value_);
}
const std::vector<std::string>& Flag::as_list() const {
  if (type_ != FlagType::StringList && type_ != FlagType::StringArray) wrong_type(name_, "list");
  return std::get<std::vector<std::string>>(value_);
}

// ---- FlagSet ----

Flag& FlagSet::add(std::unique_ptr<Flag> flag) {
  // Two flags with one name or one letter would make parsing ambiguous: a
  // programming error in the tree, caught when the tree is built.
  if (find(flag->name())) throw std::logic_error("flag redefined: " + flag->name());
  // A zero shorthand means none and is never checked, so any number of flags may have no letter.
  if (flag->shorthand() && find_short(flag->shorthand())) {
    throw std::logic_error(std::string("unable to redefine '") + flag->shorthand() + "' shorthand");
  }
  // Set here, so a Flag built outside a FlagSet keeps a null owner.
  flag->owner_ = owner_;
  flags_.push_back(std::move(flag));
  // The reference stays valid after later adds because vector growth moves only the unique_ptrs,
  // not the flags they own.
  return *flags_.back();
}

Flag& FlagSet::add_string(const std::string& name, char shorthand, std::string def, std::string usage) {
  return add(std::make_unique<Flag>(name, shorthand, FlagType::String, std::move(def), std::move(usage)));
}
Flag& FlagSet::add_bool(const std::string& name, char shorthand, bool def, std::string usage) {
  return add(std::make_unique<Flag>(name, shorthand, FlagType::Bool, def, std::move(usage)));
}
Flag& FlagSet::add_int(const std::string& name, char shorthand, int def, std::string usage) {
  // int widens to int64_t, the storage that all signed kinds share.
  return add(std::make_unique<Flag>(name, shorthand, FlagType::Int, int64_t{def}, std::move(usage)));
}
Flag& FlagSet::add_int32(const std::string& name, char shorthand, int32_t def, std::string usage) {
  return add(std::make_unique<Flag>(name, shorthand, FlagType::Int32, int64_t{def}, std::move(usage)));
}
Flag& FlagSet::add_int64(const std::string& name, char shorthand, int64_t def, std::string usage) {
  return add(std::make_unique<Flag>(name, shorthand, FlagType::Int64, def, std::move(usage)));
}
Flag& FlagSet::add_uint(const std::string& name, char shorthand, unsigned def, std::string usage) {
  return add(std::make_unique<Flag>(name, shorthand, FlagType::Uint, uint64_t{def}, std::move(usage)));
}
Flag& FlagSet::add_uint32(const std::string& name, char shorthand, uint32_t def, std::string usage) {
  return add(std::make_unique<Flag>(name, shorthand, FlagType::Uint32, uint64_t{def}, std::move(usage)));
}
Flag& FlagSet::add_uint64(const std::string& name, char shorthand, uint64_t def, std::string usage) {
  return add(std::make_unique<Flag>(name, shorthand, FlagType::Uint64, def, std::move(usage)));
}
Flag& FlagSet::add_float32(const std::string& name, char shorthand, float def, std::string usage) {
  return add(std::make_unique<Flag>(name, shorthand, FlagType::Float32, def, std::move(usage)));
}
Flag& FlagSet::add_duration(const std::string& name, char shorthand, std::chrono::nanoseconds def,
                            std::string usage) {
  return add(std::make_unique<Flag>(name, shorthand, FlagType::Duration, def, std::move(usage)));
}
Flag& FlagSet::add_string_list(const std::string& name, char shorthand, std::vector<std::string> def,
                               std::string usage) {
  return add(std::make_unique<Flag>(name, shorthand, FlagType::StringList, std::move(def), std::move(usage)));
}
Flag& FlagSet::add_string_array(const std::string& name, char shorthand, std::vector<std::string> def,
                                std::string usage) {
  return add(
      std::make_unique<Flag>(name, shorthand, FlagType::StringArray, std::move(def), std::move(usage)));
}

// Linear scan by exact name in insertion order; returns null when no flag matches.
Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name() == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::find_short(char shorthand) const {
  // Zero means no shorthand, so it must never match a flag that has none.
  if (!shorthand) return nullptr;
  for (const auto& f : flags_) {
    if (f->shorthand() == shorthand) return f.get();
  }
  return nullptr;
}

void FlagSet::reset_all() {
  // Resets every flag, listed or not, and does not touch the given-list.
  for (auto& f : flags_) f->reset();
}

// ---- Durations ----

Result<std::chrono::nanoseconds> parse_duration(std::string_view text) {
  // orig keeps the full text, sign included, for error messages while s is consumed.
  const std::string_view orig = text;
  const auto invalid = [&] { return Error("time: invalid duration " + duration_quote(orig)); };
  // 2^63 is one above INT64_MAX. Magnitudes may reach it so that -2562047h47m16.854775808s can
  // become INT64_MIN, and a positive total equal to it is rejected at the end.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone 0, signed or not, needs no unit; 0s still goes through the loop.
  if (s == "0") return nanoseconds(0);
  // Empty text, or a sign alone such as -, is invalid.
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    // Each term must start with a digit or a point, so x fails here.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying, so v*10 cannot wrap uint64.
      if (v > kMax / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    // pre and post together reject a term with no digits on either side, such as .s, while 1.s and
    // .5s pass.
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: keeps as many digits as fit and ignores the rest.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Digits past the overflow point are still consumed but add nothing, so an over-long
        // fraction is truncated, not rejected.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        // scale tracks 10 to the power of the digits kept: .25 leaves f=25 and scale=100.
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    // This covers a number with nothing after it, as in 5 or the last term of 1h5.
    if (u == 0) return Error("time: missing unit in duration " + duration_quote(orig));
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000000;
    } else if (unit_text == "s") {
      unit = 1000000000;
    } else if (unit_text == "m") {
      unit = 60ULL * 1000000000;
    } else if (unit_text == "h") {
      unit = 3600ULL * 1000000000;
    } else {
      return Error("time: unknown unit " + duration_quote(unit_text) + " in duration " +
                   duration_quote(orig));
    }
    // Guards the multiply below; 9999999999h fails here.
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction is scaled in double and truncated. For 1.5s it adds 5*(1e9/10)=500000000. For
      // 1.0000000001s it adds 1*(1e9/1e10)=0.1, which truncates to 0 and yields 1s.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    // Terms add up, so 1h1h gives 2h, and the running sum is checked after each term.
    d += v;
    if (d > kMax) return invalid();
  }
  // A magnitude of exactly 2^63 cannot be negated as int64_t, so it maps to INT64_MIN directly.
  if (neg) return nanoseconds(d == kMax ? INT64_MIN : -static_cast<int64_t>(d));
  // 2^63 does not fit as a positive int64_t: 2562047h47m16.854775808s is rejected while its
  // negative is accepted.
  if (d > kMax - 1) return invalid();
  return nanoseconds(static_cast<int64_t>(d));
}

namespace {
// The fraction v/10^prec without trailing zeros (and without the point when
// it is zero), prepended to `out`; returns v/10^prec.
uint64_t prepend_fraction(std::string& out, uint64_t v, int prec) {
  // Digits are taken from the lowest up and prepended. print turns on at the first non-zero digit,
  // so trailing zeros drop but inner zeros stay: v=1050 with prec=3 gives .05 and returns 1.
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}
}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Takes the two's-complement magnitude in unsigned arithmetic. This is valid for INT64_MIN too,
  // which gives 2^63 where plain negation would overflow.
  uint64_t u = neg ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000) {
    // Below a second: the largest unit that keeps a whole part, like 1.2ms.
    int prec = 0;
    if (u == 0) return "0s";
    if (u < 1000) {
      out = "ns";
    } else if (u < 1000000) {
      // For 1500000 ns, the six fraction digits 500000 become .5 and the whole part 1 gives 1.5ms.
      prec = 3;
      out = "\xC2\xB5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = prepend_fraction(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    // After the nine fraction digits, u holds whole seconds: 90000000000 becomes 90, printed as
    // 30s and then 1m.
    u = prepend_fraction(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    // Minutes appear only when at least a minute is present, and hours only beyond that. Once
    // hours appear, zero minutes and seconds stay: 3600 s gives 1h0m0s.
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  // The sign goes in front of the magnitude, so INT64_MIN prints as -2562047h47m16.854775808s.
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace rz::cli
