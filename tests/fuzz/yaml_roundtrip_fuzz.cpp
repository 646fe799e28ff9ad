// A document read, written and read again: the second read writes the same
// text as the first (so it is the same document), whatever the first held
// (aliases, cycles, tags, bad bytes); a document that cannot be written
// exactly still gives text that reads. The writer's time is linear in the
// input: libFuzzer's time limit reports an input that is not.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "core/yaml_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  rz::yaml::Parsed first = rz::yaml::parse_mapping(input);
  if (first.state != rz::yaml::ParseState::Ok) return 0;
  auto text = rz::yaml::emit_exact(first.root);
  if (text) {
    rz::yaml::Parsed second = rz::yaml::parse_mapping(*text);
    FUZZ_CHECK(second.state == rz::yaml::ParseState::Ok);
    FUZZ_CHECK(!second.more_documents);
    FUZZ_CHECK(rz::yaml::emit(second.root) == *text);
    FUZZ_CHECK(rz::yaml::emit(rz::yaml::clone(first.root)) == *text);
  }
  const std::string fallback = rz::yaml::emit(first.root);
  FUZZ_CHECK(rz::yaml::parse_mapping(fallback).state == rz::yaml::ParseState::Ok);
  return 0;
}
