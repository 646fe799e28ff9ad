/*
 * Tests the per-user YAML settings document under $HOME: finding it, forgiving reads that report
 * the file's state, merging partial sections, clearing credentials, and the locked
 * read-modify-write cycle beneath them. The fixture gives each test a fresh temporary HOME, so
 * config_path() resolves inside it. stored() checks written text byte for byte, and mode_of()
 * checks permissions. Later tests call update_document and lock_document directly, with concurrent
 * writers and lock timeouts. The last two suites test merge_sections and holds_secret on their
 * own.
 */
#include "core/unified_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/file_stamp.h"
#include "core/files.h"
#include "tests/support/scoped.h"

namespace rz::unified {
namespace {

using testing::HasSubstr;

// Masks st_mode down to permission, setuid, setgid and sticky bits, so the result compares
// directly with literals such as 0600; a failed stat is reported with the path and yields 0 from
// the zero-initialised struct.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A temporary HOME; dir() and file() name the document's place in it.
class UnifiedConfig : public testing::Test {
 protected:
  std::string dir() const { return home_.path() + "/.config/ruridez-evu"; }
  std::string file() const { return dir() + "/config.yaml"; }
  // Creates the directory through the same helper the code under test uses, then writes with the
  // given mode; an ASSERT inside this void helper returns only from store, not from the calling
  // test.
  void store(const std::string& text, mode_t mode = 0600) {
    ASSERT_EQ(files::ensure_dir(dir()), std::nullopt);
    home_.write(".config/ruridez-evu/config.yaml", text, mode);
  }
  // "<no file>" lets an expectation tell a missing file from an empty one.
  std::string stored() const { return test::read_file(file()).value_or("<no file>"); }

  // Declared before env_ because members are built in declaration order and env_ reads
  // home_.path(); they are destroyed in reverse, so HOME is restored before the directory goes.
  test::TempDir home_;
  test::ScopedEnv env_{"HOME", home_.path()};
};

YAML::Node parse(const char* text) { return YAML::Load(text); }

TEST_F(UnifiedConfig, PathIsUnderTheHomeDirectory) {
  EXPECT_EQ(config_path().value(), file());
  // Unsetting HOME makes read_config fail with the same error as config_path, before any file is
  // touched.
  test::ScopedEnv unset("HOME", std::nullopt);
  EXPECT_EQ(config_path().error().text(), "$HOME is not defined");
  EXPECT_EQ(read_config().error().text(), "$HOME is not defined");
  // An empty HOME is refused too; only the failure is checked, not its wording.
  test::ScopedEnv empty("HOME", "");
  EXPECT_FALSE(config_path().ok());
}

TEST_F(UnifiedConfig, ForgivingReadGivesAnEmptyMapping) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    FileState state;
  };
  // Every unusable state still reads as ok() with an empty mapping, and only state tells them
  // apart; a lone "---" is a null document and counts as Empty, while a list or scalar root is
  // Invalid.
  for (const auto& c :
       {Case{"missing", std::nullopt, FileState::Missing}, Case{"empty", "", FileState::Empty},
        Case{"null document", "---\n", FileState::Empty},
        Case{"not yaml", "global: [oops\n", FileState::Invalid},
        Case{"a list", "- a\n- b\n", FileState::Invalid}, Case{"a scalar", "hello\n", FileState::Invalid}}) {
    ::unlink(file().c_str());
    // The unlink above clears each round, so a case without content really has no file.
    if (c.content) store(*c.content);
    auto doc = read_config();
    ASSERT_TRUE(doc.ok()) << c.name;
    EXPECT_EQ(doc->state, c.state) << c.name;
    EXPECT_TRUE(doc->root.IsMap()) << c.name;
    EXPECT_EQ(doc->root.size(), 0u) << c.name;
  }
}

