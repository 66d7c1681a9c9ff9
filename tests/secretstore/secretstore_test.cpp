#include "secretstore/secretstore.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "platform/platform.h"

namespace corvane::secretstore {
namespace {

TEST(SecretStore, RoundTripWithFreshNonce) {
  auto a = Protect("hello");
  auto b = Protect("hello");
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 44u);
  EXPECT_EQ(*Unprotect(*a), "hello");
  EXPECT_EQ(*Unprotect(*b), "hello");
  EXPECT_EQ(*Protect(""), "");
  EXPECT_EQ(*Unprotect(""), "");
}

TEST(SecretStore, RejectsDamagedValues) {
  std::string good = *Protect("secret");
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = bad[i] == 'A' ? 'B' : 'A';
    auto r = Unprotect(bad);
    ASSERT_FALSE(r.ok()) << "position " << i;
    const std::string& msg = r.error().message();
    EXPECT_TRUE(msg.rfind("macOS unprotect decryption failed: ", 0) == 0 ||
                msg == "invalid encrypted tunnel token")
        << msg;
  }
  const struct {
    std::string value;
    const char* want;
  } cases[] = {
      {base::Base64URLEncode(std::string(11, 'x')), "invalid encrypted token length"},
      {base::Base64URLEncode(std::string(12, 'x')), nullptr},
      {base::Base64URLEncode(std::string(27, 'x')), nullptr},
      {good + "=", "invalid encrypted tunnel token"},
      {"ab+/" + good.substr(4), "invalid encrypted tunnel token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = Unprotect(c.value);
    ASSERT_FALSE(r.ok());
    if (c.want) {
      EXPECT_EQ(r.error().message(), c.want);
    } else {
      EXPECT_EQ(r.error().message().rfind("macOS unprotect decryption failed: ", 0), 0u);
    }
  }
}

TEST(Platform, ParsesHardwareIdentifiers) {
  const char* ioreg =
      "+-o Mac  <class IOPlatformExpertDevice>\n"
      "    \"IOPlatformUUID\" = \"a=b\" = \"x\"\n"
      "    \"IOPlatformSerialNumber\" = \"C02\"\n"
      "    \"IOPlatformUUID\" = \"12345678-ABCD-4EF0-9876-0123456789AB\"\n";
  EXPECT_EQ(platform::ParseIORegUUID(ioreg), "12345678-ABCD-4EF0-9876-0123456789AB");
  EXPECT_EQ(platform::ParseIORegUUID("nothing here\n"), "");
  EXPECT_EQ(platform::FormatMachineId("0123456789abcdef0123456789abcdef\n"),
            "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(platform::FormatMachineId("xyz"), "");
}

}  // namespace
}  // namespace corvane::secretstore
