#pragma once
// Scoped captures of what the program prints, for in-process tests.
//
//   test::CaptureStderr err;        // everything written through rz::errout
//   test::CaptureStdout out;        // a layer pushed on the output stack
//   ... run ...
//   EXPECT_EQ(out.take(), "OK done\n");
//   EXPECT_EQ(err.text(), "");
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/output.h"

namespace rz::test {

// Takes over the standard-error sink until it dies, then puts the previous
// one back. Captures nest. Thread-safe (writers may run on other threads).
class CaptureStderr {
 public:
  CaptureStderr();
  ~CaptureStderr();
  CaptureStderr(const CaptureStderr&) = delete;
  CaptureStderr& operator=(const CaptureStderr&) = delete;

  // What was written so far.
  std::string text() const;
  // text(), and starts over.
  std::string take();

 private:
  struct Buffer {
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Buffer> buffer_;
  errout::Sink previous_;
};

// Pushes a capture layer on the output stack until take() or death (whose
// bytes are then dropped, so a failing test prints nothing stray).
class CaptureStdout {
 public:
  CaptureStdout();
  ~CaptureStdout();
  CaptureStdout(const CaptureStdout&) = delete;
  CaptureStdout& operator=(const CaptureStdout&) = delete;

  // Pops the layer and returns its bytes untransformed. Call once.
  std::string take();

 private:
  bool popped_ = false;
};

}  // namespace rz::test