// Read again once changed, also in place to the same size right after a
// read; an edit of what a caller got stays its own.
TEST_F(UnifiedConfig, ReadsFollowChangesAndHandOutCopies) {
  store("global:\n  token: a1\n");
  // Lets the first write's stamp age out of changed_lately before the first read, so the same-size
  // "b2" rewrite lands right after a read and must still be noticed.
  while (files::changed_lately(files::stamp_of(file()).value())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto token = [] { return read_config().value().root["global"]["token"].as<std::string>(); };
  // doc is a copy; editing its root must not show up in the next read.
  Document doc = read_config().value();
  doc.root["global"]["token"] = "edited";
  EXPECT_EQ(token(), "a1");
  store("global:\n  token: b2\n");
  EXPECT_EQ(token(), "b2");
  // A merge changes the same file, so the next read returns c3.
  ASSERT_EQ(merge_config(parse("global: {token: c3}")), std::nullopt);
  EXPECT_EQ(token(), "c3");
}

TEST_F(UnifiedConfig, UnreadableFileReadsEmptyButIsNotReplaced) {
  // Running as root, a directory stands in for a file we cannot read.
  ASSERT_EQ(files::ensure_dir(file()), std::nullopt);
  auto doc = read_config();
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->state, FileState::Unreadable);
  EXPECT_EQ(doc->root.size(), 0u);
  auto err = merge_config(parse("global: {token: t}"));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "read " + file() + ": Is a directory");
}

