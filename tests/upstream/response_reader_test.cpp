/*
 * Drives ResponseReader over raw HTTP/1.x response bytes and checks the status, headers, body,
 * completion, connection reuse and error text it yields. read_answer plays the connection: it
 * appends each slice to an unread buffer, calls read_head until the head is done, then read_body
 * on what is left, erasing the bytes each call reports as used, and calls read_eof on a peer close
 * that comes before the end. Every case is read whole, cut once at every position and fed byte by
 * byte, and all readings must agree.
 */
#include "upstream/response_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_name.hpp"

namespace {

using upstream::detail::ResponseReader;
using Progress = ResponseReader::Progress;

// What one reading yields; a failed reading returns early, so reusable stays false and only error
// counts.
struct Outcome {
  std::string error;  // empty: no failure
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool done = false;  // the body ended
  bool reusable = false;
};

// Feeds `bytes` as a connection would deliver them, cut at `cuts`, then the peer's
// close when `eof`.
Outcome read_answer(const std::string& bytes, const std::vector<std::size_t>& cuts, bool head_request, bool eof) {
  // head_request tells the reader the request was HEAD, so the answer carries no body whatever its
  // length header says.
  ResponseReader reader(head_request);
  Outcome out;
  // Bytes delivered but not yet consumed; whatever a call leaves unused is joined with the next
  // slice.
  std::string unread;
  bool head_done = false;
  auto fail = [&] {
    out.error = reader.error();
    return out;
  };
  std::size_t from = 0;
  // The last end is the full length, so cuts {5} on 20 bytes give slices [0,5) and [5,20), and no
  // cuts give one slice.
  std::vector<std::size_t> ends = cuts;
  ends.push_back(bytes.size());
  for (std::size_t end : ends) {
    unread += bytes.substr(from, end - from);
    from = end;
    std::size_t used = 0;
    if (!head_done) {
      // used counts the bytes consumed from the front of unread; only those are erased.
      const Progress p = reader.read_head(unread, used);
      unread.erase(0, used);
      if (p == Progress::Failed) return fail();
      // More waits for the next slice; the body is not read until the head is done.
      if (p == Progress::More) continue;
      head_done = true;
      out.status = reader.status();
      for (const auto& h : reader.headers()) out.headers.emplace_back(h.name, h.value);
    }
    // Called even when nothing follows the head, so a bodiless answer like 204 or a HEAD answer
    // can report Done within the same slice.
    const Progress p = reader.read_body(unread, used, out.body);
    unread.erase(0, used);
    if (p == Progress::Failed) return fail();
    // Bytes after the end are offered too, as the next read would bring them.
    out.done = p == Progress::Done;
  }
  // A close is offered only before the body ended; for a body that runs until close, read_eof is
  // what ends it, and Failed means it ended too early.
  if (!out.done && eof) {
    if (reader.read_eof() == Progress::Failed) return fail();
    out.done = true;
  }
  out.reusable = reader.reusable();
  return out;
}

// For an expected failure only the error text is compared.
Outcome failure(std::string error) {
  Outcome o;
  o.error = std::move(error);
  return o;
}

struct ReaderCase {
  const char* name;
  std::string bytes;
  bool head_request;
  bool eof;  // the peer closes after the bytes
  Outcome expected;
};

class ResponseReaderTest : public ::testing::TestWithParam<ReaderCase> {};

// Whatever way the bytes are cut, the answer read is the same.
TEST_P(ResponseReaderTest, ReadsTheSameAnswerHoweverTheBytesAreCut) {
  const ReaderCase& c = GetParam();
  // Errors must match in every reading; the other fields are compared only where no error is
  // expected.
  auto check = [&](const std::vector<std::size_t>& cuts, const std::string& how) {
    const Outcome got = read_answer(c.bytes, cuts, c.head_request, c.eof);
    const Outcome& want = c.expected;
    EXPECT_EQ(got.error, want.error) << how;
    if (!want.error.empty()) return;
    EXPECT_EQ(got.status, want.status) << how;
    EXPECT_EQ(got.headers, want.headers) << how;
    EXPECT_EQ(got.body, want.body) << how;
    EXPECT_EQ(got.done, want.done) << how;
    EXPECT_EQ(got.reusable, want.reusable) << how;
  };
  check({}, "whole");
  // One cut at every inner position, so a boundary falls once inside each token: the status line,
  // a header name, a line end, a chunk size.
  for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) check({cut}, "cut at " + std::to_string(cut));
  std::vector<std::size_t> every;
  // Cutting at every position hands each read call one new byte at a time.
  for (std::size_t i = 1; i < c.bytes.size(); ++i) every.push_back(i);
  check(every, "byte by byte");
}

