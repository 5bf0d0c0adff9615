/*
 * Opens, secures, binds and uses sessions with the directory server through the LDAP client
 * library. OpenAsWriter runs the writers' sequence: server settings, Connect, then BindAsWriter
 * with the login decrypted from the key database; SearchEntry, AddEntry and DeleteEntry work on a
 * handle that is already connected. Binds and searches are sent asynchronously and wait in
 * NextMessage, which watches the thread's stop flag set by StopScope. One int carries both the
 * system's own codes and LDAP results, so the BindStep beside it tells which step a failure came
 * from.
 */
#include "pki/directory_session.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/settings.h"
#include "core/status.h"
#include "keystore/database_key.h"
#include "keystore/db_client.h"
#include "keystore/records.h"
#include "core/wiped.h"
#include "pki/directory_text.h"
#include "protect/recordcipher.h"

namespace guard::directory {
namespace {

// `value` must not be null; GetLDAPAddressAndPort asks only after both settings are known to be
// set.
bool IsNone(const char* value) { return strcasecmp(value, "NONE") == 0; }

// Room for a decrypted stored record and the cipher's padding.
constexpr size_t kPlainRoom = kStoredRecSize + 16;

// Fetches the control record, decrypts it with the database key and parses it into `control`. Key,
// record and plain text sit in Wiped buffers, so the early returns need no cleanup of their own.
int StoredLogin(CREC& control) {
  DatabaseHandle handle;
  Wiped<uint8_t[kDatabaseKeySize]> key;
  int rc = handle.Open();
  if (rc == kOk) rc = GetRandomKeyIV(*key);
  Wiped<CLN_REC> rec;
  if (rc == kOk) rc = RetrieveRec(*rec, ControlRecordKey(), handle.get());
  if (rc != kOk) return rc;
  if (!IsValidStoredRecord(*rec)) return kInvalidRecordSize;
  Wiped<uint8_t[kPlainRoom]> plain;
  // In: the room in `plain`. Out: the length of the decrypted text, which bounds the reader below.
  long length = kPlainRoom;
  rc = Decrypt(rec->recBuf, rec->recLen, *key, *plain, &length, 128);
  if (rc != kOk) return rc;
  ByteReader in(*plain, static_cast<size_t>(length));
  if (!guard::ReadControlRecord(in, control)) return kInvalidRecordSize;
  const KEY expected = ControlRecordKey();
  // The decrypted record must name the same key it was fetched under. A record that belongs to
  // another key is treated as if there were no control record.
  if (std::memcmp(control.user_id, expected.keyBuf, kKeyBufSize) != 0) {
    LogMsg("\nLDAPUtil:Verification failure");
    return kUserNotFound;
  }
  return kOk;
}

std::string ServerUri(const char* address, int port) {
  const bool ipv6 = std::strchr(address, ':') != nullptr;
  return std::string("ldap://") + (ipv6 ? "[" : "") + address + (ipv6 ? "]" : "") + ":" + std::to_string(port);
}

// Null means that nothing can stop this thread. The flag belongs to whoever made the StopScope and
// must outlive that scope.
thread_local const std::atomic<bool>* t_stop = nullptr;

// How long one wait for an answer lasts before the stop flag is looked at.
constexpr auto kAnswerStep = std::chrono::milliseconds(100);

using Clock = std::chrono::steady_clock;
using Message = std::unique_ptr<LDAPMessage, decltype(&ldap_msgfree)>;

// Waits for the next message of the operation `msgid` until `deadline`, a
// step at a time: 0 with the message in `got` and its type in `type`;
// LDAP_TIMEOUT when the deadline passed, kDirectoryStopped when the
// thread's stop flag was set (the operation is abandoned either way); or
// the library's failure.
int NextMessage(LDAP* ld, int msgid, Clock::time_point deadline, Message& got, int& type) {
  for (;;) {
    const Clock::duration left = deadline - Clock::now();
    // Looked at before each wait, so a flag that is already set ends the operation without
    // waiting. When the flag is set and the time is up as well, the stop is what gets reported.
    if (StopAsked() || left <= Clock::duration::zero()) {
      ldap_abandon_ext(ld, msgid, nullptr, nullptr);
      return StopAsked() ? kDirectoryStopped : LDAP_TIMEOUT;
    }
    // The last step is cut to what is left: with 250 ms to go the waits are 100, 100 and 50 ms. A
    // full step becomes 0 seconds and 100000 microseconds.
    const auto step = std::chrono::duration_cast<std::chrono::microseconds>(std::min<Clock::duration>(left, kAnswerStep));
    timeval wait{static_cast<time_t>(step.count() / 1000000), static_cast<suseconds_t>(step.count() % 1000000)};
    LDAPMessage* received = nullptr;
    type = ldap_result(ld, msgid, LDAP_MSG_ONE, &wait, &received);
    got.reset(received);
    // Zero means that this step ran out without a message, and the loop goes round again.
    if (type > 0) return kOk;
    if (type < 0) {
      // A negative type only says that the call failed; the reason is kept in the handle.
      // LDAP_OTHER stands if even that cannot be read.
      int err = LDAP_OTHER;
      ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &err);
      return err;
    }
  }
}

// A fixed point in time, not a duration, so that all waits measured against it share one limit.
Clock::time_point Deadline() { return Clock::now() + std::chrono::seconds(kTimeLimitSeconds); }

// Sends the bind and waits for its answer. The result is a failure to send, to wait or to parse,
// or else the server's own verdict.
int SimpleBind(LDAP* ld, const char* dn, const char* password) {
  berval credentials{static_cast<ber_len_t>(std::strlen(password)), const_cast<char*>(password)};
  int msgid = 0;
  int rc = ldap_sasl_bind(ld, dn, LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, &msgid);
  Message answer(nullptr, &ldap_msgfree);
  int type = 0;
  if (rc == LDAP_SUCCESS) rc = NextMessage(ld, msgid, Deadline(), answer, type);
  if (rc != LDAP_SUCCESS) return rc;
  int code = LDAP_OTHER;
  // `rc` tells whether the answer could be parsed, `code` what the server decided. The final 0
  // leaves the message to `answer`, which frees it; a 1 would free it twice.
  rc = ldap_parse_result(ld, answer.get(), &code, nullptr, nullptr, nullptr, nullptr, 0);
  return rc == LDAP_SUCCESS ? code : rc;
}

// No message of an answer is taken longer than the bound: the library
// refuses it from its length, before reading it.
bool BoundedAnswers(LDAP* ld) {
  // The bound belongs to the connection's socket buffer, so Connect sets it after ldap_connect and
  // before StartTLS or a bind reads an answer.
  Sockbuf* sb = nullptr;
  ber_len_t bound = kMaxMessageBytes;
  return ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) == LDAP_OPT_SUCCESS && sb != nullptr &&
         ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &bound) == 1;
}

