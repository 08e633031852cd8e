/*
 * Feeds SubRip text held in string literals to ParseSrt and checks the cues or the error that come
 * back, without touching any file on disk. A result carries either cues, with errorLine 0, or an
 * error text with the 1-based line it concerns and no cues. The cue list from a successful parse
 * is then what CueAt searches for a time in milliseconds. The tests share no state, and the
 * table-driven ones name the failing row through SCOPED_TRACE.
 */
#include "tools/qzfeed/srt.h"

#include <gtest/gtest.h>

#include <string>

namespace qz_test {
namespace {

using qzfeed::CueAt;
using qzfeed::ParseSrt;

TEST(Srt, ReadsCuesWithTheirTimesAndText) {
    struct Case {
        const char* name;
        std::string file;
        int firstLine;  // where the first cue's number stands
    };
    // Number, times, text and blank line take four lines, so the second cue's number stands four
    // lines below the first one's. The second cue has markup on both text lines, which must vanish
    // while the break between them stays.
    const std::string body =
        "1\n00:00:01,000 --> 00:00:02,500\nFirst line\n\n"
        "2\n00:00:03,250 --> 01:02:03,004\n<i>Second</i>, two\n{\\an8}lines\n";
    const Case cases[] = {
        {"LF", body, 1},
        {"CRLF",
         [&] {
             std::string crlf;
             for (char c : body) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
             return crlf;
         }(),
         1},
        {"BOM", "\xEF\xBB\xBF" + body, 1},
        {"no final newline, extra blank lines", "\n\n" + body.substr(0, body.size() - 1) + "\n\n\n",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qzfeed::SrtResult r = ParseSrt(c.file);
        // Fatal, as is the size check, because the lines below index into the cues.
        ASSERT_EQ(r.errorLine, 0) << r.error;
        ASSERT_EQ(r.cues.size(), 2u);
        EXPECT_EQ(r.cues[0].startMs, 1000);
        EXPECT_EQ(r.cues[0].endMs, 2500);
        EXPECT_EQ(r.cues[0].text, "First line");
        EXPECT_EQ(r.cues[1].startMs, 3250);
        EXPECT_EQ(r.cues[1].endMs, ((1 * 60 + 2) * 60 + 3) * 1000 + 4);
        EXPECT_EQ(r.cues[1].text, "Second, two\nlines");
        EXPECT_EQ(r.cues[0].line, c.firstLine);
        EXPECT_EQ(r.cues[1].line, c.firstLine + 4);
    }
}

// Cues come back ordered by start time, not by file position or number: the block numbered 1
// starts at 0 ms and so precedes the one at 5000 ms, though it stands second in the file.
TEST(Srt, AcceptsWhatPlayersAccept) {
    // A dot before the milliseconds, coordinates after the times, UTF-8 text, an empty cue, a
    // missing blank line between cues, a tag that is not formatting, cues out of order.
    const qzfeed::SrtResult r = ParseSrt(
        "2\n00:00:05.000 --> 00:00:06.000 X1:10 X2:20\n\xC2\xAB Le train \xE2\x80\x94 "
        "minuit \xC2\xBB\n"
        "1\n00:00:00,000 --> 00:00:01,000\na <b>b</b> <3 c\n\n"
        "3\n00:00:07,000 --> 00:00:07,000\n\n");
    ASSERT_EQ(r.errorLine, 0) << r.error;
    ASSERT_EQ(r.cues.size(), 3u);
    EXPECT_EQ(r.cues[0].text, "a b <3 c");
    EXPECT_EQ(r.cues[1].startMs, 5000);
    // The text must end here: the "1" on the next line, with a time line after it, opens a new cue
    // even without a blank line between.
    EXPECT_EQ(r.cues[1].text, "\xC2\xAB Le train \xE2\x80\x94 minuit \xC2\xBB");
    // This cue also starts and ends at 7000 ms, so only an end before the start is refused.
    EXPECT_EQ(r.cues[2].text, "");
}

TEST(Srt, DropsFormattingTagsAndKeepsOtherAngleBrackets) {
    const std::pair<const char*, const char*> cases[] = {
        {"<i>a</i> <b>b</b> <u>c</u> <s>d</s>", "a b c d"},
        {"<font color=\"#ff0000\">red</font>", "red"},
        {"{\\an8}top", "top"},
        {"1 < 2 > 0", "1 < 2 > 0"},
        {"<br> <html>", "<br> <html>"},
        {"unclosed <i", "unclosed <i"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const qzfeed::SrtResult r =
            ParseSrt(std::string("1\n00:00:00,000 --> 00:00:01,000\n") + c.first + "\n");
        ASSERT_EQ(r.cues.size(), 1u) << r.error;
        EXPECT_EQ(r.cues[0].text, c.second);
    }
}

TEST(Srt, RefusesMalformedFilesNamingTheLine) {
    struct Case {
        const char* file;
        int line;
        // Matched as a substring, so the rest of the message may change freely.
        const char* says;
    };
    const Case cases[] = {
        {"", 1, "no cues"},
        {"\n\n\n", 3, "no cues"},
        {"Hello\n", 1, "expected a cue number"},
        {"1\n", 2, "expected a time line"},
        {"1\n\nText\n", 2, "expected a time line"},
        {"1\n00:00:01,000 -> 00:00:02,000\nx\n", 2, "expected a time line"},
        {"1\n00:00:01 --> 00:00:02,000\nx\n", 2, "expected a time line"},
        {"1\n00:00:01,00 --> 00:00:02,000\nx\n", 2, "expected a time line"},
        {"1\n00:00:01,000 --> 00:00:02,000x\nx\n", 2, "expected a time line"},
        {"1\n00:61:01,000 --> 00:62:02,000\nx\n", 2, "up to 59"},
        {"1\n00:00:03,000 --> 00:00:02,000\nx\n", 2, "ends before it starts"},
        {"1\n00:00:01,000 --> 00:00:02,000\nok\n\n2\n00:00:03,000 --> 00:00:04,000\n\xC3\n", 7,
         "not UTF-8"},
        {"1\r\n00:00:01,000 --> 00:00:02,000\r\nok\r\n\r\nnext\r\n", 5, "expected a cue number"},
        {"\xED\xA0\x80\n", 1, "not UTF-8"},  // an encoded surrogate
        {"\xC0\xAF\n", 1, "not UTF-8"},      // an overlong encoding
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const qzfeed::SrtResult r = ParseSrt(c.file);
        EXPECT_TRUE(r.cues.empty());
        EXPECT_EQ(r.errorLine, c.line);
        EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
    }
}

TEST(Srt, CueAtPicksTheCueShownAtATime) {
    const qzfeed::SrtResult r = ParseSrt(
        "1\n00:00:01,000 --> 00:00:02,000\nA\n\n"
        "2\n00:00:01,500 --> 00:00:03,000\nB\n\n"
        "3\n00:00:04,000 --> 00:00:05,000\nC\n");
    ASSERT_EQ(r.errorLine, 0);
    struct Case {
        int64_t ms;
        const char* text;  // null: nothing shown
    };
    // A cue is shown from its start up to, but not including, its end. Where two overlap, the
    // later start wins: A covers 1000 to 1999 but yields to B at 1500, and at 3000 B is gone.
    const Case cases[] = {{0, nullptr}, {999, nullptr},  {1000, "A"},  {1499, "A"},     {1500, "B"},
                          {1999, "B"},  {2000, "B"},     {2999, "B"},  {3000, nullptr}, {4000, "C"},
                          {4999, "C"},  {5000, nullptr}, {-5, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        const qzfeed::Cue* cue = CueAt(r.cues, c.ms);
        if (c.text == nullptr) {
            EXPECT_EQ(cue, nullptr);
        } else {
            ASSERT_NE(cue, nullptr);
            EXPECT_EQ(cue->text, c.text);
        }
    }
}

}  // namespace
}  // namespace qz_test
