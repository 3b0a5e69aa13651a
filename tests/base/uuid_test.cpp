#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace korvel {
namespace {

TEST(Uuid, FreshIdentifiersAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string text = new_uuid_text();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, ParsesTheUsualFormsAndWritesLowerCaseHyphenated) {
  const std::string canonical = "0b6b0b52-6a43-4d4f-9d44-2f1b0c1d2e3f";
  for (const char* form :
       {"0b6b0b52-6a43-4d4f-9d44-2f1b0c1d2e3f", "0B6B0B52-6A43-4D4F-9D44-2F1B0C1D2E3F",
        "0b6b0b526a434d4f9d442f1b0c1d2e3f", "{0b6b0b52-6a43-4d4f-9d44-2f1b0c1d2e3f}",
        "urn:uuid:0b6b0b52-6a43-4d4f-9d44-2f1b0c1d2e3f"}) {
    const auto parsed = Uuid::parse(form);
    ASSERT_TRUE(parsed) << form;
    EXPECT_EQ(parsed->to_string(), canonical);
  }
  for (const char* bad :
       {"", "0b6b0b52-6a43-4d4f-9d44-2f1b0c1d2e3", "0b6b0b52_6a43-4d4f-9d44-2f1b0c1d2e3f",
        "zb6b0b52-6a43-4d4f-9d44-2f1b0c1d2e3f"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace korvel