// The attributes of `entry` (if any), first values only.
void TakeAttributes(LDAP* ld, LDAPMessage* entry, std::vector<FoundAttribute>& found) {
  BerElement* ber = nullptr;
  for (char* name = ldap_first_attribute(ld, entry, &ber); name != nullptr;
       name = ldap_next_attribute(ld, entry, ber)) {
    // The library allocates each name; owning it here frees it on the `continue` paths too.
    std::unique_ptr<char, decltype(&ldap_memfree)> ownedName(name, &ldap_memfree);
    berval** values = ldap_get_values_len(ld, entry, name);
    if (values == nullptr) continue;
    std::unique_ptr<berval*, decltype(&ldap_value_free_len)> ownedValues(values, &ldap_value_free_len);
    if (values[0] == nullptr) continue;
    // The value is built from its length, so zero bytes inside it survive.
    found.push_back({name, std::string(values[0]->bv_val, values[0]->bv_len)});
  }
  // The 0 frees only the cursor; the buffer it walks belongs to the message.
  if (ber != nullptr) ber_free(ber, 0);
}

// The end of a search: its result code, with the matched name of a 32.
int SearchResult(LDAP* ld, LDAPMessage* result, LDAPMessage* entry, SearchAnswer& answer) {
  int code = LDAP_OTHER;
  char* matched = nullptr;
  if (ldap_parse_result(ld, result, &code, &matched, nullptr, nullptr, nullptr, 0) != LDAP_SUCCESS) code = LDAP_OTHER;
  // Taken before the code is looked at, because the matched name comes with a failure.
  if (matched != nullptr) answer.matched = matched;
  ldap_memfree(matched);
  if (code != LDAP_SUCCESS) return code;
  // A base search succeeds without an entry when the entry exists but the filter does not match
  // it.
  if (entry == nullptr) return LDAP_NO_RESULTS_RETURNED;
  TakeAttributes(ld, entry, answer.found);
  return kOk;
}

