#include "admin/exports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "admin/command_line.h"
#include "admin/record_io.h"
#include "admin/user_list.h"
#include "core/log.h"
#include "core/status.h"
#include "core/unique_fd.h"
#include "guard_api.h"
#include "keystore/db_client.h"
#include "keystore/export_string.h"
#include "keystore/key_fingerprint.h"
#include "keystore/key_lookup.h"
#include "protect/cert_options.h"
#include "protect/sign.h"
#include "core/wipe.h"
#include "core/wiped.h"

namespace guard::admin {
namespace {

constexpr long kTrailerRoom = 208;
constexpr unsigned char kExportEncoding = 16;
constexpr const char* kBlankFormat = "        ";
// Never embed certificates in an export: only the key strings travel.
constexpr CERT_OPTIONS kNoCertificates = {0, 3, 0};

// The export strings of the listed users, back to back in `strings`.
int CollectStrings(bool adminExport, const std::vector<IDText>& uList, const uint8_t databaseKey[kDatabaseKeySize],
                   std::vector<uint8_t>& strings, size_t& used) {
  DbHandle handle;
  if (int rc = handle.Open(); rc != kOk) return rc;
  size_t exported = 0;
  Wiped<CLN_REC> rec;
  Wiped<UREC> user;
  for (const IDText& id : uList) {
    KEY key;
    int rc = MakeUserKey(id.view(), key) ? RetrieveRec(*rec, key, handle.get()) : kUserNotFound;
    if (rc == kOk) rc = OpenUserRecord(*rec, databaseKey, *user);
    if (rc == kOk && !adminExport && user->uType == kAdministrator) rc = kAdminExportViaA;
    if (rc == kOk && user->uType == kForeignUser) rc = kForeignExportUnsupported;
    size_t length = 0;
    if (rc == kOk) rc = ConvUrecToStr(*user, MutableBytes(strings).subspan(used), length);
    if (rc != kOk) {
      LogFormat("Could not export user %s - %s\n", id.c_str(), ErrorMsg(rc));
      continue;
    }
    LogFormat("%s%s\n", IsRevoked(*user) ? "   (R) " : "       ", id.c_str());
    used += length;
    ++exported;
  }
  return exported == 0 ? kNoEligibleUsers : kOk;
}

// No export file is larger: an export message holds at most one record's
// size a user and one trailer, and this is room for far more users than any
// database holds. It keeps a mistaken or hostile file from taking all memory.
constexpr off_t kMaxExportFileSize = off_t{100} << 20;

}  // namespace

int ReadWholeFile(const char* fName, std::vector<uint8_t>& bytes) {
  // Without O_NONBLOCK the open of a FIFO would wait for a writer.
  UniqueFd file(open(fName, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return LastSystemError();
  struct stat st {};
  if (fstat(file.get(), &st) != 0) return LastSystemError();
  if (S_ISDIR(st.st_mode)) return SystemError(EISDIR);
  if (!S_ISREG(st.st_mode)) return SystemError(EINVAL);
  if (st.st_size == 0) return SystemError(ENODATA);
  if (st.st_size > kMaxExportFileSize) return SystemError(EFBIG);
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastSystemError();
    if (n == 0) break;  // the file shrank: what is there is the message
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return got == 0 ? SystemError(ENODATA) : kOk;
}

namespace {

// An export replaces only a regular file or nothing: a device, a FIFO, a
// directory or a symbolic link at the target stays as it is.
int CheckExportTarget(const char* expFname) {
  struct stat st {};
  if (lstat(expFname, &st) != 0) return errno == ENOENT ? kOk : LastSystemError();
  if (S_ISREG(st.st_mode)) return kOk;
  LogFormat("\nExport file <%s> exists and is not a regular file: it is left as it is.", expFname);
  return SystemError(EEXIST);
}

// The fingerprint of the administrator key just exported, which the other
// system's administrator compares with the one its import shows.
void ShowExportedKey(Bytes message) {
  Wiped<UREC> admin;
  size_t length = 0;
  if (ConvStrToUrec(*admin, message, length) != kOk) return;
  const std::string id(UserIdOf(*admin));
  LogFormat("Key of <%s>: %s\n", id.c_str(),
            KeyFingerprint({admin->publ_key, static_cast<size_t>(admin->publ_klen)}).c_str());
}

}  // namespace

long ExportMessageRoom(size_t users) { return static_cast<long>(kUserRecordSize * users) + kTrailerRoom; }

int BuildExportMsg(int32_t appID, bool adminExport, const std::vector<IDText>& uList, uint8_t* outMsg,
                   long* pOutLen, const uint8_t databaseKey[kDatabaseKeySize]) {
  if (uList.empty() || *pOutLen < ExportMessageRoom(uList.size())) return kOutputTooShort;
  Wiped<char[kUserIdSize]> adminID;
  Wiped<char[kPasswordSize]> adminPassword;
  if (!adminExport) {
    if (int rc = GetAdminID(*adminID, *adminPassword, databaseKey, nullptr); rc != kOk) return rc;
  }
  std::vector<uint8_t> strings(kUserRecordSize * uList.size());
  size_t used = 0;
  int rc = CollectStrings(adminExport, uList, databaseKey, strings, used);
  if (rc == kOk && adminExport) {
    rc = NoSignature(appID, uList.front().c_str(), strings.data(), static_cast<long>(used), outMsg, pOutLen,
                     kExportEncoding);
  } else if (rc == kOk) {
    rc = SignMessage(appID, *adminID, *adminPassword, strings.data(), static_cast<long>(used), outMsg, pOutLen,
                     kExportEncoding, &kNoCertificates, nullptr, 0);
    if (rc == kOk) rc = PLR_SetMQFormat(outMsg, static_cast<PLRLONG>(*pOutLen), kBlankFormat);
  }
  guard::SecureWipe(strings.data(), strings.size());
  return rc;
}

int BuildUList(int action, std::vector<IDText>& uList, const uint8_t databaseKey[kDatabaseKeySize]) {
  int capacity = 0;
  if (int rc = GetPLRSDBRecCount(capacity); rc != kOk) return rc;
  int rc = kOk;
  if (action == kActPublish) {
    rc = ShowUsers(kSelectRevoke, "\nExport from the following list (/x to end list): ", databaseKey);
  } else if (action == kActExportCertificates) {
    rc = ShowUsers(kSelectCertificateExport,
                   "\nExport user certificates from the following list (/x to end list): ", databaseKey);
  } else {
    rc = ShowUsers(kSelectExport, "\nExport from the following list (/x to end list): ", databaseKey);
  }
  if (rc != kOk && rc != kEndOfFile) return rc;
  while (static_cast<int>(uList.size()) < capacity) {
    IDText id;
    PasswordText unused;
    if (GetUserInfo(id, unused, action) != kOk) break;
    uList.emplace_back().Assign(id.view());
  }
  return kOk;
}

int ChooseUsers(int action, std::string_view userID, std::vector<IDText>& uList,
                const uint8_t databaseKey[kDatabaseKeySize]) {
  if (!userID.empty()) {
    uList.emplace_back().Assign(userID);
    return kOk;
  }
  return BuildUList(action, uList, databaseKey);
}

int AdminToFile(std::string_view adminID, const char* expFname, const uint8_t databaseKey[kDatabaseKeySize]) {
  LogFormat("\nExporting Admin id to <%s>:", expFname);
  LogMsg("\n");
  std::vector<IDText> uList(1);
  uList.front().Assign(adminID);
  long length = ExportMessageRoom(1);
  std::vector<uint8_t> message(static_cast<size_t>(length));
  int rc = BuildExportMsg(kAnchorApplication, true, uList, message.data(), &length, databaseKey);
  if (rc == kOk) rc = ExportToFile(expFname, message.data(), length);
  if (rc == kOk) {
    LogMsg("\nAdmin ID exported successfully.\n");
    ShowExportedKey(Bytes(message).first(static_cast<size_t>(length)));
  }
  return rc;
}

int UsersToFile(std::string_view userID, const char* expFname, const uint8_t databaseKey[kDatabaseKeySize]) {
  std::vector<IDText> uList;
  int rc = ChooseUsers(kActExportUsersToFile, userID, uList, databaseKey);
  if (rc != kOk || uList.empty()) return rc;
  LogFormat("\nExporting following user(s) into <%s>:", expFname);
  LogMsg("\n");
  long length = ExportMessageRoom(uList.size());
  std::vector<uint8_t> message(static_cast<size_t>(length));
  rc = BuildExportMsg(kAnchorApplication, false, uList, message.data(), &length, databaseKey);
  if (rc == kOk) rc = ExportToFile(expFname, message.data(), length);
  if (rc == kOk) LogMsg("\nUser ID(s) exported successfully.\n");
  return rc;
}

int ExportToFile(const char* expFname, const uint8_t* oMsg, long oLen, mode_t mode) {
  if (int rc = CheckExportTarget(expFname); rc != kOk) return rc;
  std::string temporary = std::string(expFname) + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) return LastSystemError();
  const mode_t mask = umask(0);
  umask(mask);
  int rc = fchmod(fd, mode & ~mask) == 0 ? kOk : LastSystemError();
  for (long done = 0; rc == kOk && done < oLen;) {
    ssize_t n = write(fd, oMsg + done, static_cast<size_t>(oLen - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) rc = LastSystemError();
    done += n > 0 ? n : 0;
  }
  if (rc == kOk && fsync(fd) != 0) rc = LastSystemError();
  if (close(fd) != 0 && rc == kOk) rc = LastSystemError();
  // Looked at again: the target may have changed while the file was written.
  if (rc == kOk) rc = CheckExportTarget(expFname);
  if (rc == kOk && std::rename(temporary.c_str(), expFname) != 0) rc = LastSystemError();
  if (rc != kOk) std::remove(temporary.c_str());
  return rc;
}

int ImportFromFile(const char* fName) {
  std::vector<uint8_t> message;
  int rc = ReadWholeFile(fName, message);
  if (rc == kOk) rc = RegisterFromMsg(kAnchorApplication, message.data(), static_cast<long>(message.size()),
                                     Registration::kImportAction);
  return rc;
}

}  // namespace guard::admin
