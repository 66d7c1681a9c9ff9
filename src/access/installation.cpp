/*
 * Gives each data directory a stable installation identifier, 32 lowercase hex characters in a
 * file there, read if present and otherwise made from 16 random bytes. A new identifier is staged
 * under a private name and linked into place, so concurrent first runs agree on one.
 */
#include <unistd.h>

#include <cerrno>

#include "access/verifier.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/strings.h"

namespace corvane::access {

namespace {

constexpr std::string_view kInstallationFile = "installation-id";
constexpr size_t kInstallationIDBytes = 16;

bool wellFormed(std::string_view id) {
  // Two hex digits per byte: exactly 32 characters, digits and a to f only; upper case is refused.
  if (id.size() != 2 * kInstallationIDBytes) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Result<std::string> readExisting(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return text.error();
  // Surrounding whitespace, such as a trailing newline, is ignored.
  std::string id(base::TrimSpace(*text));
  if (!wellFormed(id)) {
    return base::FailedPrecondition("安装标识文件 " + base::Quote(path) +
                                    " 内容无效：应为 32 位小写十六进制字符");
  }
  return id;
}

}  // namespace

base::Result<std::string> InstallationID(const std::string& data_dir) {
  const std::string path = data_dir + "/" + std::string(kInstallationFile);
  auto existing = readExisting(path);
  // Any outcome other than a missing file is final, including a malformed file, which is reported
  // rather than replaced.
  if (existing || existing.error().sys_errno() != ENOENT) return existing;

  auto id = base::RandomHex(kInstallationIDBytes);
  if (!id) return id.error();
  if (auto made = base::MakeDirs(data_dir, 0700); !made) return made.error();
  // Written completely under a private name, then linked into place: link never replaces, so
  // of two concurrent first runs exactly one identifier wins and both return it.
  auto staged = base::RandomHex(8);
  if (!staged) return staged.error();
  const std::string staging = path + ".new-" + *staged;
  if (auto written = base::WriteFileAtomic(staging, *id, 0600, ".installation-id-"); !written) {
    return written.error();
  }
  int linked = link(staging.c_str(), path.c_str());
  // errno is saved at once because unlink below may change it.
  int link_errno = errno;
  unlink(staging.c_str());
  if (linked != 0 && link_errno != EEXIST) return base::ErrnoError(link_errno, "link " + path);
  // Re-read so the winner of a race is returned either way.
  return readExisting(path);
}

}  // namespace corvane::access