TEST_F(UnifiedConfig, FirstMergeCreatesPrivateDirectoryAndFile) {
  ASSERT_EQ(merge_config(parse("global: {token: t}\nlumbra: {gateway_host: 'g:443'}")), std::nullopt);
  // Sections and keys come out in order, and the quoted 'g:443' is written back unquoted.
  EXPECT_EQ(stored(), "global:\n  token: t\nlumbra:\n  gateway_host: g:443\n");
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(UnifiedConfig, MergeReplacesOrMergesSections) {
  struct Case {
    const char* name;
    const char* before;
    const char* partial;
    const char* after;
  };
  // Merging goes one level deep: a mapping section is merged key by key with new values winning,
  // while a non-mapping on either side replaces the whole section. Top-level keys come out sorted
  // (alpha, global, qorb, zeta) and the "# mine" comment is not kept.
  const Case cases[] = {
      {"keys of a section are merged", "global:\n  api_endpoint: old\n  extra: 1\n",
       "global: {api_endpoint: new, token: t}", "global:\n  api_endpoint: new\n  extra: 1\n  token: t\n"},
      {"a scalar section is replaced whole", "global: 5\n", "global: {token: t}", "global:\n  token: t\n"},
      {"a list section is replaced whole", "global: [a, b]\n", "global: {token: t}", "global:\n  token: t\n"},
      {"a scalar replaces a section", "lumbra:\n  port: 19530\n", "lumbra: plain", "lumbra: plain\n"},
      {"hand-written entries survive", "# mine\nzeta: [1, {b: 2}]\nalpha: x\nqorb:\n  api_endpoint: q:1\n",
       "global: {token: t}",
       "alpha: x\nglobal:\n  token: t\nqorb:\n  api_endpoint: q:1\nzeta:\n  - 1\n  - b: 2\n"},
  };
  for (const auto& c : cases) {
    // store rewrites the file each round, so the cases do not depend on one another.
    store(c.before);
    ASSERT_EQ(merge_config(parse(c.partial)), std::nullopt) << c.name;
    EXPECT_EQ(stored(), c.after) << c.name;
  }
}

TEST_F(UnifiedConfig, ClearAuthFieldsKeepsEndpointsAndDatabaseKeys) {
  store(
      "global:\n  api_endpoint: api:443\n  auth_method: user\n  org_id: \"1\"\n  org_name: acme\n"
      "  refresh_token: r\n  token: t\n  token_expires_at: 1700000000\n"
      "lumbra:\n  db_name: docs\n  gateway_host: api:443\n  host: db.local\n  port: 19530\n"
      "  service_account_id: sa\n  service_account_secret: s\n  service_name: svc\n"
      "mervane:\n  token: kept\n");
  // Of global only api_endpoint survives; lumbra loses its service-account id and secret but keeps
  // the database keys; the mervane section, token included, is left untouched.
  ASSERT_EQ(clear_auth_fields(), std::nullopt);
  EXPECT_EQ(stored(),
            "global:\n  api_endpoint: api:443\n"
            "lumbra:\n  db_name: docs\n  gateway_host: api:443\n  host: db.local\n  port: 19530\n"
            "  service_name: svc\nmervane:\n  token: kept\n");
}

TEST_F(UnifiedConfig, ClearAuthFieldsNeedsTheDirectory) {
  // Without the directory, clearing fails at open and does not create the directory, unlike the
  // first merge.
  auto err = clear_auth_fields();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "open " + file() + ": No such file or directory");
  EXPECT_FALSE(files::exists(dir()));

  ASSERT_EQ(files::ensure_dir(dir()), std::nullopt);
  // With the directory present but no file, clearing writes an empty flow mapping with mode 0600.
  ASSERT_EQ(clear_auth_fields(), std::nullopt);
  EXPECT_EQ(stored(), "{}\n");
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(UnifiedConfig, FileModes) {
  struct Case {
    const char* name;
    mode_t before;
    const char* partial;
    mode_t after;
  };
  // A non-empty secret forces 0600 whatever the earlier mode was; otherwise the existing mode is
  // kept, and an empty token does not count as a secret.
  for (const auto& c :
       {Case{"a secret tightens a world-readable file", 0644, "global: {token: t}", 0600},
        Case{"a service-account secret too", 0660, "lumbra: {service_account_secret: s}", 0600},
        Case{"without secrets the mode is kept", 0644, "lumbra: {db_name: x}", 0644},
        Case{"an empty token is no secret", 0640, "global: {token: ''}", 0640}}) {
    store("{}\n", c.before);
    // Sets the exact starting mode, which a mode given at creation cannot guarantee under a umask.
    ASSERT_EQ(::chmod(file().c_str(), c.before), 0);
    ASSERT_EQ(merge_config(parse(c.partial)), std::nullopt) << c.name;
    EXPECT_EQ(mode_of(file()), c.after) << c.name;
  }
}

TEST_F(UnifiedConfig, UnparsableFileIsKeptAsBackup) {
  const std::string broken = "global:\n  token: t\n  oops: [\n";
  store(broken, 0644);
  ASSERT_EQ(merge_config(parse("global: {token: new}")), std::nullopt);
  // The unparsable file is replaced by a document holding only the partial, and its old bytes go
  // to config.yaml.bak with mode 0600 although the original was 0644.
  EXPECT_EQ(stored(), "global:\n  token: new\n");
  EXPECT_EQ(test::read_file(file() + ".bak"), broken);
  EXPECT_EQ(mode_of(file() + ".bak"), 0600u);

  // A parsable file leaves no backup behind.
  ::unlink((file() + ".bak").c_str());
  // With the backup removed, a merge into a parsable file creates no new one.
  ASSERT_EQ(merge_config(parse("global: {token: newer}")), std::nullopt);
  EXPECT_FALSE(files::exists(file() + ".bak"));
}

TEST_F(UnifiedConfig, NonMappingFileIsKeptAsBackupToo) {
  // A list root is treated like a parse failure and kept as the backup.
  store("- just\n- a list\n");
  ASSERT_EQ(merge_config(parse("global: {token: t}")), std::nullopt);
  EXPECT_EQ(test::read_file(file() + ".bak"), "- just\n- a list\n");
}

TEST_F(UnifiedConfig, LogoutClearsHostileDocuments) {
  struct Case {
    const char* name;
    std::string text;
    std::string after;  // what the file holds after the logout
    bool backup;        // the file as it was is kept as .bak
  };
  std::string chain = "global:\n  token: T\nk0: &k0 [x]\n";
  // Each kN anchors a one-element list holding the alias of k(N-1), so the last key nests
  // kMaxNesting + 11 lists when expanded.
  for (int i = 1; i <= yaml::kMaxNesting + 10; ++i) {
    chain += "k" + std::to_string(i) + ": &k" + std::to_string(i) + " [*k" + std::to_string(i - 1) + "]\n";
  }
  // Cycles come back with their anchors renamed a1. In the alias bomb each li holds nine aliases
  // of l(i-1), so l9 expands to 9^9 = 387,420,489 items; only the size bound checks that case. The
  // too-deep chain and the multi-document file cannot be rewritten as they were, so they are kept
  // as .bak.
  const Case cases[] = {
      {"cycle", "global:\n  token: T\nmine: &x\n  self: *x\n", "global: {}\nmine: &a1\n  self: *a1\n", false},
      {"cycle in the section", "global: &g\n  token: T\n  me: *g\n", "global: &a1\n  me: *a1\n", false},
      {"alias bomb",
       "global: {token: T}\n" +
           [] {
             std::string t = "l0: &l0 [lol]\n";
             for (int i = 1; i < 10; ++i) {
               t += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
               // The conditional puts a comma before every alias but the first.
               for (int j = 0; j < 9; ++j) t += (j ? ", *l" : "*l") + std::to_string(i - 1);
               t += "]\n";
             }
             return t;
           }(),
       "", false},
      {"chain too deep to write", chain, "global: {}\n", true},
      {"several documents", "global: {token: T}\n---\nother: doc\n", "global: {}\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((file() + ".bak").c_str());
    store(c.text);
    ASSERT_EQ(clear_auth_fields(), std::nullopt);
    auto doc = read_config();
    ASSERT_EQ(doc->state, FileState::Ok);
    // Every case must end Ok, with no global token and no secret left anywhere.
    EXPECT_FALSE(yaml::get_map(doc->root, kGlobal)["token"].IsDefined());
    EXPECT_FALSE(holds_secret(doc->root));
    if (!c.after.empty()) {
      EXPECT_EQ(stored(), c.after);
    }
    // Output must stay under twice the input size, which an expanded alias bomb would far exceed.
    EXPECT_LT(stored().size(), 2 * c.text.size());
    EXPECT_EQ(test::read_file(file() + ".bak"), c.backup ? std::optional<std::string>(c.text) : std::nullopt);
  }
}

TEST_F(UnifiedConfig, WrittenDocumentReadsBackTheSame) {
  // A stray tag at the end of a hand edit, duplicate keys and bytes that are
  // not UTF-8: the fresh token must be found by the next read.
  for (const char* text : {"global:\n  token: old\n!", "global:\n  token: old\nglobal:\n  token: stale\n",
                           "global:\n  token: old\nnote: caf\xe9\n", "global: {token: old}\na: !nul\n"}) {
    SCOPED_TRACE(text);
    store(text);
    ASSERT_EQ(merge_config(parse("global: {token: fresh}")), std::nullopt);
    auto doc = read_config();
    ASSERT_EQ(doc->state, FileState::Ok) << stored();
    EXPECT_EQ(yaml::get_text(yaml::get_map(doc->root, kGlobal), kToken), "fresh") << stored();
  }
}

TEST_F(UnifiedConfig, OnlyRegularFilesAreRead) {
  ASSERT_EQ(files::ensure_dir(dir()), std::nullopt);
  // A FIFO would block the open and a device would never end: both read as
  // unreadable, at once.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  // A FIFO reads as Unreadable and does not block.
  EXPECT_EQ(read_config()->state, FileState::Unreadable);
  ::unlink(file().c_str());
  ASSERT_EQ(::symlink("/dev/zero", file().c_str()), 0);
  // A symlink to an endless device is also refused.
  EXPECT_EQ(read_config()->state, FileState::Unreadable);
  ::unlink(file().c_str());

  const std::string big = home_.write("big.yaml", std::string(files::kMaxDocumentBytes + 1, '#'));
  auto data = files::read_regular_file(big);
  ASSERT_FALSE(data.ok());
  // One byte over the limit, the default read fails and names the limit; passing kMaxDocumentBytes
  // + 1 as the limit reads the file whole.
  EXPECT_EQ(data.error().text(), "read " + big + ": larger than 16777216 bytes");
  EXPECT_EQ(files::read_regular_file(big, files::kMaxDocumentBytes + 1).value().size(),
            files::kMaxDocumentBytes + 1);
}

TEST_F(UnifiedConfig, WritesThroughASymlink) {
  ASSERT_EQ(files::ensure_dir(dir()), std::nullopt);
  const std::string target = home_.write("dotfiles/config.yaml", "alpha: 1\n", 0600);
  ASSERT_EQ(::symlink(target.c_str(), file().c_str()), 0);
  ASSERT_EQ(merge_config(parse("global: {token: t}")), std::nullopt);
  struct stat st {};
  // The link is still a link after the merge, and its target holds the merged text.
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(test::read_file(target), "alpha: 1\nglobal:\n  token: t\n");
}

// Copies of the document and of its backup that writers killed mid-write
// left (each with the token) go with the next write under the lock, from
// where each was written: through a link, the document's beside the target
// and the backup's beside the link. Files that only look alike stay.
TEST_F(UnifiedConfig, TheNextWriterRemovesTemporariesLeftByKilledWriters) {
  ASSERT_EQ(files::ensure_dir(dir()), std::nullopt);
  const std::string target = home_.write("dotfiles/config.yaml", "global: {token: t}\n", 0600);
  ASSERT_EQ(::symlink(target.c_str(), file().c_str()), 0);
  struct Case {
    const char* name;  // in HOME
    bool removed;
  };
  // Only "." + base + ".tmp" followed by digits is removed; a bare ".tmp", "12a", a missing dot,
  // another base name or a ".lock.tmp" name stays. The backup temporaries are removed both beside
  // the link and beside the target.
  const Case cases[] = {
      {"dotfiles/.config.yaml.tmp7", true},
      {"dotfiles/.config.yaml.tmp123456", true},
      {".config/ruridez-evu/.config.yaml.bak.tmp42", true},
      {"dotfiles/.config.yaml.bak.tmp42", true},
      {"dotfiles/.config.yaml.tmp", false},
      {"dotfiles/.config.yaml.tmp12a", false},
      {"dotfiles/config.yaml.tmp1", false},
      {"dotfiles/.config.yaml.lock.tmp1", false},
      {"dotfiles/.other.yaml.tmp1", false},
      {"dotfiles/.config.yml.tmp1", false},
      {".config/ruridez-evu/.config.yaml.bak.tmp", false},
  };
  for (const Case& c : cases) home_.write(c.name, "global: {token: t}\n", 0600);

  ASSERT_EQ(merge_config(parse("global: {org_id: o}")), std::nullopt);
  for (const Case& c : cases) {
    EXPECT_EQ(files::exists(home_.file(c.name)), !c.removed) << c.name;
  }
  // org_id joins the token already in the target.
  EXPECT_EQ(test::read_file(target), "global:\n  org_id: o\n  token: t\n");
}

// Writers that each re-read under the lock lose nothing of one another,
// however their read-modify-write cycles overlap.
TEST_F(UnifiedConfig, ConcurrentUpdatesLoseNoWrite) {
  store("count: 0\nkept: yes\n");
  constexpr int kWriters = 4;
  constexpr int kRounds = 20;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 1; i <= kRounds; ++i) {
        // Each round adds one to count as read inside the update, so any lost update leaves count
        // below 4 × 20 = 80, and writerN ends at 20 only if its last write survived.
        auto err = update_document(file(), [&](Document& doc) -> Result<Edit> {
          doc.root["count"] = doc.root["count"].as<int>() + 1;
          doc.root["writer" + std::to_string(w)] = i;
          return Edit::Write;
        });
        // An atomic counter collects failures from all threads for the check after join.
        if (err) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  YAML::Node after = YAML::Load(stored());
  EXPECT_EQ(after["count"].as<int>(), kWriters * kRounds);
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(after["writer" + std::to_string(w)].as<int>(), kRounds);
  // A key no writer touches must survive every rewrite.
  EXPECT_EQ(after["kept"].as<std::string>(), "yes");
}

TEST_F(UnifiedConfig, UpdateWaitsForTheLockOnlyAsLongAsItIsTold) {
  store("a: 1\n");
  bool edited = false;
  auto edit = [&](Document& doc) -> Result<Edit> {
    edited = true;
    doc.root["b"] = 2;
    return Edit::Write;
  };
  {
    // Holds the lock for this scope; the update given 30 ms gives up with an error naming the lock
    // file and the wait, never calls the edit, and leaves the file alone.
    auto held = lock_document(file(), std::chrono::milliseconds(0));
    ASSERT_TRUE(held.ok()) << held.error().text();
    auto err = update_document(file(), edit, {.lock_wait = std::chrono::milliseconds(30)});
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text(), file() + ".lock: still locked by another process after 30 ms");
    EXPECT_FALSE(edited);
    EXPECT_EQ(stored(), "a: 1\n");
  }
  // Leaving the scope released the lock, so a zero wait succeeds at once.
  ASSERT_EQ(update_document(file(), edit, {.lock_wait = std::chrono::milliseconds(0)}), std::nullopt);
  EXPECT_TRUE(edited);
  EXPECT_EQ(stored(), "a: 1\nb: 2\n");
}

TEST_F(UnifiedConfig, UpdateWritesOnlyWhenTheEditSaysSo) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    Result<Edit> outcome;
    std::optional<std::string> error;
  };
  // Keep with no file creates none; Keep with a file leaves it as it was; an Error result becomes
  // the update's error and nothing is written, even though the edit changed doc.root.
  const Case cases[] = {
      {"kept, no file", std::nullopt, Edit::Keep, std::nullopt},
      {"kept, a file", "a: 1\n", Edit::Keep, std::nullopt},
      {"failed", "a: 1\n", Error("refused"), "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(file().c_str());
    if (c.before) store(*c.before);
    auto err = update_document(file(), [&](Document& doc) -> Result<Edit> {
      doc.root["changed"] = true;
      return c.outcome;
    });
    EXPECT_EQ(err ? std::optional(err->text()) : std::nullopt, c.error);
    EXPECT_EQ(stored(), c.before.value_or("<no file>"));
    // The lock was let go on that path too.
    EXPECT_TRUE(lock_document(file(), std::chrono::milliseconds(0)).ok());
  }
}

