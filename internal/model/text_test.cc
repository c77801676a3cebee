#include "internal/model/text.h"

#include <gtest/gtest.h>

namespace model {
namespace {

TEST(TrimSpaceTest, RemovesWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  0a0b0c0d \n", "0a0b0c0d"},
      {"1, 2 ,3", "1, 2 ,3"},                       // inner blanks stay
      {"\xE3\x80\x80" "abc" "\xC2\xA0", "abc"},     // ideographic space, no-break space
      {"\xE2\x80\x83x\xE2\x80\xA8", "x"},           // em space, line separator
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},             // a CJK character is kept whole
      {" \xE3\x80", "\xE3\x80"},                    // a cut sequence is not white space
      {"\x80 x", "\x80 x"},                         // nor is a stray continuation byte
      {"\xC0\xA0" "0a0b0c0d", "\xC0\xA0" "0a0b0c0d"},  // nor an overlong form of the no-break space
      {"x\xE0\x80\xA0", "x\xE0\x80\xA0"},             // nor an overlong space at the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "input '" << c.in << "'");
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace model
