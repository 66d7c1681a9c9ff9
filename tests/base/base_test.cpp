/*
 * Tests the base library: path cleaning, relative paths, host:port splitting and symlink
 * resolution, the JSON wire and file encoders, UTF-8 repair and case folding, HTML escaping and
 * string helpers, RFC 3339 formatting, base64url, random ids and digests, atomic file writes, and
 * Context cancellation. The wire encoder is checked against referenceWire, which rebuilds the
 * expected bytes from the JSON library's own output. It is tried on fixed strings, on
 * pseudo-random ones, and on long runs with one special byte moved through them. The Context tests
 * cover propagation, deadlines, late registration, and how dropping a CancelRegistration waits for
 * a callback that is already running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"
#include "testing/temp_dir.h"

namespace corvane::base {
namespace {

TEST(Path, Clean) {
  // Cleaning removes empty and '.' parts and resolves '..' lexically. Above the root, '..' is
  // dropped ('/../a' gives '/a'), but in a relative path it is kept ('a/../../b' gives '../b'). An
  // empty result becomes '.'.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/./b/.", "a/b"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"/a/b/../../..", "/"},
      {"./", "."},
      {"a/..", "."},
      {"/a/b/c/../d", "/a/b/d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(Path, RelAndNames) {
  // RelPath needs both paths to be of the same kind, so a relative target against an absolute base
  // fails. JoinPath cleans its result, so '/a' joined with '../b' is '/b'.
  EXPECT_EQ(*RelPath("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(*RelPath("/a/b", "/a/x"), "../x");
  EXPECT_EQ(*RelPath("/a", "/a/"), ".");
  EXPECT_FALSE(RelPath("/a", "b").ok());
  EXPECT_EQ(DirName("/a/b/c"), "/a/b");
  EXPECT_EQ(DirName("c"), ".");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(JoinPath("/a", "../b"), "/b");
}

TEST(Path, SplitHostPort) {
  // A port needs a colon, and an IPv6 host must be bracketed ('::1:80' fails). The closing bracket
  // must be followed directly by the colon, while an empty host or an empty port is accepted.
  const struct {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:18927", true, "127.0.0.1", "18927"},
      {"[::1]:80", true, "::1", "80"},
      {":8080", true, "", "8080"},
      {"localhost:", true, "localhost", ""},
      {"localhost", false, "", ""},
      {"::1:80", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]x:80", false, "", ""},
      {"a]:80", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
  // JoinHostPort puts brackets back around an IPv6 host such as ::1.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
}

TEST(Path, ResolvePathAgreesWithRealpath) {
  testing::TempDir tmp;
  tmp.Write("dir/file.txt", "x");
  char* real_tmp = ::realpath(tmp.path().c_str(), nullptr);  // /tmp may itself be a link
  const std::string real = real_tmp;
  std::free(real_tmp);
  // The links are made inside the resolved folder: one to a directory, one relative link to a
  // sibling file, one dangling link and one that points at itself.
  std::filesystem::create_symlink(real + "/dir", real + "/link_dir");
  std::filesystem::create_symlink("file.txt", real + "/dir/link_file");
  std::filesystem::create_symlink(real + "/missing", real + "/dangling");
  std::filesystem::create_symlink(real + "/loop", real + "/loop");
  // The system realpath is the reference for each case, failures included: a file used as a
  // folder, a missing path, the dangling link and the loop. The last case goes through the
  // unresolved temporary path.
  const std::string cases[] = {"/",
                               real,
                               real + "/dir",
                               real + "/dir/file.txt",
                               real + "/link_dir/file.txt",
                               real + "/dir/link_file",
                               real + "/dir/./file.txt",
                               real + "/dir//file.txt",
                               real + "/link_dir/../dir/file.txt",
                               real + "/dir/file.txt/",
                               real + "/dir/file.txt/x",
                               real + "/missing",
                               real + "/dangling",
                               real + "/loop",
                               real + "/dir/",
                               tmp.path() + "/dir"};
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    char* expected = ::realpath(path.c_str(), nullptr);
    // errno is read at once, before free or any other call can change it.
    int expected_errno = errno;
    auto resolved = ResolvePath(path);
    if (expected == nullptr) {
      ASSERT_FALSE(resolved.ok()) << *resolved;
      EXPECT_EQ(resolved.error().sys_errno(), expected_errno);
    } else {
      ASSERT_TRUE(resolved.ok()) << resolved.error().message();
      EXPECT_EQ(*resolved, expected);
      std::free(expected);
    }
  }
}

TEST(Json, WireFormEscapesAndRepairs) {
  Json j = {{"b", "<a href=\"x\">&</a>"}, {"a", std::string("bad\xff\xfe") + "\xE2\x80\xA8"}};
  EXPECT_EQ(EncodeWire(j),
            "{\"a\":\"bad\xEF\xBF\xBD\xEF\xBF\xBD\\u2028\",\"b\":\"\\u003ca "
            "href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\"}");
  OrderedJson o;
  o["z"] = 1;
  o["a"] = OrderedJson::array();
  // OrderedJson keeps insertion order, and EncodeFile indents by two spaces and puts a space after
  // each colon.
  EXPECT_EQ(EncodeWire(o), "{\"z\":1,\"a\":[]}");
  EXPECT_EQ(EncodeFile(o), "{\n  \"z\": 1,\n  \"a\": []\n}");
  EXPECT_FALSE(ParseJson("{").ok());
}

// The library's compact text with the HTML-sensitive characters escaped afterwards: what the
// wire form must equal byte for byte, however it is produced.
template <typename J>
std::string referenceWire(const J& value) {
  // This is a compact dump (indent -1) with no forced ASCII escaping and with invalid UTF-8
  // replaced. As a result, only the five escapes below differ from the library's text.
  std::string text = value.dump(-1, ' ', false, J::error_handler_t::replace);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<')
      out += "\\u003c";
    else if (text[i] == '>')
      out += "\\u003e";
    else if (text[i] == '&')
      out += "\\u0026";
    else if (text.compare(i, 3, "\xE2\x80\xA8") == 0)
      out += "\\u2028", i += 2;
    else if (text.compare(i, 3, "\xE2\x80\xA9") == 0)
      out += "\\u2029", i += 2;
    else
      out += text[i];
  }
  return out;
}

TEST(Json, WireFormMatchesTheLibraryForAnyBytes) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  // Besides empty text, plain text and every control byte, the list holds malformed and truncated
  // sequences, so replacement must match the library byte for byte. The last string places
  // specials between plain runs of uneven length.
  const std::string strings[] = {"",
                                 "plain",
                                 controls,
                                 "\x7f/\"\\",
                                 "<>&",
                                 "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA",
                                 "\xE2\x80",
                                 "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",  // é 中 😀
                                 "\xC0\x80",
                                 "\xC1\xBF",
                                 "\xE0\x80\xAF",
                                 "\xED\xA0\x80",
                                 "\xF0\x8F\xBF\xBF",
                                 "\xF4\x90\x80\x80",
                                 "\xF5\x80\x80\x80",
                                 "\xFF",
                                 "a\xC3",
                                 "\xE4\xB8",
                                 "\x80x",
                                 "\xF0\x9F\x98",
                                 std::string(20, 'a') + "<" + std::string(13, 'b') +
                                     "\xE2\x80\xA8" + std::string(9, 'c') + "\xC3\xA9" +
                                     std::string(16, 'd') + "\n"};
  for (const std::string& text : strings) {
    SCOPED_TRACE(::testing::PrintToString(text));
    // The text is used as a value, as a key and inside an array, so every position where a string
    // gets encoded is compared.
    Json value = {{"k", text}, {text, {text, 1.5, -3, true, nullptr}}};
    EXPECT_EQ(EncodeWire(value), referenceWire(value));
    // 1e300 checks that a very large number is formatted exactly as the library does it.
    OrderedJson ordered = {{"z", text}, {"a", 1e300}};
    EXPECT_EQ(EncodeWire(ordered), referenceWire(ordered));
  }
  // Random bytes, weighted towards the ones that matter.
  const char alphabet[] =
      "abcdefghijklmnopqrstuvwxyz<>&\"\\\n\x01\x7f\x80\xA8\xA9\xBF\xC2\xC3\xE0\xE2\xED\xF0\xF4\xFF";
  // A fixed seed and a linear congruential step make the 3000 texts the same on every run. The
  // uint32_t arithmetic wraps, and the lengths cycle from 0 to 39.
  uint32_t seed = 12345;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int n = round % 40; n > 0; --n) {
      seed = seed * 1103515245 + 12345;
      // The upper bits of the state choose the byte, and sizeof minus one leaves out the
      // terminating NUL of the alphabet.
      text += alphabet[(seed >> 16) % (sizeof alphabet - 1)];
    }
    Json value = {{"s", text}};
    ASSERT_EQ(EncodeWire(value), referenceWire(value)) << ::testing::PrintToString(text);
  }
  // Long plain runs, which are skipped a block at a time, with one byte that needs a look at
  // every place in and around the blocks.
  for (std::string_view special : {"\x01", "\x1f", "\x7f", "\"", "\\", "<", ">", "&", "\xC3\xA9",
                                   "\xE2\x80\xA8", "\xFF"}) {
    // Each special replaces one byte of a run of 1 to 48 x's, at every position. That way it lands
    // before, inside and after each block the encoder skips.
    for (size_t length = 1; length <= 48; ++length) {
      for (size_t at = 0; at < length; ++at) {
        std::string text(length, 'x');
        text.replace(at, 1, special);
        Json value = {{"s", text}};
        ASSERT_EQ(EncodeWire(value), referenceWire(value)) << ::testing::PrintToString(text);
      }
    }
  }
}

TEST(Utf8, RepairAndRunes) {
  // RepairUTF8 replaces each bad byte separately, while ToValidUTF8 replaces a run of bad bytes
  // once. So two bad bytes in a row give one replacement in the second call.
  EXPECT_EQ(RepairUTF8("a\xff\xfe"
                       "b"),
            "a\uFFFD\uFFFD"
            "b");
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b\xc0"),
            "a\uFFFD"
            "b\uFFFD");
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(ValidUTF8("\xc0\xaf"));      // overlong
  EXPECT_TRUE(ValidUTF8("日本語"));
  // Counting and truncation work in code points, not bytes.
  EXPECT_EQ(RuneCount("日本x"), 3u);
  EXPECT_EQ(TruncateRunes("日本x", 2), "日本");
  // Lowering leaves an invalid byte unchanged.
  EXPECT_EQ(ToLowerUnicode("ÄBC Σ\xff"), "äbc σ\xff");
  // Simple mappings may change the byte length: the Kelvin sign becomes an ASCII k, dotted
  // capital I a plain i.
  std::string reused = "kept:";
  AppendLowerUnicode(reused, "\u212A\u0130ZÉ");
  EXPECT_EQ(reused, "kept:kiz\u00e9");
  // Every ASCII byte, at every offset from a non-ASCII character (ASCII goes in whole words).
  std::string ascii, expected;
  for (int c = 0; c < 0x80; ++c) {
    ascii += static_cast<char>(c);
    // The expected text lowers only A to Z, by adding 32.
    expected += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  for (size_t cut = 0; cut <= 9; ++cut) {
    // The trailing @, [, ` and { sit just outside the letter ranges and must stay unchanged, next
    // to an invalid byte.
    std::string text = ascii.substr(0, cut) + "Ä" + ascii + "\xff@[`{";
    EXPECT_EQ(ToLowerUnicode(text), expected.substr(0, cut) + "ä" + expected + "\xff@[`{") << cut;
  }
}

TEST(Strings, EscapeHTML) {
  // Quotes become numeric references. The second case shows that a NUL and an invalid byte both
  // become the replacement character, and the third that non-ASCII text passes through.
  EXPECT_EQ(base::EscapeHTML(R"x(<img src=x onerror="a('b')">&)x"),
            "&lt;img src=x onerror=&#34;a(&#39;b&#39;)&#34;&gt;&amp;");
  EXPECT_EQ(base::EscapeHTML(std::string_view("a\0b\xff", 4)),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(base::EscapeHTML("名字"), "名字");
}

TEST(Strings, TrimQuoteFields) {
  // TrimSpace also strips Unicode spaces, such as the ideographic space and the no-break space.
  EXPECT_EQ(TrimSpace("\u3000 a b\t\u00a0"), "a b");
  EXPECT_TRUE(IsBlank(" \t\n"));
  // Quote escapes quotes, backslashes and newlines with a backslash, and writes other control
  // bytes as \x with two hex digits.
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  // Fields splits on runs of spaces and drops the leading and trailing ones.
  auto f = Fields("  Bearer   tok ");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1], "tok");
  EXPECT_TRUE(EqualFoldASCII("BeArEr", "bearer"));
}

TEST(Time, RFC3339) {
  using namespace std::chrono;
  // The fraction .120000000 is printed with its trailing zeros dropped. A zero fraction drops the
  // dot as well.
  SystemTime t = SystemTime(seconds(1735787045)) + nanoseconds(120000000);
  EXPECT_EQ(FormatRFC3339(t, Zone::kUTC, Fraction::kNano), "2025-01-02T03:04:05.12Z");
  EXPECT_EQ(FormatRFC3339(t, Zone::kUTC, Fraction::kNone), "2025-01-02T03:04:05Z");
  EXPECT_EQ(FormatRFC3339(SystemTime(seconds(1735787045)), Zone::kUTC, Fraction::kNano),
            "2025-01-02T03:04:05Z");
}

TEST(Crypto, Base64URLRoundTripAndRejects) {
  // Lengths 0 to 4 cover each remainder modulo three, so every padding case is exercised.
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\xfe\xfd\x00\x01"}) {
    EXPECT_EQ(*Base64URLDecode(Base64URLEncode(s)), s);
  }
  // The URL alphabet uses '-' and '_' and omits padding.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  // Padding, characters outside the URL alphabet, and tails that cannot form whole bytes must all
  // be rejected.
  for (const char* bad : {"YQ==", "a+b/", "YR", "Y", "!!!!"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64URLDecode(bad).ok());
  }
}

TEST(Crypto, RandomDigestCompare) {
  auto hex = RandomHex(24);
  ASSERT_TRUE(hex.ok());
  // There are two hex digits per random byte, so 24 bytes give 48.
  EXPECT_EQ(hex->size(), 48u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto id = RandomBase32Id();
  EXPECT_EQ(id->size(), 26u);
  EXPECT_EQ(id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  auto d = Sha256("abc");
  EXPECT_EQ(HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(ConstantTimeEqual("token", "token"));
  // A different last byte and a longer input must both compare unequal.
  EXPECT_FALSE(ConstantTimeEqual("token", "tokem"));
  EXPECT_FALSE(ConstantTimeEqual("token", "token2"));
}

TEST(File, AtomicWriteLeavesNoTemporaries) {
  testing::TempDir dir;
  std::string path = dir / "cfg.json";
  ASSERT_TRUE(WriteFileAtomic(path, "one", 0600, ".cfg-").ok());
  ASSERT_TRUE(WriteFileAtomic(path, "two", 0600, ".cfg-").ok());
  EXPECT_EQ(*ReadFile(path), "two");
  size_t entries = 0;
  // Every directory entry is counted, so a total of 1 means the two writes left no temporary file
  // beside cfg.json.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += !e.path().empty();
  EXPECT_EQ(entries, 1u);
  // A missing folder fails with the system's text and leaves nothing behind.
  auto bad = WriteFileAtomic(dir / "missing/cfg.json", "x", 0600, ".cfg-");
  ASSERT_FALSE(bad.ok());
  // The message carries the system's text for a missing folder.
  EXPECT_NE(bad.error().message().find("No such file"), std::string::npos);
  // MakeDirs creates all the missing parents as well.
  ASSERT_TRUE(MakeDirs(dir / "x/y/z", 0700).ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "x/y/z"));
}

}  // namespace
}  // namespace corvane::base

#include "base/context.h"

namespace corvane::base {
namespace {

TEST(Context, CancelPropagatesDownNotUp) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  int fired = 0;
  // The callback stays registered while reg lives, so cancel_child runs it exactly once.
  auto reg = child.OnCancel([&] { ++fired; });
  cancel_child();
  EXPECT_TRUE(child.Done());
  // Cancelling a child leaves its parent running.
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(fired, 1);
  auto [child2, cancel2] = Context::WithCancel(parent);
  // Cancelling the parent also reaches a child made after the first child was cancelled.
  cancel_parent();
  EXPECT_TRUE(child2.Done());
  EXPECT_EQ(child2.Err().message(), "context canceled");
  int late = 0;
  auto late_reg = child2.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on a done context runs at once";
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlinesAndUnregistration) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(30));
  int fired = 0;
  {
    // The registration is dropped at the end of this block, before the 30 ms timeout fires.
    auto reg = ctx.OnCancel([&] { ++fired; });
  }
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(ctx.DeadlineExceeded());
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  EXPECT_EQ(fired, 0) << "a dropped registration never runs";
  auto [child, cancel_child] = Context::WithCancel(ctx);
  EXPECT_TRUE(child.DeadlineExceeded()) << "a child of an expired context is expired";
  // With a one-hour timeout, WaitFor returns false after 5 ms. After an explicit cancel the
  // context is done but not expired, because cancellation and deadline are reported apart.
  auto [later, c2] = Context::WithTimeout(Context::Background(), std::chrono::hours(1));
  EXPECT_FALSE(later.WaitFor(std::chrono::milliseconds(5)));
  c2();
  EXPECT_FALSE(later.DeadlineExceeded());
}

}  // namespace
}  // namespace corvane::base

namespace corvane::base {
namespace {

TEST(Context, DroppingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> entered{false}, finished{false};
  // The callback sleeps 100 ms so that the reset below happens while it is still running on the
  // canceller thread.
  auto reg = std::make_unique<CancelRegistration>(ctx.OnCancel([&] {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  }));
  // cancel is a structured binding, so it is captured through a named reference.
  std::thread canceller([&cancel = cancel] { cancel(); });
  while (!entered) std::this_thread::yield();
  // Dropping the registration must block until the callback returns, so finished is already true
  // afterwards.
  reg.reset();
  EXPECT_TRUE(finished) << "the registration outlived its running callback";
  canceller.join();
  // A callback may drop its own registration without waiting for itself.
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  CancelRegistration self;
  // The callback resets the registration that owns it, and cancel2 must return rather than wait on
  // itself.
  self = ctx2.OnCancel([&self] { self.Reset(); });
  cancel2();
}

}  // namespace
}  // namespace corvane::base
