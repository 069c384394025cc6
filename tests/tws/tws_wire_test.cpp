#include "tws/wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace lv::tws;

namespace {

// Builds a field payload from readable text: each '|' becomes the NUL that ends a field, so
// "4|2||x|" gives four fields, the third one empty.
std::string fields_payload(std::string_view pipes) {
  std::string p(pipes);
  for (auto& ch : p)
    if (ch == '|') ch = '\0';
  return p;
}

TEST(Handshake, HelloIsApiNulThenOneLengthPrefixedVersionRange) {
  // Worked layout: "API" and its NUL, then a 4-byte big-endian length (9) and the 9 characters of
  // "v100..200", 17 bytes in all. Equal bounds collapse to "v176", length 4, 12 bytes.
  EXPECT_EQ(encode_handshake(100, 200), std::string("API\0\0\0\0\x09v100..200", 17));
  EXPECT_EQ(encode_handshake(176, 176), std::string("API\0\0\0\0\x04v176", 12));
}

TEST(Handshake, VersionRangeText) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::pair<int, int>> want;
  } cases[] = {
      {"range", "v100..200", std::pair{100, 200}},
      {"single", "v176", std::pair{176, 176}},
      {"options after a space", "v100..193 +PACEAPI", std::pair{100, 193}},
      {"no v", "100..200", std::nullopt},
      {"reversed", "v200..100", std::nullopt},
      {"missing max", "v100..", std::nullopt},
      {"garbage", "vabc", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // Presence is asserted first, so a wrong optional stops the test before want is dereferenced.
  // Text after a space is ignored, while a reversed or incomplete range is rejected.
  for (const auto& c : cases) {
    auto got = parse_version_range(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->min, c.want->first) << c.name;
      EXPECT_EQ(got->max, c.want->second) << c.name;
    }
  }
}

TEST(Framing, FramesSurviveAnyChunkingOfTheStream) {
  // Three frames back to back, the last holding one empty field, so the reader must also handle a
  // payload that is a single NUL.
  std::string stream = std::move(FrameWriter().add("13").add(std::int64_t{1}).add("ARCA")).finish() +
                       std::move(FrameWriter().add("9").add("1").add(std::int64_t{42})).finish() +
                       std::move(FrameWriter().add("")).finish();
  // Chunks of 1, 3 and 7 bytes split length prefixes and payloads at varied offsets. Feeding the
  // whole stream at once checks several frames arriving in one feed.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
    FrameReader r;
    std::vector<std::string> got;
    std::string payload;
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
      r.feed(std::string_view(stream).substr(i, chunk));
      while (r.next(payload) == FrameReader::Status::frame) got.push_back(payload);
    }
    ASSERT_EQ(got.size(), 3u) << "chunk " << chunk;
    EXPECT_EQ(got[0], std::string("13\0"
                                  "1\0"
                                  "ARCA\0",
                                  10));
    EXPECT_EQ(got[1], std::string("9\0"
                                  "1\0"
                                  "42\0",
                                  7));
    EXPECT_EQ(got[2], std::string("\0", 1));
    // Nothing may stay buffered after the three frames, which shows the reader consumes exactly
    // each prefix and its payload.
    EXPECT_EQ(r.buffered(), 0u);
  }
}

TEST(Framing, LengthAboveTheLimitIsFatalAndTheLimitItselfIsNot) {
  FrameReader r;
  // The prefix 0x01000000 is one past the largest accepted length, 0x00FFFFFF, so next fails as
  // soon as the prefix arrives, before any payload.
  r.feed(std::string("\x01\x00\x00\x00", 4));
  std::string payload;
  EXPECT_EQ(r.next(payload), FrameReader::Status::bad_length);

  FrameReader ok;
  ok.feed(std::string("\x00\xFF\xFF\xFF", 4));
  // At exactly the limit the prefix is accepted, and the reader just waits for its 16777215
  // payload bytes.
  EXPECT_EQ(ok.next(payload), FrameReader::Status::need_more);
}

TEST(Framing, SplitFieldsNeedsTheTrailingNul) {
  std::vector<std::string_view> f;
  std::string payload = fields_payload("4|2||x|");
  // The trailing NUL ends the last field without starting another, so four fields come back,
  // including the empty third one.
  ASSERT_TRUE(split_fields(payload, f));
  EXPECT_EQ(f, (std::vector<std::string_view>{"4", "2", "", "x"}));
  // A payload without a terminating NUL fails to split, and so does an empty one.
  EXPECT_FALSE(split_fields("4", f));
  EXPECT_FALSE(split_fields("", f));
}

