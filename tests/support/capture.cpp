/*
 * Routes every write to the error sink into a mutex-guarded buffer while a CaptureStderr lives,
 * restoring the earlier sink on destruction, and pairs CaptureStdout's push with exactly one pop,
 * by take() or the destructor.
 */
#include "tests/support/capture.h"

#include <utility>

namespace rz::test {

CaptureStderr::CaptureStderr() : buffer_(std::make_shared<Buffer>()) {
  // The lambda holds its own copy of the shared pointer, so the buffer lives as long as the sink
  // does.
  previous_ = errout::set_sink([buffer = buffer_](std::string_view bytes) {
    std::lock_guard lock(buffer->mu);
    buffer->text.append(bytes);
  });
}

CaptureStderr::~CaptureStderr() { errout::set_sink(std::move(previous_)); }

std::string CaptureStderr::text() const {
  std::lock_guard lock(buffer_->mu);
  return buffer_->text;
}

std::string CaptureStderr::take() {
  std::lock_guard lock(buffer_->mu);
  return std::exchange(buffer_->text, {});
}

CaptureStdout::CaptureStdout() { out::push(); }

CaptureStdout::~CaptureStdout() {
  if (!popped_) (void)out::pop_raw();
}

std::string CaptureStdout::take() {
  // A second call returns empty instead of popping a layer it never pushed.
  if (popped_) return {};
  popped_ = true;
  out::flush();
  return out::pop_raw();
}

}  // namespace rz::test