// The status line alone, so each case adds its own headers and the blank line that ends the head.
const std::string kOk = "HTTP/1.1 200 OK\r\n";

// Chunk extensions and trailers stay out of the body; a Transfer-Encoding without chunked, even
// beside a Content-Length, reads until close. The connection is not reused after a close-delimited
// body, HTTP/1.0 without keep-alive, Connection: close, or bytes beyond the answer's end. A NUL, a
// non-HTTP or HTTP/2 status line, conflicting or non-numeric lengths, bad chunk framing and a
// close before the end are each refused with their own message.
INSTANTIATE_TEST_SUITE_P(
    Answers, ResponseReaderTest,
    ::testing::Values(
        ReaderCase{"content_length",
                   kOk + "Content-Length: 5\r\nX-A:  b \r\n\r\nhello",
                   false,
                   false,
                   {"", 200, {{"content-length", "5"}, {"x-a", "b"}}, "hello", true, true}},
        ReaderCase{"chunked_with_extensions_and_trailers",
                   kOk + "Transfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n",
                   false,
                   false,
                   {"", 200, {{"transfer-encoding", "chunked"}}, "hello0123456789", true, true}},
        ReaderCase{"chunked_with_bare_line_feeds",
                   "HTTP/1.1 200 OK\nTransfer-Encoding: gzip, chunked\n\n3\nabc\n0\n\n",
                   false,
                   false,
                   {"", 200, {{"transfer-encoding", "gzip, chunked"}}, "abc", true, true}},
        ReaderCase{"until_close", kOk + "\r\nab\r\nc", false, true, {"", 200, {}, "ab\r\nc", true, false}},
        ReaderCase{"coding_without_chunked_runs_until_close",
                   kOk + "Transfer-Encoding: gzip\r\nContent-Length: 1\r\n\r\nxyz",
                   false,
                   true,
                   {"", 200, {{"transfer-encoding", "gzip"}, {"content-length", "1"}}, "xyz", true, false}},
        ReaderCase{"interim_answers_are_skipped",
                   "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n" + kOk +
                       "Content-Length: 2\r\n\r\nok",
                   false,
                   false,
                   {"", 200, {{"content-length", "2"}}, "ok", true, true}},
        ReaderCase{"head_answer_has_no_body",
                   kOk + "Content-Length: 5000\r\n\r\n",
                   true,
                   false,
                   {"", 200, {{"content-length", "5000"}}, "", true, true}},
        ReaderCase{"no_content_has_no_body", "HTTP/1.1 204 No Content\r\n\r\n", false, false, {"", 204, {}, "", true, true}},
        ReaderCase{"http10_closes_unless_kept_alive",
                   "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx",
                   false,
                   false,
                   {"", 200, {{"content-length", "1"}}, "x", true, false}},
        ReaderCase{"http10_kept_alive",
                   "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx",
                   false,
                   false,
                   {"", 200, {{"connection", "Keep-Alive"}, {"content-length", "1"}}, "x", true, true}},
        ReaderCase{"connection_close",
                   kOk + "Connection: close\r\nContent-Length: 1\r\n\r\nx",
                   false,
                   false,
                   {"", 200, {{"connection", "close"}, {"content-length", "1"}}, "x", true, false}},
        ReaderCase{"bytes_after_the_answer_spoil_the_connection",
                   kOk + "Content-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n",
                   false,
                   false,
                   {"", 200, {{"content-length", "2"}}, "ok", true, false}},
        // Fields the proxy refuses to relay still reach it, as curl hands them over.
        ReaderCase{"odd_fields_are_kept",
                   kOk + "x@y: 1\r\nX-Cr: a\rb\r\nno colon\r\nContent-Length: 0\r\n\r\n",
                   false,
                   false,
                   {"", 200, {{"x@y", "1"}, {"x-cr", "a\rb"}, {"content-length", "0"}}, "", true, true}},
        ReaderCase{"nul_in_the_head", kOk + std::string("X: a\0b\r\n\r\n", 10), false, false, failure("Nul byte in header")},
        ReaderCase{"not_http", "SSH-2.0-OpenSSH\r\n\r\n", false, false, failure("Invalid status line")},
        ReaderCase{"http2_status_line", "HTTP/2 200\r\n\r\n", false, false, failure("Unsupported HTTP version in response")},
        ReaderCase{"conflicting_lengths",
                   kOk + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nxx",
                   false,
                   false,
                   failure("Conflicting Content-Length values")},
        ReaderCase{"length_not_a_number", kOk + "Content-Length: 1x\r\n\r\nx", false, false,
                   failure("Invalid Content-Length value: 1x")},
        ReaderCase{"chunk_size_not_hex",
                   kOk + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
                   false,
                   false,
                   failure("Illegal or missing hexadecimal sequence in chunked-encoding")},
        ReaderCase{"chunk_without_its_line_end",
                   kOk + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n",
                   false,
                   false,
                   failure("Malformed encoding found in chunked-encoding")},
        ReaderCase{"closed_within_the_length", kOk + "Content-Length: 5\r\n\r\nhe", false, true,
                   failure("transfer closed with 3 bytes remaining to read")},
        ReaderCase{"closed_within_a_chunk",
                   kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nhe",
                   false,
                   true,
                   failure("transfer closed with outstanding read data remaining")},
        ReaderCase{"closed_within_the_head", kOk + "Content-Le", false, true,
                   failure("connection closed before the end of the response head")},
        ReaderCase{"closed_before_any_byte", "", false, true, failure("Empty reply from server")}),
    testing_support::CaseName());