// The values of one attribute as the add request carries them.
struct ModValues {
  // Each berval points into a caller's string, and `pointers` holds the addresses of these
  // elements. `values` must therefore be complete before `pointers` is filled.
  std::vector<berval> values;
  std::vector<berval*> pointers;
};

}  // namespace

// The previous flag is kept and put back by the destructor, so scopes may nest. They must end in
// reverse order, on the thread that made them.
StopScope::StopScope(const std::atomic<bool>& stop) : outer_(t_stop) { t_stop = &stop; }

StopScope::~StopScope() { t_stop = outer_; }

bool StopAsked() { return t_stop != nullptr && t_stop->load(); }

// The outputs are written before the settings are judged: after a failure `*address` may be null
// and `*port` 0. `reasonCode` may be null.
int GetLDAPAddressAndPort(const char** address, int* port, long* reasonCode) {
  if (address == nullptr || port == nullptr) return kInvalidParameters;
  *address = Setting(kAddressSetting);
  const char* portText = Setting(kPortSetting);
  *port = portText != nullptr ? std::atoi(portText) : 0;
  if (reasonCode != nullptr) *reasonCode = 0;
  if (*address == nullptr && portText == nullptr) return kLdapNotConfigured;
  if (*address == nullptr || portText == nullptr) return kLdapSettingsUndefined;
  // Both must say NONE; one alone still counts as a configured server.
  return IsNone(*address) && IsNone(portText) ? kLdapNotConfigured : kOk;
}

int ContainerDN(std::string& container) {
  const char* suffix = Setting(kSuffixSetting);
  if (suffix == nullptr) return kLdapSettingsUndefined;
  container = std::string("dc=PLRPublicKey,") + suffix;
  return kOk;
}

int FormatDN(std::string_view name, std::string& distinguishedName) {
  std::string container;
  if (int rc = ContainerDN(container); rc != kOk) return rc;
  // Only the name is escaped, since the container's commas must keep separating. With the suffix
  // "o=x" the name "a,b" gives "cn=a\,b,dc=PLRPublicKey,o=x".
  distinguishedName = "cn=" + EscapeNameValue(name) + "," + container;
  return kOk;
}

bool StartTlsWanted() {
  const char* value = Setting(kStartTlsSetting);
  return value != nullptr && strcasecmp(value, "YES") == 0;
}

// The buffers are written only after the whole login has been read and checked.
int GetLDAPUserAndPassword(char* ldapId, char* ldapPassword) {
  if (ldapId == nullptr || ldapPassword == nullptr) return kInvalidParameters;
  Wiped<CREC> control;
  const int rc = StoredLogin(*control);
  if (rc != kOk) return rc;
  // At most one byte less than the field is taken, so the terminator fits into a buffer of the
  // field's size even when the field holds none.
  const size_t idLength = strnlen(control->ldap_user_id, sizeof control->ldap_user_id - 1);
  const size_t passwordLength = strnlen(control->ldap_password, sizeof control->ldap_password - 1);
  std::memcpy(ldapId, control->ldap_user_id, idLength);
  ldapId[idLength] = '\0';
  std::memcpy(ldapPassword, control->ldap_password, passwordLength);
  ldapPassword[passwordLength] = '\0';
  return kOk;
}

void report_ldap_error(const char* s, int err) {
  std::fprintf(stderr, "\nThe following LDAP error occurred during %s\n(%s)\n", s, ldap_err2string(err));
  std::fflush(stderr);
}

int OpenSession(const char* address, int port, Session& session) {
  LDAP* ld = nullptr;
  if (ldap_initialize(&ld, ServerUri(address, port).c_str()) != LDAP_SUCCESS || ld == nullptr) {
    return kLdapOpenFailure;
  }
  // Owned from here on, so the reset after a failed option also releases the handle.
  session.reset(ld);
  const int version = LDAP_VERSION3;
  const timeval limit{kTimeLimitSeconds, 0};
  const int off = 0;
  const int entries = kMaxEntriesPerSearch;
  // A session lacking any of these is given up. LDAP_OPT_TIMEOUT matters for the synchronous add,
  // delete and StartTLS calls, which do not pass through NextMessage and its deadline.
  if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &limit) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_TIMEOUT, &limit) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_REFERRALS, &off) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &entries) != LDAP_OPT_SUCCESS) {
    session.reset();
    return kLdapOpenFailure;
  }
  return kOk;
}

