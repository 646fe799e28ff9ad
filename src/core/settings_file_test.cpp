#include "core/settings_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <thread>

#include "core/file_stamp.h"
#include "core/files.h"
#include "core/read_limits.h"
#include "core/yaml_util.h"
#include "tests/support/scoped.h"

// Every allocation of this test program, counted: reading a document of
// many keys must do a constant amount of work per key, which the count
// shows without timing anything. Every plain form is replaced, so that
// each pair stays matched under a sanitizer's own allocator.
namespace {
std::atomic<size_t> g_allocations{0};

void* counted_malloc(std::size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* counted_new(std::size_t size) {
  if (void* p = counted_malloc(size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace rz::settings_file {
namespace {

// What a store reads from each format: the mapping as YAML writes it
// (texts quoted when they would read as another type), or the state.
TEST(SettingsFile, EveryFormatReadsAsOneMapping) {
  struct Case {
    const char* name;
    Format format;
    const char* text;
    const char* yaml;  // emitted mapping when the state is Ok
    State state = State::Ok;
  };
  const Case cases[] = {
      {"yaml", Format::Yaml, "token: t\nport: 5\non: true\n", "on: true\nport: 5\ntoken: t\n"},
      {"yaml empty", Format::Yaml, "# nothing\n", "", State::Empty},
      {"yaml list", Format::Yaml, "- a\n", "", State::NotMapping},
      {"yaml broken", Format::Yaml, "token: [x\n", "", State::Invalid},
      {"json keeps texts", Format::Json, R"({"port": "5", "n": 5, "b": false, "x": null, "l": [1, "2"]})",
       "b: false\nl:\n  - 1\n  - \"2\"\nn: 5\nport: \"5\"\nx: ~\n"},
      {"json an escape pair a YAML reader refuses", Format::Json, R"({"e": "\ud83d\ude00"})",
       "e: \xF0\x9F\x98\x80\n"},
      {"json not an object", Format::Json, "[1]", "", State::NotMapping},
      {"toml", Format::Toml,
       "token = \"123\"\nport = 5\nratio = 2.0\nbig = 1e300\non = true\n[lumbra]\nhost = \"h\"\nlist = [1, "
       "2]\n",
       "big: 1e+300\nlumbra:\n  host: h\n  list:\n    - 1\n    - 2\non: true\nport: 5\nratio: 2.0\ntoken: "
       "\"123\"\n"},
      {"toml date", Format::Toml, "when = 1979-05-27T07:32:00Z\n", "when: \"1979-05-27T07:32:00Z\"\n"},
      {"toml empty", Format::Toml, "# only a comment\n", "", State::Empty},
      {"toml broken", Format::Toml, "token = \n", "", State::Invalid},
      {"dotenv", Format::Dotenv,
       "# settings\nexport TOKEN=abc\nPORT=5 # a comment\nQUOTED=\"a\\nb # kept\"\nRAW='x\\n y'\nEMPTY=\n"
       "URL=http://h/#frag\r\n",
       "EMPTY: \"\"\nPORT: \"5\"\nQUOTED: \"a\\nb # kept\"\nRAW: x\\n y\nTOKEN: abc\nURL: http://h/#frag\n"},
      {"dotenv key given twice", Format::Dotenv, "A=1\nB=2\nA=3\n", "A: \"3\"\nB: \"2\"\n"},
      {"dotenv empty", Format::Dotenv, "\n# c\n", "", State::Empty},
      {"dotenv no equals", Format::Dotenv, "A=1\nJUST_A_WORD\n", "", State::Invalid},
      {"dotenv bad key", Format::Dotenv, "1A=x\n", "", State::Invalid},
      {"dotenv unterminated", Format::Dotenv, "A=\"open\n", "", State::Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.text, c.format);
    EXPECT_EQ(p.state, c.state) << p.detail;
    EXPECT_TRUE(p.root.IsMap());
    if (c.state == State::Ok) {
      EXPECT_EQ(yaml::emit(p.root), c.yaml);
    }
  }
  EXPECT_EQ(parse("A=1\nJUST_A_WORD\n", Format::Dotenv).detail, "line 2: expected KEY=VALUE");
}

TEST(SettingsFile, FormatByExtension) {
  const std::pair<const char*, std::optional<Format>> cases[] = {
      {"/d/config.yaml", Format::Yaml}, {"c.yml", Format::Yaml},     {"c.json", Format::Json},
      {"c.toml", Format::Toml},         {"/d/.env", Format::Dotenv}, {"a.env", Format::Dotenv},
      {"/d.x/config", Format::Yaml},    {"c.ini", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(format_for(path), want) << path;
  EXPECT_EQ(format_for("config", std::nullopt), std::nullopt);
}

TEST(SettingsFile, ReadSaysWhyAFileCannotBeRead) {
  test::TempDir dir;
  auto ok = read(dir.write("s.toml", "a = 1\n"), Format::Toml);
  ASSERT_TRUE(ok);
  EXPECT_EQ(yaml::emit(ok->root), "a: 1\n");
  auto missing = read(dir.file("none.toml"), Format::Toml);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("No such file or directory"), std::string::npos)
      << missing.error().text();
}

// A file read before is read again whenever it may have changed, also
// edited in place to the same size right after a read; what a caller does
// to what it got stays its own.
TEST(SettingsFile, AFileIsReadAgainOnceItChanged) {
  test::TempDir dir;
  const std::string path = dir.file("config.yaml");
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* want;  // nullptr: the read fails
  };
  const Case cases[] = {
      {"edited in place", [&] { std::ofstream(path) << "k: 2\n"; }, "k: 2\n"},
      {"replaced",
       [&] {
         const std::string next = dir.write("next.yaml", "k: 3\n");
         ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
       },
       "k: 3\n"},
      {"written by this process", [&] { EXPECT_FALSE(files::write_file_atomic(path, "k: 4\n")); }, "k: 4\n"},
      {"removed", [&] { std::remove(path.c_str()); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("config.yaml", "k: 1\n");
    // Old enough to be kept once read.
    while (files::changed_lately(files::stamp_of(path).value())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto first = read(path, Format::Yaml);
    ASSERT_TRUE(first);
    first->root["k"] = 9;
    auto again = read(path, Format::Yaml);
    ASSERT_TRUE(again);
    EXPECT_EQ(yaml::emit(again->root), "k: 1\n");

    c.change();
    auto after = read(path, Format::Yaml);
    if (c.want == nullptr) {
      EXPECT_FALSE(after);
    } else {
      ASSERT_TRUE(after) << after.error().text();
      EXPECT_EQ(yaml::emit(after->root), c.want);
    }
  }
}

// Documents nested beyond what the YAML reader takes are refused in every
// format, as any file that does not parse, and far beyond it without
// exhausting the stack (a dotted TOML key makes one table per part).
TEST(SettingsFile, NestingBeyondTheYamlReadersLimitIsRefusedInEveryFormat) {
  const auto repeat = [](std::string_view part, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += part;
    return s;
  };
  // Each makes a document of `levels` nested mappings and sequences, the top
  // level included.
  struct Case {
    const char* name;
    Format format;
    std::function<std::string(int levels)> text;
  };
  const Case cases[] = {
      {"yaml", Format::Yaml,
       [&](int n) { return "a: " + repeat("{a: ", n - 1) + "1" + repeat("}", n - 1) + "\n"; }},
      {"json objects", Format::Json, [&](int n) { return repeat("{\"a\":", n) + "1" + repeat("}", n); }},
      {"json arrays", Format::Json,
       [&](int n) { return "{\"a\":" + repeat("[", n - 1) + "1" + repeat("]", n - 1) + "}"; }},
      {"toml dotted key", Format::Toml, [&](int n) { return "a" + repeat(".a", n - 1) + " = 1\n"; }},
      {"toml table header", Format::Toml, [&](int n) { return "[a" + repeat(".a", n - 2) + "]\nk = 1\n"; }},
      {"toml inline table", Format::Toml,
       [&](int n) { return "[a" + repeat(".a", n - 3) + "]\nb = {c = 1}\n"; }},
  };
  const std::string too_deep = "nested deeper than " + std::to_string(yaml::kMaxReadNesting) + " levels";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed at_limit = parse(c.text(yaml::kMaxReadNesting), c.format);
    EXPECT_EQ(at_limit.state, State::Ok) << at_limit.detail;
    for (int levels : {yaml::kMaxReadNesting + 1, 30000}) {
      Parsed p = parse(c.text(levels), c.format);
      EXPECT_EQ(p.state, State::Invalid) << levels;
      EXPECT_EQ(p.root.size(), 0u);
      if (c.format != Format::Yaml) {
        EXPECT_NE(p.detail.find(too_deep), std::string::npos) << p.detail;
      }
    }
  }
  // Arrays of tables nest two levels per header part, more than the text
  // shows: the document read is what counts.
  std::string tables;
  for (int parts = 1; parts <= 249; ++parts) {
    tables += "[[a" + repeat(".a", parts - 1) + "]]\n";
    if (parts == 248) {
      EXPECT_EQ(parse(tables, Format::Toml).state, State::Ok);
    }
  }
  EXPECT_EQ(parse(tables, Format::Toml).detail, too_deep);
}

// A node costs about a kilobyte once read, so a document may hold
// kMaxReadNodes keys and values (the top-level mapping included) and
// no more, in every format: a file of a few megabytes must not take
// gigabytes.
TEST(SettingsFile, MoreKeysAndValuesThanTheReadersLimitAreRefusedInEveryFormat) {
  struct Case {
    const char* name;
    Format format;
    std::function<std::string(size_t)> text;  // a document of that many nodes
  };
  // The top-level mapping, a key, a list, then its elements.
  const auto list = [](const char* open, size_t nodes, const char* close) {
    std::string text = open;
    for (size_t i = 3; i < nodes; ++i) text += i == 3 ? "[]" : ",[]";
    return text + close;
  };
  const Case cases[] = {
      {"yaml", Format::Yaml, [&](size_t n) { return list("a: [", n, "]\n"); }},
      {"json", Format::Json, [&](size_t n) { return list("{\"a\": [", n, "]}"); }},
      {"json read as yaml", Format::Json, [&](size_t n) { return list("a: [", n, "]\n"); }},
      {"toml", Format::Toml, [&](size_t n) { return list("a = [", n, "]\n"); }},
      {"toml keys", Format::Toml,
       [](size_t n) {
         // The top-level table, then a key and a value a line; a list adds its element.
         const size_t list = n % 2 == 0 ? 3 : 0;
         std::string text = list ? "k0 = [1]\n" : "";
         for (size_t i = 1; 1 + list + 2 * i <= n; ++i) text += "k" + std::to_string(i) + " = 1\n";
         return text;
       }},
      {"dotenv", Format::Dotenv,
       [](size_t n) {
         std::string text;
         for (size_t i = 1; 1 + 2 * i <= n; ++i) text += "K" + std::to_string(i) + "=\n";
         return n % 2 == 0 ? text + "K1=again\n" : text;  // no new key: one node short
       }},
  };
  const std::string too_many = "more than " + std::to_string(kMaxReadNodes) + " keys and values";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed at_limit = parse(c.text(kMaxReadNodes), c.format);
    EXPECT_EQ(at_limit.state, State::Ok) << at_limit.detail;
    Parsed beyond = parse(c.text(kMaxReadNodes + 2), c.format);
    EXPECT_EQ(beyond.state, State::Invalid);
    EXPECT_EQ(beyond.root.size(), 0u);
    if (c.format != Format::Yaml && std::string(c.name) != "json read as yaml") {
      EXPECT_NE(beyond.detail.find(too_many), std::string::npos) << beyond.detail;
    }
  }
}

// The TOML library never sees text that sends it into undefined behaviour;
// everything else reads as it did.
TEST(SettingsFile, TomlTextIsScreenedBeforeTheParserSeesIt) {
  struct Refused {
    const char* name;
    std::string text;
    const char* detail;
  };
  const Refused refused[] = {
      {"header opened with '[!'", "[!", "line 1: expected a table name after '[', saw '!'"},
      {"array header without a name", "[[=", "line 1: expected a table name after '[', saw '='"},
      {"header cut by a line break", "a = 1\n[\n", "line 2: expected a table name after '[', saw U+000A"},
      {"digit then a three-byte character", "1\xE2\xBA\x80", "line 1: unexpected character U+2E80"},
      {"non-ASCII outside strings", "a = 1 # \xC3\xA9\nb = \xC3\xA9", "line 2: unexpected character U+00E9"},
      {"escaped non-ASCII character", "k = \"\\\xC3\xA9\"",
       "line 1: invalid escape sequence: a backslash before U+00E9"},
      {"spaces after a backslash, then non-ASCII", "k = \"\"\"a\\ \xC3\xA9\"\"\"",
       "line 1: invalid escape sequence: a backslash before U+00E9"},
      {"date-time without a time after 'T'", "a = 1\nwhen = 1978-05-27T'7:32:00Z\n",
       "line 2: expected a time after the date, saw '''"},
      {"date-time without a time in an array", "a = [1978-05-27t:]",
       "line 1: expected a time after the date, saw ':'"},
      {"a quote inside a number does not start a string", "a = 0'\xC3\xA9'",
       "line 1: unexpected character U+00E9"},
      {"a value, a space and one digit", "when = 1979-05-ob 1\nb = 2\n",
       "line 1: unexpected '1' after a value"},
      {"brace where an array element starts", "a = [0, # c\n}", "line 2: expected a value or ']', saw '}'"},
      {"NUL", std::string("a = \"x\0y\"\n", 10), "line 1: NUL byte"},
      {"invalid UTF-8", "a = 1\nb = \"\xFF\"\n", "line 2: invalid UTF-8"},
      {"truncated UTF-8 in a comment", "# \xE2\x82", "line 1: invalid UTF-8"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.text, Format::Toml);
    EXPECT_EQ(p.state, State::Invalid);
    EXPECT_EQ(p.detail, c.detail);
  }

  struct Read {
    const char* name;
    const char* text;
    const char* yaml;
  };
  const Read read[] = {
      {"byte order mark",
       "\xEF\xBB\xBF"
       "a = 1\n",
       "a: 1\n"},
      {"non-ASCII in strings, quoted keys and comments",
       "\"cl\xC3\xA9\" = '\xC3\xA9t\xC3\xA9' # \xE2\xBA\x80\n", "cl\xC3\xA9: \xC3\xA9t\xC3\xA9\n"},
      {"non-ASCII first after a line-ending backslash", "k = \"\"\"a \\\n   \xC3\xA9t\xC3\xA9\"\"\"\n",
       "k: a \xC3\xA9t\xC3\xA9\n"},
      {"four-byte character after a line-ending backslash", "k = \"\"\"\\\r\n\t\xF0\x9F\x98\x80\"\"\"\n",
       "k: \xF0\x9F\x98\x80\n"},
      {"quotes closing a multi-line string", "k = \"\"\"x\"\"\"\"\"\nl = '''y''''\n", "k: x\"\"\nl: y'\n"},
      {"escaped quote and backslash", "k = \"a\\\"[!\\\\\"\n", "k: a\"[!\\\n"},
      {"quoted table name with spaces", "[ \"x y\" . z ]\nk = 1\n", "x y:\n  z:\n    k: 1\n"},
      {"strings right after '=' and ','", "a=\"one\"\nb=['two',\"three\"]\n",
       "a: one\nb:\n  - two\n  - three\n"},
      {"arrays of tables", "[[t]]\nk = 1\n[[t]]\nk = 2\n", "t:\n  - k: 1\n  - k: 2\n"},
      {"date-times and a key shaped like one",
       "1979-05-27T = 1979-05-27t07:32:00\nb = 1979-05-27 07:32:00Z\n",
       "1979-05-27T: \"1979-05-27T07:32:00\"\nb: \"1979-05-27T07:32:00Z\"\n"},
      {"arrays and inline tables across lines", "a = [\n  [1], # c\n  {b.c = 2},\n]\n[x]\n",
       "a:\n  -\n    - 1\n  - b:\n      c: 2\nx: {}\n"},
  };
  for (const Read& c : read) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.text, Format::Toml);
    ASSERT_EQ(p.state, State::Ok) << p.detail;
    EXPECT_EQ(yaml::emit(p.root), c.yaml);
  }
}

// The work of reading grows with the number of keys, not its square: 8
// times the keys cost about 8 times the allocations in every format. (A
// search through the keys for each new one would cost an allocation per key
// compared, the names being longer than a short string holds.)
TEST(SettingsFile, ReadingIsLinearInTheNumberOfKeys) {
  struct Case {
    const char* name;
    Format format;
    const char* open;
    const char* entry;  // printf form of one key and its value
    const char* close;
  };
  const Case cases[] = {
      {"yaml", Format::Yaml, "", "setting_number_%06d: v%d\n", ""},
      {"json", Format::Json, "{", "\"setting_number_%06d\": \"v%d\",", "\"last\": 0}"},
      {"toml", Format::Toml, "", "setting_number_%06d = \"v%d\"\n", ""},
      {"toml table", Format::Toml, "[section]\n", "setting_number_%06d = \"v%d\"\n", ""},
      {"dotenv", Format::Dotenv, "", "SETTING_NUMBER_%06d=v%d\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto allocations = [&](int keys) {
      std::string text = c.open;
      char entry[64];
      for (int i = 0; i < keys; ++i) {
        std::snprintf(entry, sizeof(entry), c.entry, i, i);
        text += entry;
      }
      text += c.close;
      const size_t before = g_allocations.load();
      Parsed p = parse(text, c.format);
      const size_t used = g_allocations.load() - before;
      EXPECT_EQ(p.state, State::Ok);
      return used;
    };
    const size_t small = allocations(500);
    const size_t large = allocations(4000);
    EXPECT_LT(large, small * 12) << small << " allocations for 500 keys, " << large << " for 4000";
  }
}

}  // namespace
}  // namespace rz::settings_file