TEST_F(UnifiedConfig, TwoNamesOfOneFileShareOneLock) {
  ASSERT_EQ(files::ensure_dir(dir()), std::nullopt);
  const std::string target = home_.write("dotfiles/config.yaml", "alpha: 1\n", 0600);
  ASSERT_EQ(::symlink(target.c_str(), file().c_str()), 0);
  // lock_path resolves the link, so the lock sits beside the target and both names contend for one
  // lock; the attempt through the link fails after 10 ms.
  EXPECT_EQ(lock_path(file()), target + ".lock");
  auto held = lock_document(target, std::chrono::milliseconds(0));
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(lock_document(file(), std::chrono::milliseconds(10)).ok());
}

TEST(MergeSections, CopiesValuesInsteadOfSharingThem) {
  YAML::Node stored = yaml::mapping();
  YAML::Node partial = YAML::Load("global: {token: t}");
  // stored receives a copy, so a later change to partial does not reach it.
  merge_sections(stored, partial);
  partial["global"]["token"] = "changed";
  EXPECT_EQ(yaml::emit(stored), "global:\n  token: t\n");
}

TEST(HoldsSecret, FindsCredentialsAnywhere) {
  // Credentials count inside sections and list items and through alias cycles, but only with a
  // non-empty value; service_account_id is not a secret.
  EXPECT_TRUE(holds_secret(YAML::Load("token: x")));
  EXPECT_TRUE(holds_secret(YAML::Load("global: {refresh_token: x}")));
  EXPECT_TRUE(holds_secret(YAML::Load("a: [{api_key: k}]")));
  EXPECT_TRUE(holds_secret(YAML::Load("lumbra: {service_account_secret: s}")));
  EXPECT_FALSE(holds_secret(YAML::Load("global: {token: '', api_endpoint: x}")));
  EXPECT_FALSE(holds_secret(YAML::Load("lumbra: {service_account_id: id, port: 1}")));
  EXPECT_TRUE(holds_secret(YAML::Load("a: &x {self: *x, b: {password: p}}")));
  EXPECT_FALSE(holds_secret(YAML::Load("a: &x {self: *x}")));
}

}  // namespace
}  // namespace rz::unified
