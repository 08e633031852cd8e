/*
 * Checks qzfeed's logic inside the test process, without starting the tool or opening the shared
 * section. The tests cover the command line, the conversion of pixels to the stored layout, the
 * cutting of a byte stream into frames, and the timing of frames. Those with many inputs walk a
 * local table of cases and name the current one with SCOPED_TRACE, so a failure tells which row it
 * came from. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/qzfeed/options.h"
#include "tools/qzfeed/pixels.h"

namespace qz_test {
namespace {

using qzfeed::Options;
using qzfeed::Source;

bool Parse(const std::vector<std::string>& args, Options* o, std::string* error) {
    return qzfeed::ParseOptions(args, o, error);
}

TEST(Options, ReadsEachSourceAndTheCommonOptions) {
    Options o;
    std::string error;
    // The colour mixes upper and lower case digits on purpose. ASSERT ends the test if parsing
    // fails, since the fields checked below would then mean nothing.
    ASSERT_TRUE(Parse({"srt", "a.srt", "--size", "640x480", "--rate", "30", "--background",
                       "#10A0fF", "--duration", "2.5", "--quiet"},
                      &o, &error))
        << error;
    EXPECT_EQ(o.source, Source::kSrt);
    EXPECT_EQ(o.path, "a.srt");
    EXPECT_EQ(o.width, 640);
    EXPECT_EQ(o.height, 480);
    EXPECT_EQ(o.rate, 30);
    EXPECT_EQ(o.background.kind, qzfeed::Background::kColour);
    EXPECT_EQ(o.background.red, 0x10);
    EXPECT_EQ(o.background.green, 0xA0);
    EXPECT_EQ(o.background.blue, 0xFF);
    EXPECT_EQ(o.durationS, 2.5);
    EXPECT_TRUE(o.quiet);

    // Starts again from the defaults, so that a value left by the previous parse cannot satisfy a
    // check.
    o = Options();
    ASSERT_TRUE(Parse({"raw", "333x250", "rgb24", "--once"}, &o, &error)) << error;
    EXPECT_EQ(o.source, Source::kRaw);
    EXPECT_EQ(o.width, 333);
    EXPECT_EQ(o.height, 250);
    EXPECT_EQ(o.rawBytes, qzfeed::ByteOrder::kRgb);
    EXPECT_TRUE(o.once);

    o = Options();
    ASSERT_TRUE(Parse({"text", "-", "--background", "card"}, &o, &error)) << error;
    EXPECT_TRUE(o.textFromStdin);
    EXPECT_EQ(o.background.kind, qzfeed::Background::kCard);

    o = Options();
    ASSERT_TRUE(Parse({"text", "Hello", "--background", "bg.png"}, &o, &error)) << error;
    EXPECT_EQ(o.text, "Hello");
    EXPECT_EQ(o.background.kind, qzfeed::Background::kImage);
    EXPECT_EQ(o.background.path, "bg.png");

    o = Options();
    ASSERT_TRUE(Parse({"raw", "2560x1440"}, &o, &error)) << error;  // the largest usual size
    // No byte order was given, so this is the default for raw input. The size also fits: 2560 x
    // 1440 is 3686400 pixels, under the limit of 3999994.
    EXPECT_EQ(o.rawBytes, qzfeed::ByteOrder::kBgr);
}

TEST(Options, RefusesBadCommandLinesWithOneLine) {
    struct Case {
        std::vector<std::string> args;
        // A part of the message and not all of it, so the wording around it may change.
        const char* says;
    };
    // The size cases sit on both sides of the parser's work: malformed text, and well-formed sizes
    // that are too big. 4000x1000 is 4000000 pixels, just six over the limit. In the srt case an
    // option follows the source, and it must not be taken for the file name.
    const Case cases[] = {
        {{"video"}, "unknown source 'video'"},
        {{"image"}, "image needs a file"},
        {{"srt", "--rate", "5"}, "srt needs a file"},
        {{"raw"}, "needs a frame size"},
        {{"raw", "640"}, "not a frame size"},
        {{"raw", "0x480"}, "not a frame size"},
        {{"raw", "-4x4"}, "not a frame size"},
        {{"raw", "640x480x3"}, "not a frame size"},
        {{"raw", "3840x2160"}, "at most 3999994 pixels"},
        {{"pattern", "--size", "4000x1000"}, "at most 3999994 pixels"},
        {{"pattern", "--rate", "0"}, "not a rate"},
        {{"pattern", "--rate", "fast"}, "not a rate"},
        {{"pattern", "--rate"}, "--rate needs a value"},
        {{"pattern", "--background", "card"}, "for text and srt"},
        {{"text", "x", "--background", "#12345"}, "not #RRGGBB"},
        {{"text", "x", "--background", "#12345G"}, "not #RRGGBB"},
        {{"image", "a.png", "--size", "10x10"}, "keep their own size"},
        {{"pattern", "--fast"}, "unexpected argument '--fast'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Options o;
        std::string error;
        EXPECT_FALSE(Parse(c.args, &o, &error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

// A 2 x 2 picture whose every byte names its row (r), column (c) and channel (k): 0xRCK.
uint8_t Byte(int row, int column, int channel) {
    // Distinct for each position as long as column stays below 8 and channel below 4. Row 1,
    // column 2, channel 1 gives 32 + 8 + 1 = 41. The largest value used here is 42, so neither
    // filler, 0xEE nor 0x55, can pass for a pixel.
    return uint8_t(row << 5 | column << 2 | channel);
}

TEST(Pixels, ToStoredPutsTheBottomRowFirstInRedGreenBlue) {
    struct Case {
        qzfeed::ByteOrder bytes;
        qzfeed::RowOrder rows;
    };
    const Case cases[] = {{qzfeed::ByteOrder::kRgb, qzfeed::RowOrder::kTopDown},
                          {qzfeed::ByteOrder::kBgr, qzfeed::RowOrder::kTopDown},
                          {qzfeed::ByteOrder::kRgb, qzfeed::RowOrder::kBottomUp},
                          {qzfeed::ByteOrder::kBgr, qzfeed::RowOrder::kBottomUp}};
    // Nine pixel bytes and three of filler per row: code that ignored the stride would carry 0xEE
    // into the result.
    const int w = 3, h = 2, stride = 12;  // rows padded to 12 bytes, as a DIB pads them
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.bytes) * 2 + int(c.rows));
        // Source: picture row `top` counted from the top; channel 0 red, 1 green, 2 blue.
        std::vector<uint8_t> source(size_t(stride) * h, 0xEE);
        for (int top = 0; top < h; ++top) {
            // The memory row that holds this picture row: in a bottom-up source of two rows,
            // picture row 0 lies in memory row 1.
            const int at = c.rows == qzfeed::RowOrder::kTopDown ? top : h - 1 - top;
            for (int x = 0; x < w; ++x) {
                for (int k = 0; k < 3; ++k) {
                    // In BGR the red byte, k = 0, goes to offset 2 and the blue one to offset 0.
                    const int slot = c.bytes == qzfeed::ByteOrder::kRgb ? k : 2 - k;
                    source[size_t(at * stride + x * 3 + slot)] = Byte(top, x, k);
                }
            }
        }
        // 18 packed bytes plus one guard byte, which must still be 0x55 after the call.
        std::vector<uint8_t> stored(size_t(w) * h * 3 + 1, 0x55);
        qzfeed::ToStored(source.data(), stride, w, h, c.bytes, c.rows, stored.data());
        for (int y = 0; y < h; ++y) {  // stored row 0 is the bottom: picture row h - 1
            for (int x = 0; x < w; ++x) {
                for (int k = 0; k < 3; ++k) {
                    EXPECT_EQ(stored[size_t((y * w + x) * 3 + k)], Byte(h - 1 - y, x, k))
                        << "stored row " << y << " column " << x << " channel " << k;
                }
            }
        }
        EXPECT_EQ(stored.back(), 0x55) << "wrote past the packed rows";
    }
}

TEST(Pixels, ReadFrameTellsWholeFramesFromAnEndInsideOne) {
    struct Case {
        size_t streamBytes;
        size_t chunk;  // the most one read hands over, as a pipe does
        int frames;
        qzfeed::FrameRead::Kind last;
        size_t lastGot;
    };
    // With 12-byte frames, 25 bytes are two frames and 1 byte over, and 35 are two and 11 over. A
    // chunk of 5 needs at least three reads to fill a frame, so a short read must not be mistaken
    // for the end.
    const size_t frame = 12;
    const Case cases[] = {
        {0, 5, 0, qzfeed::FrameRead::kEnd, 0},       {24, 5, 2, qzfeed::FrameRead::kEnd, 0},
        {24, 24, 2, qzfeed::FrameRead::kEnd, 0},     {25, 7, 2, qzfeed::FrameRead::kPartial, 1},
        {35, 1, 2, qzfeed::FrameRead::kPartial, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.streamBytes * 100 + c.chunk);
        std::vector<uint8_t> stream(c.streamBytes);
        for (size_t i = 0; i < stream.size(); ++i) stream[i] = uint8_t(i);
        size_t at = 0;
        const auto read = [&](uint8_t* to, size_t n) {
            // Gives 0 once the stream is used up, which is how ReadFrame learns of the end.
            const size_t give = std::min({n, c.chunk, stream.size() - at});
            if (give > 0) std::memcpy(to, stream.data() + at, give);
            at += give;
            return give;
        };
        std::vector<uint8_t> buffer(frame);
        int frames = 0;
        qzfeed::FrameRead r{};
        while ((r = qzfeed::ReadFrame(read, buffer.data(), frame)).kind ==
               qzfeed::FrameRead::kFrame) {
            // The stream counts upwards, so frame 1 must run from 12 to 23; a byte lost or read
            // twice at a frame border would shift these values.
            EXPECT_EQ(buffer[0], uint8_t(frames * frame));
            EXPECT_EQ(buffer[frame - 1], uint8_t(frames * frame + frame - 1));
            ++frames;
        }
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(r.kind, c.last);
        EXPECT_EQ(r.got, c.lastGot);
    }
}

TEST(Pacing, DueTimesDoNotDriftAndStampsKeepIncreasing) {
    // Due times are computed from the frame number and rounded down: frame 1 at 15 a second is due
    // at 66.67 ms, given as 66. Adding up steps of 66 ms would be 36 seconds short after the 54000
    // frames of an hour.
    EXPECT_EQ(qzfeed::DueMs(0, 15), 0);
    EXPECT_EQ(qzfeed::DueMs(1, 15), 66);
    EXPECT_EQ(qzfeed::DueMs(15, 15), 1000);
    EXPECT_EQ(qzfeed::DueMs(15 * 3600, 15), 3600 * 1000);  // an hour at 15: no drift
    EXPECT_EQ(qzfeed::DueMs(3, 29.97), 100);
    // The arguments are the previous stamp and the clock. The clock wins when it is ahead;
    // otherwise the stamp is the previous one plus 1. A previous stamp of -1 lets the first frame
    // have stamp 0.
    EXPECT_EQ(qzfeed::NextStamp(-1, 0), 0);
    EXPECT_EQ(qzfeed::NextStamp(66, 133), 133);
    EXPECT_EQ(qzfeed::NextStamp(133, 133), 134);  // the clock has not moved on
    EXPECT_EQ(qzfeed::NextStamp(133, 100), 134);
}

}  // namespace
}  // namespace qz_test
