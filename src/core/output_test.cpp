#include "core/output.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rz::out {
namespace {

// A streaming layer whose line transform records each call and passes the
// lines on in brackets; its whole-capture transform must not run once live.
struct Recorded {
  std::vector<std::pair<std::string, bool>> calls;  // lines, end
  bool whole_ran = false;
};

void push_recording(Recorded& rec) {
  push_streaming(
      [&rec](std::string capture, const PieceWriter& below) {
        rec.whole_ran = true;
        below(capture);
      },
      [&rec](std::string_view lines, bool end, const PieceWriter& below) {
        rec.calls.emplace_back(std::string(lines), end);
        below("[" + std::string(lines) + "]");
      });
}

TEST(LiveLayer, PassesWholeLinesAsTheyAreWritten) {
  push();  // stands in for the real standard output
  Recorded rec;
  push_recording(rec);
  write("held\npart");
  EXPECT_TRUE(rec.calls.empty()) << "nothing passes before the layer is live";
  EXPECT_TRUE(go_live());
  // What it held passes at once, up to the last newline.
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0], std::make_pair(std::string("held\n"), false));
  write("ial\n");
  write("a\nb");
  write("c");
  ASSERT_EQ(rec.calls.size(), 3u);
  EXPECT_EQ(rec.calls[1].first, "partial\n");
  EXPECT_EQ(rec.calls[2].first, "a\n");
  pop();  // the rest passes the same way, marked as the end
  ASSERT_EQ(rec.calls.size(), 4u);
  EXPECT_EQ(rec.calls[3], std::make_pair(std::string("bc"), true));
  EXPECT_FALSE(rec.whole_ran);
  EXPECT_EQ(pop_raw(), "[held\n][partial\n][a\n][bc]");
  EXPECT_EQ(depth(), 0u);
}

TEST(LiveLayer, ALineWithoutEndPassesOnceItFillsWhatALayerHolds) {
  push();
  Recorded rec;
  push_recording(rec);
  ASSERT_TRUE(go_live());
  const std::string piece(64 * 1024, 'x');
  for (int i = 0; i < 17; ++i) write(piece);  // 1 MiB and a piece, no newline
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].first.size(), size_t{1} << 20);
  pop();
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[1].first, piece);
  EXPECT_EQ(pop_raw().size(), 17 * piece.size() + 4);
}

// A stream that ended mid-line: its open line passes when asked, before
// anything else is written; a layer that is not live keeps what it holds.
TEST(LiveLayer, AnOpenLinePassesWhenAsked) {
  push();
  Recorded rec;
  push_recording(rec);
  write("partial");
  pass_open_line();
  EXPECT_TRUE(rec.calls.empty()) << "not live yet";
  ASSERT_TRUE(go_live());
  pass_open_line();
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0], std::make_pair(std::string("partial"), false));
  pass_open_line();  // nothing held: nothing passes
  EXPECT_EQ(rec.calls.size(), 1u);
  write(" more\n");
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[1].first, " more\n");
  pop();
  const std::string below = pop_raw();
  EXPECT_EQ(below.substr(0, 17), "[partial][ more\n]");
}

// A capture without a line transform (an MCP tool run's) keeps holding:
// its caller takes the whole output at the end.
TEST(LiveLayer, AHoldingCaptureStaysWhole) {
  Recorded rec;
  push_recording(rec);
  push();
  EXPECT_FALSE(go_live());
  write("one\ntwo\n");
  EXPECT_EQ(pop_raw(), "one\ntwo\n");
  pop();
  EXPECT_TRUE(rec.calls.empty());
}

}  // namespace
}  // namespace rz::out
