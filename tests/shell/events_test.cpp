#include "shell/events.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(EventNames, LettersDigitsAndFourMarksOnly) {
  for (const char* name : {"a", "pour-done", "app/ready", "ns:x", "A_9"}) {
    EXPECT_TRUE(shell::valid_event_name(name)) << name;
  }
  for (const char* name : {"", " ", "a b", "a.b", "a\"b", "a\\b", "a'b", "\xC3\xA9", "a\nb"}) {
    EXPECT_FALSE(shell::valid_event_name(name)) << name;
  }
  EXPECT_FALSE(shell::valid_event_name(std::string("a\0b", 3)));
}

TEST(EventPayloads, OneJsonTextGoesToThePageAsItWasWritten) {
  struct Case {
    std::string payload;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"null", true},
      {" {\"a\": [1, 2.5e3, \"\\u00e9\", true]} ", true},
      {"\"\xE2\x80\xA8\"", true},  // U+2028: JSON, and a string literal's character since ES2019
      {"", false},
      {"{", false},
      {"{} {}", false},
      {"[1,]", false},
      {"\"\\udc00\"", false},       // a lone surrogate escape
      {"\"\xC0\xAF\"", false},      // an overlong form
      {std::string("[0]\0", 4), false},
      {"undefined", false},
      {"alert(1)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::valid_event_payload(c.payload), c.valid) << c.payload;
    if (!c.valid) continue;
    EXPECT_EQ(shell::dispatch_script(7, "pour-done", 3, c.payload),
              "window.__shell && window.__shell._dispatch(7, {\"event\":\"pour-done\",\"id\":3,\"payload\":" +
                  c.payload + "});");
  }
}

// Nothing on the way from emit to the page walks the payload with recursion,
// so a payload of any depth is checked and carried without using the stack.
TEST(EventPayloads, AMillionLevelsDeepAreCheckedAndCarriedWithoutRecursion) {
  constexpr std::size_t kDepth = 1'000'000;
  std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string objects;
  objects.reserve(kDepth * 6 + 1);
  for (std::size_t i = 0; i < kDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kDepth, '}');

  for (const std::string* payload : {&arrays, &objects}) {
    ASSERT_TRUE(shell::valid_event_payload(*payload));
    // Compared as a whole, not printed: a failure would print megabytes.
    EXPECT_TRUE(shell::dispatch_script(1, "deep", 2, *payload) ==
                "window.__shell && window.__shell._dispatch(1, {\"event\":\"deep\",\"id\":2,\"payload\":" +
                    *payload + "});");

    // One bracket short, or one too many, is refused at the same depth.
    EXPECT_FALSE(shell::valid_event_payload(std::string_view(*payload).substr(0, payload->size() - 1)));
    EXPECT_FALSE(shell::valid_event_payload(*payload + payload->back()));
  }
}

}  // namespace
