#include "samples/sample_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using guard::samples::kMaxRanges;

struct Parsed {
  int result = 0;
  int action = -1;
  PLRLONG count = -1;
  PLRLONG bufSize = -1;
  PLRLONG numTrailers = -1;
  short numRanges = -1;
  std::string file, queue, qmgr, output;
  std::vector<RANGE> ranges;
};

Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "plr_op");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  Parsed p;
  char file[guard::samples::kFileNameSize] = "unset";
  char queue[guard::samples::kObjectNameSize] = "unset";
  char qmgr[guard::samples::kObjectNameSize] = "unset";
  char user[48] = "", password[48] = "", dest[48] = "";
  RANGE ranges[kMaxRanges] = {};
  testing::internal::CaptureStdout();
  p.result = GetPLR_PUTArgs(static_cast<int>(args.size()), argv.data(), &p.action, file, queue,
                            &p.count, qmgr, user, password, &p.bufSize, dest, &p.numTrailers,
                            ranges, &p.numRanges);
  p.output = testing::internal::GetCapturedStdout();
  p.file = file;
  p.queue = queue;
  p.qmgr = qmgr;
  if (p.result == 0) p.ranges.assign(ranges, ranges + p.numRanges);
  return p;
}

struct Case {
  std::vector<std::string> args;
  int result;
  int action;         // checked when result is 0
  std::string message;  // part of the output, checked when not empty
};

TEST(SampleArgs, FlagSetsSelectActionsOrAreRefused) {
  const Case cases[] = {
      {{"-e", "-f", "msg.txt", "-q", "Q1"}, 0, 1, ""},
      {{"-E", "-Fmsg.txt", "-qQ1"}, 0, 1, ""},
      {{"-r", "-f", "m", "-q", "Q"}, 0, 2, ""},
      {{"-s", "-f", "m", "-q", "Q"}, 0, 3, ""},
      {{"-g", "-l", "100", "-f", "m", "-q", "Q"}, 0, 4, ""},
      {{"-g", "-l", "100", "-a", "1", "-b", "5,6", "-f", "m", "-q", "Q"}, 0, 4, ""},
      {{"-w", "-f", "m", "-q", "Q"}, 0, 5, ""},
      {{"-x", "-f", "m", "-q", "Q"}, 0, 6, ""},
      {{"-y", "-f", "m", "-q", "Q"}, 0, 7, ""},
      {{"-z", "-f", "m", "-q", "Q"}, 0, 8, ""},
      {{"-o", "-a", "1", "-b", "0,1", "-f", "m", "-q", "Q"}, 0, 9, ""},
      {{"-u", "-a", "1", "-b", "0,1", "-f", "m", "-q", "Q"}, 0, 10, ""},
      {{"-v", "-a", "1", "-b", "0,1", "-f", "m", "-q", "Q"}, 0, 11, ""},
      // c, m and t never change the choice.
      {{"-e", "-f", "m", "-q", "Q", "-m", "QM1", "-c", "5", "-t", "2"}, 0, 1, ""},
      {{"-g", "-f", "out", "-q", "Q"}, -1, 0, "\nInvalid argument combination\nUsage is: plr_op"},
      {{"-s", "-f", "m", "-q", "Q", "-l", "10"}, -1, 0, "\nInvalid argument combination"},
      {{"-o", "-f", "m", "-q", "Q"}, -1, 0, "\nInvalid argument combination"},
      {{}, -1, 0, "\nInvalid argument combination"},
      {{"x"}, -1, 0, "\nInvalid switch <x>, '-' expected"},
      {{"-k"}, -1, 0, "\nInvalid option <-k>"},
      {{"-"}, -1, 0, "\nInvalid option <->"},
      {{"-ex", "-f", "m", "-q", "Q"}, -1, 0, "\nInvalid option <-ex>"},
      {{"-e", "-q", "Q", "-f"}, -1, 0, "\nFile name expected"},
      {{"-e", "-q", "-f", "m"}, -1, 0, "\nInvalid queue name <-f>"},
      {{"-e", "-f", "m", "-q", std::string(49, 'Q')}, -1, 0, "\nInvalid queue name <QQQ"},
      {{"-e", "-f", std::string(200, 'f'), "-q", "Q"}, -1, 0, "\nInvalid file name <fff"},
      {{"-e", "-f", "m", "-q", "Q", "-m"}, -1, 0, "\nQueue manager name expected"},
      {{"-e", "-f", "m", "-q", "Q", "-c"}, -1, 0, "\nCount expected"},
      {{"-e", "-f", "m", "-q", "Q", "-c", "-3"}, -1, 0, "\nInvalid count <-3>"},
      {{"-g", "-f", "m", "-q", "Q", "-l"}, -1, 0, "\nMsg. buffer size expected"},
      {{"-g", "-f", "m", "-q", "Q", "-l", "100", "-t"}, -1, 0, "\nNumber of trailers expected"},
      {{"-o", "-a"}, -1, 0, "\nNumber of ranges expected"},
      {{"-o", "-a", "101"}, -1, 0, "\nInvalid number of ranges <101>"},
      {{"-o", "-a", "1", "-b"}, -1, 0,
       "\nGetPLR_PUTArgs:Encryption Offset/length string expected"
       "\nextractRanges:Final range length parameter missing"},
      {{"-o", "-a", "1", "-b", "-f"}, -1, 0, "\nInvalid offset string <-f>"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const Parsed p = Parse(c.args);
    EXPECT_EQ(p.result, c.result);
    if (c.result == 0) {
      EXPECT_EQ(p.action, c.action);
    }
    if (!c.message.empty()) {
      EXPECT_NE(p.output.find(c.message), std::string::npos) << p.output;
    }
  }
}

TEST(SampleArgs, ValuesReachTheCaller) {
  Parsed p = Parse({"-e", "-fmsg.txt", "-q", "Q1", "-m", "QM1", "-c", "5"});
  ASSERT_EQ(p.result, 0) << p.output;
  EXPECT_EQ(p.file, "msg.txt");
  EXPECT_EQ(p.queue, "Q1");
  EXPECT_EQ(p.qmgr, "QM1");
  EXPECT_EQ(p.count, 5);
  EXPECT_EQ(p.numTrailers, 0);
  EXPECT_EQ(p.output, "");

  // Defaults, and the queue manager name emptied before parsing.
  p = Parse({"-s", "-f", "m", "-q", "Q"});
  EXPECT_EQ(p.count, 1);
  EXPECT_EQ(p.qmgr, "");

  p = Parse({"-g", "-f", "out", "-q", "Q", "-l", "4096", "-t", "2", "-c", "0"});
  ASSERT_EQ(p.result, 0) << p.output;
  EXPECT_EQ(p.bufSize, 4096);
  EXPECT_EQ(p.numTrailers, 2);
  EXPECT_EQ(p.count, 1);  // below 1 becomes 1

  // Numbers: leading digits of the first nine characters; none reads as 0.
  p = Parse({"-g", "-f", "o", "-q", "Q", "-l", "12ab", "-c", "1234567891"});
  EXPECT_EQ(p.bufSize, 12);
  EXPECT_EQ(p.count, 123456789);
  p = Parse({"-g", "-f", "o", "-q", "Q", "-l", "x", "-t", "x"});
  EXPECT_EQ(p.bufSize, 0);
  EXPECT_EQ(p.numTrailers, 0);
}

struct RangeCase {
  std::vector<std::string> args;
  int result;
  std::vector<std::pair<int32_t, int16_t>> ranges;
  std::string message;
};

TEST(SampleArgs, RangeLists) {
  const std::vector<std::string> tail = {"-f", "x", "-q", "Q"};
  const RangeCase cases[] = {
      {{"-o", "-a", "2", "-b", "0,10,20,5"}, 0, {{0, 10}, {20, 5}}, ""},
      {{"-o", "-a2", "-b0,10,20,5"}, 0, {{0, 10}, {20, 5}}, ""},
      {{"-o", "-a", "1", "-b", "2147483647,32767"}, 0, {{2147483647, 32767}}, ""},
      {{"-o", "-a", "3", "-b", "0,10,20,5"}, -1, {},
       "\nextractRanges:Range count <3> does not equal count of initializer pairs"},
      {{"-o", "-a", "1", "-b", "0,10,20,5"}, -1, {}, "Range count <1> does not equal"},
      {{"-o", "-a", "2", "-b", "0,10,20"}, -1, {},
       "\nextractRanges:Final range length parameter missing"},
      {{"-o", "-a", "1", "-b", "7"}, -1, {}, "Final range length parameter missing"},
      {{"-o", "-a", "1", "-b", ","}, -1, {}, "\nInvalid offset string <,>"},
      // -b before -a: the count is still 0 when the text is parsed.
      {{"-o", "-b", "0,10,20,5", "-a", "2"}, -1, {}, "Range count <0> does not equal"},
      {{"-o", "-a", "1", "-b", "0,40000"}, -1, {}, "\nInvalid offset string <0,40000>"},
      {{"-o", "-a", "1", "-b", "zero,1"}, -1, {}, "\nInvalid offset string <zero,1>"},
      {{"-o", "-a", "1", "-b", "0,1", "-a", "2"}, 0, {{0, 1}, {0, 0}}, ""},
  };
  for (const RangeCase& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), tail.begin(), tail.end());
    std::string line;
    for (const std::string& a : args) line += a + " ";
    SCOPED_TRACE(line);
    const Parsed p = Parse(args);
    EXPECT_EQ(p.result, c.result) << p.output;
    if (!c.message.empty()) {
      EXPECT_NE(p.output.find(c.message), std::string::npos) << p.output;
    }
    if (c.result != 0) continue;
    ASSERT_EQ(p.ranges.size(), c.ranges.size());
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(p.ranges[i].offset, c.ranges[i].first);
      EXPECT_EQ(p.ranges[i].length, c.ranges[i].second);
    }
  }
}