TEST(Framing, NumbersAreWrittenAsTheGatewayReadsThem) {
  // Strips the 4-byte prefix and the trailing NUL, leaving only the number's text.
  auto one = [](double v) {
    std::string frame = std::move(FrameWriter().add(v)).finish();
    return frame.substr(4, frame.size() - 5);
  };
  // Zero prints without a decimal point, infinity as "Infinity", and NaN as an empty field.
  EXPECT_EQ(one(0.0), "0");
  EXPECT_EQ(one(189.49), "189.49");
  EXPECT_EQ(one(std::numeric_limits<double>::infinity()), "Infinity");
  EXPECT_EQ(one(std::nan("")), "");
}

TEST(FieldCursor, DecimalSizes) {
  struct Case {
    const char* name;
    const char* text;
    double want;  // NaN: unset
  } cases[] = {
      {"integer", "300", 300},
      {"fraction", "0.0123", 0.0123},
      {"thousands separator", "1,000", 1000},
      {"exponent", "1e19", 1e19},
      {"empty is unset", "", NAN},
      {"int max sentinel", "2147483647", NAN},
      {"long max sentinel", "9223372036854775807", NAN},
      {"double max sentinel", "1.7976931348623157E308", NAN},
  };
  // Each case reads a single field. Values written as the int, long or double maximum read as
  // unset (NaN), while 1e19 stays a real size.
  for (const auto& c : cases) {
    std::string_view field = c.text;
    FieldCursor f(std::span(&field, 1));
    double got = f.decimal("size");
    // An empty or sentinel field is not an error: ok() stays true and only the value is NaN.
    ASSERT_TRUE(f.ok()) << c.name << ": " << f.error();
    if (std::isnan(c.want))
      EXPECT_TRUE(std::isnan(got)) << c.name;
    else
      EXPECT_DOUBLE_EQ(got, c.want) << c.name;
  }
}

TEST(FieldCursor, FirstFailureIsKeptAndNamesTheField) {
  std::vector<std::string_view> fields{"12", "abc", "-4"};
  // "12" reads fine; "abc" as price then fails and yields 0, and every later read keeps that first
  // message.
  FieldCursor f(fields);
  EXPECT_EQ(f.integer("reqId", -1, INT32_MAX), 12);
  EXPECT_EQ(f.number("price"), 0);
  EXPECT_FALSE(f.ok());
  EXPECT_NE(f.error().find("price"), std::string::npos);
  f.integer("position", 0, 10);  // would fail too; the first reason stays
  EXPECT_NE(f.error().find("price"), std::string::npos);

  FieldCursor range(fields);
  // After two fields are skipped, "-4" is below the minimum of 0, so the message says outside.
  range.skip("a", 2);
  range.integer("position", 0, INT32_MAX);
  EXPECT_NE(range.error().find("outside"), std::string::npos);

  FieldCursor shortf(fields);
  // Reading past the last field reports truncated.
  shortf.skip("all", 3);
  shortf.text("extra");
  EXPECT_NE(shortf.error().find("truncated"), std::string::npos);
}

TEST(FieldCursor, NumbersRejectNanAndTrailingText) {
  // NaN text, trailing junk, a leading space, a double dot and a double sign all fail: the whole
  // field must be one number.
  for (const char* bad : {"nan", "1.5x", " 1.5", "1..5", "--1"}) {
    std::string_view field = bad;
    FieldCursor f(std::span(&field, 1));
    f.number("price");
    EXPECT_FALSE(f.ok()) << bad;
  }
}

TEST(Escaping, UnicodeEscapesBothWays) {
  struct Case {
    const char* name;
    std::string wire;
    std::string text;
  } cases[] = {
      {"latin", "Soci\\u00e9t\\u00e9 G\\u00e9n\\u00e9rale", "Soci\xC3\xA9t\xC3\xA9 G\xC3\xA9n\xC3\xA9rale"},
      {"cjk", "\\u4e2d\\u6587", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"astral via surrogates", "\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"plain ascii untouched", "APPLE INC", "APPLE INC"},
  };
  // Every case runs both ways. escape_unicode must therefore give lowercase hex, use surrogate
  // pairs for code points above U+FFFF, and leave plain ASCII as it is.
  for (const auto& c : cases) {
    EXPECT_EQ(unescape_unicode(c.wire), c.text) << c.name;
    EXPECT_EQ(escape_unicode(c.text), c.wire) << c.name;
  }
  EXPECT_EQ(unescape_unicode("\\ud83dX"), "\xEF\xBF\xBDX");  // lone surrogate
  EXPECT_EQ(unescape_unicode("50\\u00"), "50\\u00");         // incomplete escape kept
}

}  // namespace