TEST(ResponseReader, HeadBeyondCurlsBoundsIsRefused) {
  // kMaxLine value bytes plus the name and line end already exceed the line bound.
  const std::string line = "X-Big: " + std::string(ResponseReader::kMaxLine, 'v') + "\r\n";
  EXPECT_EQ(read_answer(kOk + line + "\r\n", {}, false, false).error, "response head too large");
  // Many fields within the line bound, over the head bound together.
  std::string fields;
  // Six fields of 60000 value bytes each: every line stays under the line bound while the six
  // together pass the head bound.
  for (int i = 0; i < 6; ++i) fields += "X-" + std::to_string(i) + ": " + std::string(60000, 'v') + "\r\n";
  EXPECT_EQ(read_answer(kOk + fields + "\r\n", {}, false, false).error, "response head too large");
  // Five such fields pass, as they do through curl.
  fields.resize(fields.size() / 6 * 5);
  EXPECT_EQ(read_answer(kOk + fields + "Content-Length: 0\r\n\r\n", {}, false, false).error, "");
  // An unfinished line is bounded as well, before its end comes.
  ResponseReader reader;
  std::size_t used = 0;
  // read_head gets no line end at all, so the refusal comes from the bytes held so far rather than
  // from a finished line.
  EXPECT_EQ(reader.read_head(kOk + "X: " + std::string(ResponseReader::kMaxLine, 'v'), used), Progress::Failed);
}

}  // namespace
