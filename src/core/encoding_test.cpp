/*
 * Checks the base64 pair in rz::encoding. Each standard-alphabet case must encode to padded text
 * and decode back to the same bytes. Each malformed text must fail with an error that names the
 * offending input byte.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, StandardWithPadding) {
  const struct {
    std::string_view data;
    const char* text;
  } kCases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                {"foo", "Zm9v"}, {"\xff\xfe", "//4="}, {"foob", "Zm9vYg=="}};
  for (const auto& c : kCases) {
    EXPECT_EQ(rz::encoding::base64(c.data), c.text);
    auto back = rz::encoding::decode_base64(c.text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, c.data);
  }
  // Line breaks inside the text are skipped by the decoder, so wrapped base64 still decodes.
  EXPECT_EQ(*rz::encoding::decode_base64("Zm9v\r\nYg==\n"), "foob");
}

TEST(Base64, RejectsWhatIsNotPaddedStandardBase64) {
  const struct {
    const char* text;
    const char* error;
  } kCases[] = {
      {"Zg", "illegal base64 data at input byte 2"},  // no padding
      {"Zm9", "illegal base64 data at input byte 3"},
      {"Z", "illegal base64 data at input byte 0"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg=a", "illegal base64 data at input byte 3"},  // data after padding
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm-v", "illegal base64 data at input byte 2"},  // URL-safe alphabet
      {"Zm 9v", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : kCases) {
    auto got = rz::encoding::decode_base64(c.text);
    // ASSERT ends this case before error() is read, since error() on a success would throw.
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().text(), c.error) << c.text;
  }
}

}  // namespace