bool Unreachable(int ldapCode) {
  return ldapCode == LDAP_SERVER_DOWN || ldapCode == LDAP_CONNECT_ERROR || ldapCode == LDAP_TIMEOUT;
}

int Connect(const char* address, int port, Session& session, BindStep& failed) {
  // Set first, so that the early returns below already carry the right step. It means something
  // only when the result is not 0.
  failed = BindStep::kConnect;
  int rc = OpenSession(address, port, session);
  if (rc != kOk) return rc;
  if (rc = ldap_connect(session.get()); rc != LDAP_SUCCESS) return rc;
  if (!BoundedAnswers(session.get())) return kLdapOpenFailure;
  if (!StartTlsWanted()) return kOk;
  // Connected already: a failure now is TLS's, not the network's, unless
  // the server went away.
  rc = ldap_start_tls_s(session.get(), nullptr, nullptr);
  if (rc == LDAP_SUCCESS) return kOk;
  // Must come before the Unreachable test, which counts this same code as a network failure.
  if (rc == LDAP_CONNECT_ERROR) {
    failed = BindStep::kTls;
    return kLdapTlsFailed;
  }
  // A lost server keeps kConnect; any other result is the server's refusal.
  if (!Unreachable(rc)) failed = BindStep::kStartTls;
  return rc;
}

// The password is empty rather than null because SimpleBind measures it with strlen.
int BindAnonymously(LDAP* ld) { return SimpleBind(ld, nullptr, ""); }

int BindAsWriter(LDAP* ld, BindStep& failed) {
  Wiped<char[kUserIdSize]> id;
  Wiped<char[kPasswordSize]> password;
  int rc = GetLDAPUserAndPassword(*id, *password);
  if (rc != kOk) {
    failed = BindStep::kCredentials;
    return rc;
  }
  rc = SimpleBind(ld, *id, *password);
  // Set on success too, where callers ignore it.
  failed = Unreachable(rc) ? BindStep::kConnect : BindStep::kBind;
  return rc;
}

int ServerSettings(const char* who, const char*& address, int& port) {
  long reason = 0;
  const int rc = GetLDAPAddressAndPort(&address, &port, &reason);
  if (rc != kOk && rc != kLdapNotConfigured) {
    LogFormat("\n%s:Initialization #1 error. rc:<%i> reason:<%d>\n", who, rc, static_cast<int>(reason));
  }
  return rc;
}

void LogTlsFailure(const char* who, BindStep step, int rc) {
  // 1169 is the system's own code, which ldap_err2string has no text for, so only the refusal
  // below goes to report_ldap_error.
  if (step == BindStep::kTls) {
    LogFormat("\n%s:TLS with the server failed (PELORINE_LDAP_STARTTLS is YES): its certificate was not accepted "
              "(TLS_CACERT in ldap.conf), or the handshake failed\n",
              who);
    return;
  }
  LogFormat("\n%s:StartTLS refused by the server (PELORINE_LDAP_STARTTLS is YES). rc <%i>\n", who, rc);
  report_ldap_error("StartTLS", rc);
}

int OpenAsWriter(const char* who, bool showAddress, Session& session) {
  const char* address = nullptr;
  int port = 0;
  int rc = ServerSettings(who, address, port);
  if (rc != kOk) return rc;
  BindStep failed = BindStep::kConnect;
  rc = Connect(address, port, session, failed);
  if (rc == kOk) rc = BindAsWriter(session.get(), failed);
  if (rc == kOk) return kOk;
  // Closes the connection, so a caller never holds a session that is connected but not bound as
  // writer.
  session.reset();
  switch (failed) {
    case BindStep::kConnect:
      if (showAddress) {
        LogFormat("\n%s:LDAP open error. LDAP Repository at %s(%ld).\n", who, address, static_cast<long>(port));
      } else {
        LogFormat("\n%s:LDAP open error.\n", who);
      }
      // The cause is folded into one code, whether the address, the network or a timeout failed.
      return kWriterOpenFailure;
    case BindStep::kStartTls:
    case BindStep::kTls:
      LogTlsFailure(who, failed, rc);
      return rc;
    case BindStep::kCredentials:
      LogFormat("\n%s:Initialization #2 error. rc:<%i>\n", who, rc);
      return rc;
    case BindStep::kBind:
      LogFormat("\n%s:LDAP simple bind s error. rc <%i>\n", who, rc);
      report_ldap_error("LDAP simple bind s", rc);
      return rc;
  }
  return rc;
}

