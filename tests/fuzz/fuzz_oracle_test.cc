// The tunnel fuzz target's strict request reader and agent model: what they
// take, what they refuse, and where they put each request's end. A reader
// that took a smuggling shape would hide the proxy's fault from the fuzzer.
#include <gtest/gtest.h>

#include <string>

#include "agent_model.h"
#include "strict_http.h"

namespace ostrelan::fuzz {
namespace {

// One row for read_forwarded: the raw bytes, the verdict expected, and a prefix that the reason
// must start with. An empty prefix matches any reason. The body data is compared only when the
// expected verdict is Done.
struct ForwardedCase {
  const char* name;
  std::string bytes;
  Parse parse;            // of the whole request as the upstream reads it
  std::string why;        // the start of the reason, for Bad
  std::string data = "";  // the body's data, for Done
};

// One request at the upstream: head, framing and body, as the upstream judges them.
StrictBody read_forwarded(const std::string& bytes, Parse& parse, std::string& why) {
  // The body stays default-constructed on every early return. Callers must check parse before they
  // trust body.data.
  StrictBody body;
  // The head's verdict and reason are copied out first, so a Short or Bad head is returned as it
  // stands and never reaches the framing check.
  const auto head = parse_strict_head(bytes);
  parse = head.parse;
  why = head.why;
  if (head.parse != Parse::Done) return body;
  // A non-empty framing.why refuses the request even though its head parsed. One example is a head
  // with both Content-Length and Transfer-Encoding, which fails with "more than one".
  const auto framing = forwarded_framing(head.head);
  if (!framing.why.empty()) {
    parse = Parse::Bad;
    why = framing.why;
    return body;
  }
  // The body starts right after the head, so head.head.size must count through the blank line that
  // ends it. The "length" row gets exactly "hello" this way.
  const auto rest = std::string_view(bytes).substr(head.head.size);
  // For chunked bodies, the chunk reader's verdict and reason replace the head's, so a cut-off or
  // malformed chunk makes the whole request Short or Bad.
  if (framing.chunked) {
    body = parse_strict_chunked(rest);
    parse = body.parse;
    why = body.why;
    return body;
  }
  // substr clamps to the bytes present. Content-length 5 with only "hel" gives data "hel", and
  // bytes past the length are neither read nor checked. The plain GET row expects empty data, so
  // with no length header the length comes out 0.
  body.data = std::string(rest.substr(0, framing.length));
  parse = rest.size() >= framing.length ? Parse::Done : Parse::Short;
  return body;
}

// The reason is matched only by prefix, so its wording can grow without breaking a row. The body
// is checked only for Done rows, because early returns leave it empty.
TEST(StrictRequestReader, JudgesEachShapeAsAStrictUpstreamWould) {
  // A POST head without its closing blank line. Each row adds its own framing lines and then
  // "\r\n" to end the head.
  const std::string h = "POST /p HTTP/1.1\r\nhost: a\r\n";
  const ForwardedCase cases[] = {
      {"plain", "GET / HTTP/1.1\r\nhost: a\r\n\r\n", Parse::Done, ""},
      {"length", h + "content-length: 5\r\n\r\nhello", Parse::Done, "", "hello"},
      {"chunked with extensions and trailers",
       h + "transfer-encoding: chunked\r\n\r\n5;a=b;c=\"d;\\\"\"\r\nhello\r\n1a ; "
           "x\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nt: 1\r\n\r\n",
       Parse::Done, "", "helloabcdefghijklmnopqrstuvwxyz"},
      {"CL and TE", h + "content-length: 5\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n", Parse::Bad,
       "more than one"},
      {"two lengths", h + "content-length: 5\r\ncontent-length: 5\r\n\r\nhello", Parse::Bad, "more than one"},
      {"length with a leading zero", h + "content-length: 005\r\n\r\nhello", Parse::Bad, "Content-Length"},
      {"length list", h + "content-length: 5, 5\r\n\r\nhello", Parse::Bad, "Content-Length"},
      {"coding other than chunked", h + "transfer-encoding: gzip, chunked\r\n\r\n0\r\n\r\n", Parse::Bad,
       "Transfer-Encoding"},
      {"chunk size overflow", h + "transfer-encoding: chunked\r\n\r\n10000000000000005\r\nhello\r\n0\r\n\r\n",
       Parse::Bad, "chunk size overflows"},
      {"chunk size not hex", h + "transfer-encoding: chunked\r\n\r\nx5\r\nhello\r\n0\r\n\r\n", Parse::Bad,
       "chunk size without"},
      {"bad chunk extension", h + "transfer-encoding: chunked\r\n\r\n5;=x\r\nhello\r\n0\r\n\r\n", Parse::Bad,
       "bad chunk ext"},
      {"chunk data longer than its size", h + "transfer-encoding: chunked\r\n\r\n5\r\nhello!\r\n0\r\n\r\n", Parse::Bad,
       "chunk data not followed"},
      {"bare LF in a chunk line", h + "transfer-encoding: chunked\r\n\r\n5\nhello\r\n0\r\n\r\n", Parse::Bad,
       "chunk-size line"},
      {"bare LF ending the request line", "GET / HTTP/1.1\nhost: a\r\n\r\n", Parse::Bad, "request line"},
      {"bare LF ending a field", "GET / HTTP/1.1\r\nhost: a\n\r\n", Parse::Bad, "field line"},
      {"bare CR in a field", "GET / HTTP/1.1\r\nhost: a\rb\r\n\r\n", Parse::Bad, "field line"},
      {"obs-fold", "GET / HTTP/1.1\r\nhost: a\r\nx: 1\r\n 2\r\n\r\n", Parse::Bad, "obs-fold"},
      {"space before the colon", "GET / HTTP/1.1\r\nhost : a\r\n\r\n", Parse::Bad, "bad field line"},
      {"leading empty line", "\r\nGET / HTTP/1.1\r\nhost: a\r\n\r\n", Parse::Bad, "request line"},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nhost: a\r\n\r\n", Parse::Bad, "bad version"},
      {"two Host lines", "GET / HTTP/1.1\r\nhost: a\r\nhost: a\r\n\r\n", Parse::Bad, "2 Host"},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", Parse::Bad, "0 Host"},
      {"head cut short", "GET / HTTP/1.1\r\nhost: a\r\n", Parse::Short, ""},
      {"chunk cut short", h + "transfer-encoding: chunked\r\n\r\n5\r\nhel", Parse::Short, ""},
  };
  for (const auto& c : cases) {
    Parse parse;
    std::string why;
    const auto body = read_forwarded(c.bytes, parse, why);
    // The reason is printed on a mismatch to show which check fired.
    EXPECT_EQ(parse, c.parse) << c.name << ": " << why;
    EXPECT_TRUE(why.starts_with(c.why)) << c.name << ": " << why;
    if (c.parse == Parse::Done) EXPECT_EQ(body.data, c.data) << c.name;
  }
}

TEST(StrictRequestReader, MeasuresChunkLinesTrailersAndTheChunkInProgress) {
  // "5;e=" is 4 bytes, so with 4093 x's the chunk-size line is 4097 bytes without its CRLF, which
  // is the longest_line expected below.
  const std::string line = "5;e=" + std::string(4093, 'x');
  auto body = parse_strict_chunked(line + "\r\nhello\r\n0\r\nt: 12\r\n\r\n");
  ASSERT_EQ(body.parse, Parse::Done);
  EXPECT_EQ(body.longest_line, 4097u);
  // "t: 12" plus its CRLF is 7 bytes, so the trailer count includes each field's line end but not
  // the empty line that closes the trailers.
  EXPECT_EQ(body.trailer, 7u);
  // A line without its end yet counts as far as it goes.
  EXPECT_EQ(parse_strict_chunked(std::string(5000, '1')).longest_line, 5000u);
  // Inside a chunk: the size it promises and the data so far.
  body = parse_strict_chunked("a\r\n01234");
  // Hex "a" promises 10 bytes. pending holds that promised size, and tail holds the five data
  // bytes seen so far.
  EXPECT_EQ(body.parse, Parse::Short);
  EXPECT_EQ(body.pending, 10u);
  EXPECT_EQ(body.tail, "01234");
}

// The outcome expected for each request, in order, and whether the model predicted the whole
// stream. complete false with no outcomes marks input the model declines to predict.
struct ModelCase {
  const char* name;
  std::string bytes;
  std::vector<Outcome> outcomes;
  bool complete = true;
};

TEST(AgentModel, GivesEachRequestTheOutcomeTheReadmeTableGives) {
  const std::string post = "POST /p HTTP/1.1\r\nHost: h\r\n";
  // A clean request after the first. Its Forward shows the model found where the previous request
  // ended.
  const std::string next = "GET /n HTTP/1.1\r\nHost: h\r\n\r\n";
  // This GET sits where a body would be. A reader that ignored the framing would see it as a
  // request of its own.
  const std::string smuggled = "GET /s HTTP/1.1\r\nHost: h\r\n\r\n";
  using enum Outcome;
  // In the other-host row, Content-Length equals smuggled.size(), so a reader that keeps to the
  // length skips the embedded GET and gives Forward to next. The chunk-line rows put the bound at
  // 4096 bytes: "1;e=" plus 4092 passes and plus 4093 fails. Connection: close and HTTP/1.0 end
  // the stream after the first request, so next gets no outcome.
  const ModelCase cases[] = {
      {"two plain requests", "GET / HTTP/1.1\r\nHost: h:8443\r\n\r\n" + next, {Forward, Forward}},
      {"a reference", "GET / HTTP/1.1\r\nHost: h\r\nx: ostrelan://T/f\r\n\r\n", {Reference}},
      {"another host, its body skipped",
       "POST / HTTP/1.1\r\nHost: other\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled +
           next,
       {HostMismatch, Forward}},
      {"gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + smuggled, {Refuse501}},
      {"gzip;level=1, chunked", post + "Transfer-Encoding: gzip;level=1, chunked\r\n\r\n" + smuggled, {Refuse501}},
      {"a coding with a broken parameter", post + "Transfer-Encoding: gzip;level, chunked\r\n\r\n" + smuggled, {Refuse400}},
      {"gzip alone", post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, {Refuse400}},
      {"identity alone", post + "Transfer-Encoding: identity\r\n\r\n" + smuggled, {Refuse400}},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + smuggled, {Refuse400}},
      {"chunked on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {Refuse400}},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n" + next, {Refuse400}},
      {"a Host list", "GET / HTTP/1.1\r\nHost: h, other\r\n\r\n" + next, {Refuse400}},
      {"a Host with a bad port", "GET / HTTP/1.1\r\nHost: h:x\r\n\r\n" + next, {Refuse400}},
      {"a chunk line at its bound",
       post + "Transfer-Encoding: chunked\r\n\r\n1;e=" + std::string(4092, 'x') + "\r\na\r\n0\r\n\r\n" + next,
       {Forward, Forward}},
      {"a chunk line over its bound",
       post + "Transfer-Encoding: chunked\r\n\r\n1;e=" + std::string(4093, 'x') + "\r\na\r\n0\r\n\r\n" + next,
       {BadBody}},
      {"trailers over their bound",
       post + "Transfer-Encoding: chunked\r\n\r\n0\r\nt: " + std::string(70000, 'x') + "\r\n\r\n" + next,
       {BadBody}},
      {"chunk data over its size", post + "Transfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n" + next, {BadBody}},
      {"Connection: close ends it", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n" + next, {Forward}},
      {"HTTP/1.0 ends it", "GET / HTTP/1.0\r\n\r\n" + next, {Forward}},
      {"CL and TE: not predicted",
       post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {},
       false},
      {"obs-fold: not predicted", "GET / HTTP/1.1\r\nx: 1\r\n 2\r\n\r\n" + next, {}, false},
      {"bare LF: not predicted", "GET / HTTP/1.1\nHost: h\n\n" + next, {}, false},
  };
  for (const auto& c : cases) {
    // Requests are judged against host "h". "h:8443" still gives Forward, while "other" gives
    // HostMismatch.
    const auto model = model_agent(c.bytes, "h");
    std::vector<Outcome> outcomes;
    for (const auto& r : model.requests) outcomes.push_back(r.outcome);
    EXPECT_EQ(outcomes, c.outcomes) << c.name;
    // stopped_at is printed to show where the model gave up.
    EXPECT_EQ(model.complete, c.complete) << c.name << ": " << model.stopped_at;
  }
}

TEST(AgentModel, KnowsEachBodyAndWhereTheNextRequestStarts) {
  // Three requests back to back: a length body, a chunked body whose second chunk has an
  // extension, and a body promising 9 bytes of which only "part" arrives.
  const auto model = model_agent(
      "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloPOST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2;x\r\nde\r\n0\r\n\r\nPOST /c HTTP/1.1\r\nContent-Length: 9\r\n\r\npart",
      "h");
  ASSERT_EQ(model.requests.size(), 3u);
  EXPECT_EQ(model.requests[0].body, "hello");
  EXPECT_EQ(model.requests[1].target, "/b");
  // The chunk data is joined with extensions and sizes dropped: "abc" + "de".
  EXPECT_EQ(model.requests[1].body, "abcde");
  EXPECT_EQ(model.requests[2].body, "part");
  // Only 4 of the 9 promised bytes are present.
  EXPECT_FALSE(model.requests[2].body_complete);
  // The address comparison shows that handled returns a pointer into requests, not a copy.
  EXPECT_EQ(model.handled(1), &model.requests[1]);
  // The cut-off third request is counted as handled too.
  EXPECT_EQ(model.handled_count(), 3u);
}

}  // namespace
}  // namespace ostrelan::fuzz
