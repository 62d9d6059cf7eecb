// The seconds of the "cut at ... seconds" line in integers: the same text as
// printf("%.1f") of the single-precision quotient tenths / 10.0f. Here a table
// of the cases where the float's rounding shows and a comparison with this
// machine's printf for the small values; tools/box/seconds_check compares all
// values below 2^24 and 10^8 pseudo-random ones above (scripts/stages/45-box).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "base.h"

namespace {

struct SecondsCase {
  uint32_t tenths;
  const char* text;
};

TEST(SecondsText, MatchesTheFloatRoundingAtEveryStep) {
  const SecondsCase cases[] = {
      {0u, "0.0"}, {1u, "0.1"}, {5u, "0.5"}, {9u, "0.9"}, {10u, "1.0"}, {15u, "1.5"},
      {1234u, "123.4"}, {65535u, "6553.5"},
      // The largest exact float and the first that rounds the tenths away.
      {16777215u, "1677721.5"}, {16777216u, "1677721.6"}, {16777217u, "1677721.6"},
      {16777219u, "1677722.0"},
      // The quotient lies halfway between two printed tenths: ties go to the
      // even digit (1048576.25 prints .2, 1348576.75 prints .8).
      {10485762u, "1048576.2"}, {13485767u, "1348576.8"}, {16485772u, "1648577.2"},
      {20971525u, "2097152.5"},
      // Large values: the float's 24 bits leave whole seconds in steps.
      {123456789u, "12345679.0"}, {2147483647u, "214748368.0"}, {2147483648u, "214748368.0"},
      {4294967294u, "429496736.0"}, {4294967295u, "429496736.0"}};
  for (const SecondsCase& c : cases) EXPECT_STREQ(SecondsText(c.tenths), c.text) << c.tenths;
}

TEST(SecondsText, FitsItsBufferForTheLargestValue) {
  EXPECT_LT(std::string(SecondsText(4294967295u)).size(), size_t{kSecondsTextSize});
}

// This build's printf on the quotient as the line printed it before.
std::string PrintfSeconds(uint32_t tenths) {
  char text[32];
  snprintf(text, sizeof text, "%.1f", static_cast<double>(static_cast<float>(tenths) / 10.0f));
  return text;
}

TEST(SecondsText, AgreesWithPrintfOnTheSmallValuesAndAroundEachPowerOfTwo) {
  for (uint32_t t = 0; t < 65536; t++) ASSERT_EQ(SecondsText(t), PrintfSeconds(t)) << t;
  for (int bit = 16; bit < 32; bit++) {
    uint32_t power = uint32_t{1} << bit;
    for (uint32_t t = power - 200; t != power + 200; t++)
      ASSERT_EQ(SecondsText(t), PrintfSeconds(t)) << t;
  }
}

TEST(ClockText, ShowsHoursMinutesSecondsAndTenths) {
  const struct {
    uint32_t tenths;
    const char* text;
  } cases[] = {
      {0, "0:00:00.0"},          {599, "0:00:59.9"},        {600, "0:01:00.0"},
      {35999, "0:59:59.9"},      {36000, "1:00:00.0"},      {4294967295u, "119304:38:49.5"},
  };
  for (const auto& c : cases) EXPECT_STREQ(ClockText(c.tenths), c.text) << c.tenths;
  EXPECT_LT(std::string(ClockText(4294967295u)).size(), size_t{kClockTextSize});
}

}  // namespace