int SearchEntry(LDAP* ld, const std::string& dn, const std::string& filter, std::span<const char* const> names,
                SearchAnswer& answer) {
  answer = SearchAnswer{};
  std::vector<char*> requested;
  for (const char* name : names) requested.push_back(const_cast<char*>(name));
  // The library needs a null at the end. With no names the list is empty, which asks for all user
  // attributes.
  requested.push_back(nullptr);
  timeval limit{kTimeLimitSeconds, 0};
  int id = 0;
  int rc = ldap_search_ext(ld, dn.c_str(), LDAP_SCOPE_BASE, filter.c_str(), requested.data(), 0, nullptr, nullptr,
                           &limit, kMaxEntriesPerSearch, &id);
  if (rc != LDAP_SUCCESS) return rc;
  // One message at a time, so that an answer past the bounds is refused
  // before the rest of it is read.
  const Clock::time_point deadline = Deadline();
  Message entry(nullptr, &ldap_msgfree);
  int messages = 0;
  for (;;) {
    Message message(nullptr, &ldap_msgfree);
    int type = 0;
    rc = NextMessage(ld, id, deadline, message, type);
    if (rc == LDAP_TIMEOUT || rc == kDirectoryStopped) return rc;
    // The bound on a message's length ends the connection, as does a
    // server that goes away in the middle of its answer.
    if (rc != kOk) return kLdapAnswerRefused;
    if (type == LDAP_RES_SEARCH_RESULT) return SearchResult(ld, message.get(), entry.get(), answer);
    // The final result was handled above and is not counted. The first other message makes 1 and
    // passes; a second makes 2 and is refused.
    if (++messages > kMaxEntriesPerSearch) {
      ldap_abandon_ext(ld, id, nullptr, nullptr);
      return kLdapAnswerRefused;
    }
    // Kept until the result arrives, since only then is it known whether the search succeeded.
    // Other messages are freed at the end of the round.
    if (type == LDAP_RES_SEARCH_ENTRY) entry = std::move(message);
  }
}

int AddEntry(LDAP* ld, const std::string& dn, const std::vector<EntryAttribute>& attributes) {
  // Sized up front: the request is a web of pointers into these vectors, and growing them later
  // would leave the pointers dangling.
  std::vector<ModValues> values(attributes.size());
  std::vector<LDAPMod> mods(attributes.size());
  std::vector<LDAPMod*> modPointers;
  for (size_t i = 0; i < attributes.size(); ++i) {
    for (const std::string& value : attributes[i].second) {
      values[i].values.push_back({static_cast<ber_len_t>(value.size()), const_cast<char*>(value.data())});
    }
    for (berval& value : values[i].values) values[i].pointers.push_back(&value);
    values[i].pointers.push_back(nullptr);
    // Values go with their lengths, so they may hold zero bytes.
    mods[i].mod_op = LDAP_MOD_ADD | LDAP_MOD_BVALUES;
    mods[i].mod_type = const_cast<char*>(attributes[i].first.c_str());
    mods[i].mod_bvalues = values[i].pointers.data();
    modPointers.push_back(&mods[i]);
  }
  modPointers.push_back(nullptr);
  // The call returns only when the server has answered or it failed, so the borrowed strings and
  // local vectors live long enough.
  return ldap_add_ext_s(ld, dn.c_str(), modPointers.data(), nullptr, nullptr);
}

int DeleteEntry(LDAP* ld, const std::string& dn, const std::string& assertion) {
  LDAPControl* control = nullptr;
  // The 1 makes the control critical: a server that does not support it must refuse the delete
  // instead of deleting unchecked. Test and deletion are one request, so no change can slip in
  // between.
  int rc = ldap_create_assertion_control(ld, const_cast<char*>(assertion.c_str()), 1, &control);
  if (rc != LDAP_SUCCESS) return rc;
  std::unique_ptr<LDAPControl, decltype(&ldap_control_free)> owned(control, &ldap_control_free);
  LDAPControl* controls[] = {control, nullptr};
  return ldap_delete_ext_s(ld, dn.c_str(), controls, nullptr);
}

}  // namespace guard::directory