TEST(SampleArgs, ExtractRangesStoresNothingOnFailure) {
  RANGE ranges[3] = {{7, 7, 0}, {7, 7, 0}, {7, 7, 0}};
  testing::internal::CaptureStdout();
  EXPECT_EQ(extractRanges(2, "1,2,3,4,5,6", ranges), -1);
  EXPECT_EQ(extractRanges(2, "1,2,3", ranges), -1);
  EXPECT_EQ(extractRanges(2, "", ranges), -1);
  testing::internal::GetCapturedStdout();
  for (const RANGE& r : ranges) EXPECT_EQ(r.offset, 7);
  EXPECT_EQ(extractRanges(2, "1,2,3,4", ranges), 0);
  EXPECT_EQ(ranges[1].offset, 3);
  EXPECT_EQ(ranges[1].length, 4);
  EXPECT_EQ(ranges[2].offset, 7);
}

TEST(SampleArgs, UsageText) {
  testing::internal::CaptureStdout();
  DisplayHelp();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("\nUsage is: plr_op -{s|r|e|w|x|y|z} -f<fname> [-c<cnt>] -q<qName> [-m<Qmgr>]"
                      "\n          plr_op -g -f<fname> -l<msgLen>",
                      0),
            0u);
  EXPECT_NE(out.find("\n         -t        - number of trailers to analyze in Pelorined message "
                     "(used with -g)\n"),
            std::string::npos);
  EXPECT_EQ(out.back(), '\n');
}

}  // namespace
