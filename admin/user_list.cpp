#include "admin/user_list.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "admin/record_io.h"
#include "core/log.h"
#include "core/status.h"
#include "keystore/db_client.h"
#include "protect/rsa.h"

namespace guard::admin {
namespace {

constexpr const char* kPausePrompt = "\nPress <ENTER> to continue. <Q> to Quit ?? ";

std::string_view TextOf(const std::string& entry) {
  return std::string_view(entry).substr(std::min(kStateTagSize, entry.size()));
}

// Reads one line from standard input, byte by byte like every other prompt,
// keeping no more than it needs: true when the line is exactly Q or q.
bool OperatorQuits() {
  char kept[2] = {};
  size_t length = 0;
  char byte;
  while (read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n') {
    if (byte == '\r') continue;
    if (length < sizeof kept) kept[length] = byte;
    ++length;
  }
  return length == 1 && (kept[0] == 'Q' || kept[0] == 'q');
}

constexpr size_t kSpecialIdPrefix = 28;  // zero bytes that mark records other than users

bool BeginsWithZeros(const uint8_t* bytes) {
  for (size_t i = 0; i < kSpecialIdPrefix; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

std::string EntryOf(const UREC& user, int selection) {
  char line[160];
  if ((selection & kSelectShort) != 0) {
    std::snprintf(line, sizeof line, "%s%-48s\n", StateTag(user), user.user_id);
  } else {
    std::snprintf(line, sizeof line, "%s%s (%x) (publ_klen=%u, priv_klen=%u, modulus size=%u)\n", StateTag(user),
                  user.user_id, user.chrSetID, static_cast<unsigned>(user.publ_klen),
                  static_cast<unsigned>(user.priv_klen), static_cast<unsigned>(user.rsaModulusSize));
  }
  return line;
}

// The entries of every eligible user record, in file order. The master
// record, the directory control record and certificate mapping records are
// passed over; a record that does not decrypt ends the scan with its status.
int CollectEntries(int selection, const uint8_t databaseKey[kDatabaseKeySize], CLN_HND handle,
                   std::vector<std::string>& entries) {
  Wiped<CLN_REC> rec;
  RecordArea area;
  Wiped<UREC> user;
  int rc = GetFirst(*rec, handle);
  for (; rc == kOk; rc = GetNext(*rec, handle)) {
    if (BeginsWithZeros(rec->recBuf)) continue;
    size_t length = 0;
    if (rc = OpenStoredRecord(*rec, databaseKey, area, length); rc != kOk) return rc;
    if (length >= kSpecialIdPrefix && BeginsWithZeros(*area)) continue;
    ByteReader in(*area, length);
    if (length != kUserRecordSize || !ReadUser(in, *user)) return kInvalidRecordSize;
    if (IsEligible(*user, selection)) entries.push_back(EntryOf(*user, selection));
  }
  return rc == kEndOfFile ? kOk : rc;
}

}  // namespace

const char* StateTag(const UREC& user) {
  if (user.status1 == 4) return "  (LD)";
  if (user.publ_klen == 0 && user.priv_klen == 0) return "  (R) ";
  if (user.status1 == 3) return "  (LI)";
  if (user.status1 == 2) return "  (LW)";
  if (user.status1 == 1) return "  (LP)";
  return "      ";
}

bool IsEligible(const UREC& user, int selection) {
  if (user.uType == kAdministrator) return false;
  const bool hasPublicKey = user.publ_klen != 0;
  if (hasPublicKey && user.uType != kForeignUser && (selection & kSelectCertificateUsers) == 0) return true;
  if (!hasPublicKey && (selection & kSelectRevoked) != 0) return true;
  if (!hasPublicKey && user.status1 == 2) return true;
  if (hasPublicKey && user.uType == kForeignUser && (selection & kSelectForeign) != 0) return true;
  return user.priv_klen != 0 && user.pkiStatus == 1 && (selection & kSelectCertificateUsers) != 0;
}

int ShowUsers(int selection, std::string_view heading, const uint8_t databaseKey[kDatabaseKeySize]) {
  DbHandle handle;
  if (int rc = handle.Open(); rc != kOk) return rc;
  std::vector<std::string> entries;
  int count = EmptyPLRSDB(handle.get());
  if (count > 0) entries.reserve(static_cast<size_t>(count));
  unsigned short modulus = 0;
  DefRSAModulusSize(&modulus);
  LogFormat("\nThe default modulus size is %d bits\n", modulus);
  if (int rc = CollectEntries(selection, databaseKey, handle.get(), entries); rc != kOk) {
    LogMsg("\nNo eligible records");
    return rc;
  }
  return ShowEntries(heading, entries);
}

bool usrCompare(const std::string& a, const std::string& b) { return TextOf(a) < TextOf(b); }

int ShowEntries(std::string_view heading, std::vector<std::string>& entries) {
  if (entries.empty()) {
    LogMsg("\nNo eligible records");
    return kEndOfFile;
  }
  LogFormat("%.*s %zu records\n", static_cast<int>(heading.size()), heading.data(), entries.size());
  std::sort(entries.begin(), entries.end(), usrCompare);
  for (size_t i = 0; i < entries.size(); ++i) {
    LogMsg(entries[i].c_str());
    // Piped input holds the answers of the prompts after the list, not a
    // reader's keys: a pause would take one of them for its own.
    if ((i + 1) % kLinesPerPage != 0 || !isatty(STDIN_FILENO)) continue;
    LogMsg(kPausePrompt);
    std::fflush(stdout);
    if (OperatorQuits()) return kEndOfFile;
  }
  std::fflush(stdout);
  return kOk;
}

}  // namespace guard::admin
