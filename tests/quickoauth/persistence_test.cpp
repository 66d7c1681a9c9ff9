/*
 * Tests a server opened by NewPersistentForProvider, whose state lives in
 * "oauth-state-<provider>.json" in a temporary data directory. That file is outer JSON with a
 * version and a "dpapi" string holding the secretstore-protected inner document. The fixture opens
 * servers on that directory, decrypts the file for inspection, and plants hand-built files to
 * reach load refusals. The tests cover when the file is written and with what mode and content,
 * how a failed save undoes the change and answers 500, which files a load refuses, and that
 * snapshot and restore round-trip byte for byte. A final test checks the time text used inside the
 * document.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "oauth_testing.h"
#include "secretstore/secretstore.h"
#include "testing/temp_dir.h"

namespace corvane::quickoauth::testing {
namespace {

using corvane::testing::ReadAll;
using corvane::testing::TempDir;

class PersistenceTest : public Fixture {
 protected:
  // Any failure to open, from an unsupported provider to a bad file, comes back as the Result's
  // error.
  base::Result<std::unique_ptr<Server>> Open(std::string provider = "quick") {
    return NewPersistentForProvider([this] { return Resource(); }, provider, data_.path(),
                                    [this] { return now_; });
  }
  // Records a test failure and returns null when opening fails.
  std::unique_ptr<Server> MustOpen(std::string provider = "quick") {
    auto s = Open(provider);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }
  // The file name depends on the provider, so each provider keeps its own state in the same
  // directory.
  std::string StateFile(std::string provider = "quick") const {
    return data_ / ("oauth-state-" + provider + ".json");
  }
  // The protected state document, opened.
  std::string Decrypted(std::string provider = "quick") const {
    // The outer JSON's "dpapi" string is given to secretstore::Unprotect; "" is returned when that
    // fails.
    auto outer = base::ParseJson(ReadAll(StateFile(provider)));
    EXPECT_TRUE(outer.ok());
    auto plain = secretstore::Unprotect((*outer)["dpapi"].get<std::string>());
    EXPECT_TRUE(plain.ok());
    return plain.ok() ? *plain : "";
  }
  // Plants file_content as the provider's state file, then opens. Returns "" on success, else the
  // error message that LoadRefusals compares.
  std::string OpenError(const std::string& file_content, std::string provider = "quick") {
    data_.Write("oauth-state-" + provider + ".json", file_content);
    auto s = Open(provider);
    return s.ok() ? "" : s.error().message();
  }
  // Builds a state file the loader can open: outer version 1 with the Protect result in "dpapi",
  // the inverse of Decrypted.
  static std::string Sealed(const std::string& document) {
    return base::EncodeWire(base::Json{{"version", 1}, {"dpapi", *secretstore::Protect(document)}});
  }
  // The smallest inner document: version 1, the provider, and six empty maps in the order the
  // server writes them. extra is spliced in before the closing brace.
  static std::string Document(std::string provider, std::string extra = "") {
    std::string doc =
        R"({"version":1,"provider":")" + provider +
        R"(","clients":{},"grants":{},"codes":{},"access":{},"refresh":{},"revoked":{})";
    return doc + extra + "}";
  }
  // A save that failed must leave no entry whose name starts with ".oauth-state-" in the
  // directory.
  bool NoTempFiles() const {
    for (const auto& e : std::filesystem::directory_iterator(data_.path())) {
      if (e.path().filename().string().rfind(".oauth-state-", 0) == 0) return false;
    }
    return true;
  }

  TempDir data_;
};

TEST_F(PersistenceTest, ApprovedClientSurvivesRestartWhileTheURLStays) {
  auto server = MustOpen();
  // Opening an empty directory creates nothing; the first state change writes the file.
  EXPECT_FALSE(std::filesystem::exists(StateFile())) << "no file until the first change";
  Client c = RegisterClient("client_secret_post", "Saved", server.get());
  ASSERT_TRUE(std::filesystem::exists(StateFile()));
  struct stat st;
  // Registration is that first change, and the file it creates must be readable and writable by
  // its owner only (0600).
  ASSERT_EQ(stat(StateFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string code = ApprovedCode(c, server.get());
  // The client uses client_secret_post, so its secret is sent in the form; Token adds client_id.
  auto post = [&](const std::string& form) {
    return Token(form + "&client_secret=" + c.secret, c, "/oauth/token", server.get());
  };
  Answer tokens = post(FormOf({{"grant_type", "authorization_code"},
                               {"code", code},
                               {"redirect_uri", kRedirect},
                               {"code_verifier", kVerifier}}));
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  std::string refresh_token = tokens.json()["refresh_token"];
  std::string access_token = tokens.json()["access_token"];

  // Nothing secret is stored in clear, not even inside the protected document.
  std::string file = ReadAll(StateFile());
  std::string doc = Decrypted();
  // None of the four secrets may appear in the file or in the decrypted document. The refresh
  // token is findable only as its digest; the client id is not secret and is stored as is.
  for (const std::string& secret : {c.secret, code, refresh_token, access_token}) {
    EXPECT_EQ(file.find(secret), std::string::npos);
    EXPECT_EQ(doc.find(secret), std::string::npos);
  }
  EXPECT_NE(doc.find(internal::digest(refresh_token)), std::string::npos);
  EXPECT_NE(doc.find(c.id), std::string::npos);
  // The inner document starts with version, provider and clients in that order; a fixed key order
  // is what lets equal states give equal bytes.
  EXPECT_EQ(doc.rfind(R"({"version":1,"provider":"quick","clients":{)", 0), 0u) << doc;

  // Equal states serialise to equal bytes, through a save and a load.
  server.reset();
  // The reloaded server's snapshot must equal the decrypted bytes the first server wrote.
  server = MustOpen();
  EXPECT_EQ(State(*server).snapshot(), doc);
  // Moved into server_ so helpers that default to server_ talk to the reloaded server.
  server_ = std::move(server);
  Answer refreshed = Token(FormOf({{"grant_type", "refresh_token"},
                                   {"refresh_token", refresh_token},
                                   {"client_secret", c.secret}}),
                           c);
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(Bearer("Bearer " + access_token).status, 0);

  // A new public host discards the old state at the next request.
  SetResource("https://new-host.trycloudflare.com/" + std::string(kSecretPath));
  server_.reset();
  server_ = MustOpen();
  http::Headers host;
  host.Set("Host", "new-host.trycloudflare.com");
  // Resource() now names new-host while this request still carries the default Host kHost, so it
  // is refused with 421 and the old refresh token is never tried.
  Answer gone =
      Token(FormOf({{"grant_type", "refresh_token"},
                    {"refresh_token", refreshed.json()["refresh_token"].get<std::string>()},
                    {"client_secret", c.secret}}),
            c);
  EXPECT_EQ(gone.status, 421);
  // This request carries the new host, gets 200, and afterwards the state holds no clients from
  // before.
  Answer md = Send({.target = "/.well-known/oauth-authorization-server", .header = host});
  EXPECT_EQ(md.status, 200);
  EXPECT_TRUE(State().clients.empty());
}

TEST_F(PersistenceTest, UnchangedStateIsNotWritten) {
  server_ = MustOpen();
  Client c = RegisterClient("client_secret_basic");
  const std::string before = ReadAll(StateFile());
  // The inode is recorded because a replaced file would have a new one even if its bytes were
  // equal.
  struct stat st_before;
  ASSERT_EQ(stat(StateFile().c_str(), &st_before), 0);

  // A metadata read, a revocation refused for a wrong secret, and an unknown request id change no
  // state, so none of them may touch the file.
  EXPECT_EQ(Send({.target = "/.well-known/oauth-authorization-server"}).status, 200);
  Answer refused = Token(FormOf({{"token", "x"}, {"client_secret", "wrong"}}), c, "/oauth/revoke");
  EXPECT_EQ(refused.error(), "invalid_client");
  EXPECT_EQ(Send({.target = "/oauth/authorize?request=NOPE"}).status, 400);

  struct stat st_after;
  ASSERT_EQ(stat(StateFile().c_str(), &st_after), 0);
  EXPECT_EQ(st_after.st_ino, st_before.st_ino) << "the file was replaced";
  EXPECT_EQ(ReadAll(StateFile()), before);
}

TEST_F(PersistenceTest, FailedSaveRollsBackAndAnswers500) {
  server_ = MustOpen();
  Client c = RegisterClient();
  std::string id = StartAuthorization(c);
  // A directory in the state file's place makes every replacement fail, for any user.
  std::filesystem::remove(StateFile());
  std::filesystem::create_directory(StateFile());

  // Copied so the client count can be compared after the failed registration.
  auto clients_before = State().clients;
  Answer a = Register({{"redirect_uris", {kRedirect}}, {"token_endpoint_auth_method", "none"}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.error(), "oauth_state_storage_unavailable");
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(State().clients.size(), clients_before.size()) << "the client was not kept";
  EXPECT_TRUE(NoTempFiles());

  // A new authorisation request would add a grant. Its save fails, so it gets 500 without a
  // Location, and only the grant from StartAuthorization remains.
  Answer start = Send({.target = AuthorizeTarget(c)});
  EXPECT_EQ(start.status, 500);
  EXPECT_TRUE(start.header.Get("Location").empty());
  EXPECT_EQ(State().grants.size(), 1u);

  // An approval also needs a save. When that fails, Decide returns this message and the request
  // stays pending.
  EXPECT_EQ(server_->Decide(id, true).error().message(),
            "保存 OAuth 授权失败，请检查本机数据目录权限");
  ASSERT_EQ(server_->Pending().size(), 1u) << "the decision was undone";

  // Reads still work and write nothing.
  EXPECT_EQ(Send({.target = "/.well-known/oauth-protected-resource"}).status, 200);

  // With the directory gone the path is free again, so the same approval saves and creates the
  // file.
  std::filesystem::remove(StateFile());
  EXPECT_TRUE(server_->Decide(id, true).ok());
  EXPECT_TRUE(std::filesystem::exists(StateFile()));
}

TEST_F(PersistenceTest, ReadOnlyDataDirectory) {
  // Root is not bound by the directory's permission bits, so the chmod below would not make the
  // save fail.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  server_ = MustOpen();
  // 0500 leaves the directory readable and searchable but not writable, so no state file can be
  // created in it.
  ASSERT_EQ(chmod(data_.path().c_str(), 0500), 0);
  Answer a = Register({{"redirect_uris", {kRedirect}}});
  // Write permission is restored before any check, so the TempDir can be cleaned up whatever the
  // checks find.
  chmod(data_.path().c_str(), 0700);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.error(), "oauth_state_storage_unavailable");
  EXPECT_TRUE(State().clients.empty());
  EXPECT_FALSE(std::filesystem::exists(StateFile()));
}

TEST_F(PersistenceTest, RefreshReplaySavesTheRevocation) {
  server_ = MustOpen();
  Client c = RegisterClient();
  base::Json first = Exchange(c, ApprovedCode(c)).json();
  ASSERT_EQ(Refresh(c, first["refresh_token"]).status, 200);
  // The first refresh token was rotated by the previous call, so reusing it is a replay. The
  // revocation that this records must reach the file.
  ASSERT_EQ(Refresh(c, first["refresh_token"]).status, 400);
  base::Json doc = *base::ParseJson(Decrypted());
  EXPECT_EQ(doc["revoked"].size(), 1u);
  // The revoked map's single value is a time text. It parses to exactly 24 hours after now_.
  auto until = internal::parseTime(doc["revoked"].items().begin().value().get<std::string>());
  ASSERT_TRUE(until.ok());
  EXPECT_EQ(*until, now_ + 24h);
}

TEST_F(PersistenceTest, LoadRefusals) {
  // Only known providers open. "custom" and "" are refused before any file is read.
  EXPECT_EQ(Open("custom").error().message(), "不支持的 OAuth 通道");
  EXPECT_EQ(Open("").error().message(), "不支持的 OAuth 通道");

  std::string cpolar_doc = Document("cpolar");
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  // Builds 129 entries, "C0":{} through "C128":{}, one more than the 128 clients that
  // CapsOnClientsAndRequests shows to be the cap.
  std::string clients129;
  for (int i = 0; i < 129; ++i) {
    clients129 += (i ? "," : "") + std::string("\"C") + std::to_string(i) + "\":{}";
  }
  std::string too_many = Document("quick");
  // 12 is the length of "clients":{} (9 + 1 + 2), so the empty map is replaced whole. The same
  // count holds for "refresh":{} and "revoked":{}, and 13 also covers the comma before "revoked".
  too_many.replace(too_many.find(R"("clients":{})"), 12, R"("clients":{)" + clients129 + "}");
  std::string refresh_null = Document("quick");
  refresh_null.replace(refresh_null.find(R"("refresh":{})"), 12, R"("refresh":null)");
  std::string no_revoked = Document("quick");
  no_revoked.replace(no_revoked.find(R"(,"revoked":{})"), 13, "");
  std::string bad_time = Document("quick");
  bad_time.replace(bad_time.find(R"("revoked":{})"), 12, R"("revoked":{"F":"tomorrow"})");

  // Rows map to three messages: outer-file faults (not JSON, wrong or missing version, empty
  // dpapi); a dpapi value that does not unprotect; and faults seen only after decryption. For the
  // inner version row, substr(12) drops the 12 characters of {"version":1 so {"version":2 can take
  // their place.
  const Case cases[] = {
      {"not JSON", "not json", "本机 OAuth 状态文件格式无效"},
      {"version 2", R"({"version":2,"dpapi":"x"})", "本机 OAuth 状态文件格式无效"},
      {"no version", R"({"dpapi":"x"})", "本机 OAuth 状态文件格式无效"},
      {"empty dpapi", R"({"version":1,"dpapi":""})", "本机 OAuth 状态文件格式无效"},
      {"not protected", R"({"version":1,"dpapi":"AAAA"})",
       "无法解密本机 OAuth 状态，请在原设备上使用原系统用户运行程序"},
      {"other provider", Sealed(cpolar_doc), "本机 OAuth 状态内容无效"},
      {"129 clients", Sealed(too_many), "本机 OAuth 状态内容无效"},
      {"refresh null", Sealed(refresh_null), "本机 OAuth 状态内容无效"},
      {"no revoked map", Sealed(no_revoked), "本机 OAuth 状态内容无效"},
      {"bad time", Sealed(bad_time), "本机 OAuth 状态内容无效"},
      {"inner version 2", Sealed(R"({"version":2)" + Document("quick").substr(12)),
       "本机 OAuth 状态内容无效"},
      {"inner not JSON", Sealed("{"), "本机 OAuth 状态内容无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OpenError(c.content), c.error);
  }
  // A well-formed document opens for its own provider. The cpolar document opens as cpolar, so the
  // "other provider" row failed only on the mismatch.
  EXPECT_EQ(OpenError(Sealed(Document("quick"))), "");
  EXPECT_EQ(OpenError(Sealed(cpolar_doc), "cpolar"), "");

  // A directory in the file's place cannot be read as a file, giving the read message rather than
  // a format message.
  std::filesystem::remove(StateFile());
  std::filesystem::create_directory(StateFile());
  EXPECT_EQ(Open().error().message(), "本机 OAuth 状态文件无法读取或过大");
}

TEST_F(PersistenceTest, SizeLimit) {
  std::string fits = Sealed(Document("quick"));
  // Spaces go in before the final '}' so the outer JSON stays valid while the file grows to
  // exactly kMaxStateFileBytes, 8388608 bytes.
  fits.insert(fits.size() - 1, std::string(internal::kMaxStateFileBytes - fits.size(), ' '));
  ASSERT_EQ(fits.size(), 8388608u);
  EXPECT_EQ(OpenError(fits), "");
  // One byte over the limit gets the same message as an unreadable file.
  EXPECT_EQ(OpenError(fits + " "), "本机 OAuth 状态文件无法读取或过大");
}

TEST_F(PersistenceTest, SnapshotRoundTrip) {
  // A fractional second makes every stored time carry nanoseconds, so the round trip checks full
  // precision.
  now_ += std::chrono::nanoseconds(123456789);
  Client c = RegisterClient();
  base::Json t = Exchange(c, ApprovedCode(c)).json();
  // The steps leave one record of each kind: a token pair, a pending request, a denied request, an
  // approved request whose code is issued but not exchanged, and a refresh token rotated and then
  // replayed.
  StartAuthorization(c, "kept state");
  std::string id = StartAuthorization(c);
  ASSERT_TRUE(server_->Decide(id, false).ok());
  std::string code_grant = StartAuthorization(c);
  ASSERT_TRUE(server_->Decide(code_grant, true).ok());
  FinalRedirect(code_grant);
  ASSERT_EQ(Refresh(c, t["refresh_token"]).status, 200);
  ASSERT_EQ(Refresh(c, t["refresh_token"]).status, 400);

  // The snapshot is the inner document. Restoring it into a fresh server and snapshotting again
  // must give the same bytes.
  const std::string snap = State().snapshot();
  auto copy = MakeServer();
  ASSERT_TRUE(State(*copy).restore(snap).ok());
  EXPECT_EQ(State(*copy).snapshot(), snap);
  base::Json doc = *base::ParseJson(snap);
  // The counts pin each map after the steps above.
  EXPECT_EQ(doc["clients"].size(), 1u);
  EXPECT_EQ(doc["grants"].size(), 2u);
  EXPECT_EQ(doc["codes"].size(), 1u);
  EXPECT_EQ(doc["access"].size(), 2u);
  EXPECT_EQ(doc["refresh"].size(), 2u);
  EXPECT_EQ(doc["revoked"].size(), 1u);

  // A refused document leaves the server as it was.
  EXPECT_FALSE(State(*copy).restore(R"({"version":1})").ok());
  EXPECT_EQ(State(*copy).snapshot(), snap);
}

TEST(TimeText, ParsesWhatItWrites) {
  struct Case {
    const char* text;
    int64_t unix_nanos;
  };
  // Every row is the instant 1'800'000'000 s after the epoch, written in UTC, with a fraction, or
  // with an offset. 16:00+08:00 and 03:30-04:30 both land on 08:00Z, and the +08:00 row adds 1 ns.
  const Case cases[] = {
      {"2027-01-15T08:00:00Z", 1'800'000'000'000'000'000},
      {"2027-01-15T08:00:00.5Z", 1'800'000'000'500'000'000},
      {"2027-01-15T16:00:00.000000001+08:00", 1'800'000'000'000'000'001},
      {"2027-01-15T03:30:00-04:30", 1'800'000'000'000'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = internal::parseTime(c.text);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count(),
              c.unix_nanos);
    // Whatever formatTime writes must parse back to the same instant.
    EXPECT_EQ(*internal::parseTime(internal::formatTime(*t)), *t);
  }
  // Refused: empty text, a date alone, a time without a zone, month 13, a dot with no digits, ten
  // fraction digits (finer than nanoseconds), and text after the zone.
  for (const char* bad :
       {"", "2027-01-15", "2027-01-15T08:00:00", "2027-13-15T08:00:00Z", "2027-01-15T08:00:00.Z",
        "2027-01-15T08:00:00.1234567890Z", "2027-01-15T08:00:00Zjunk"}) {
    EXPECT_FALSE(internal::parseTime(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace corvane::quickoauth::testing
